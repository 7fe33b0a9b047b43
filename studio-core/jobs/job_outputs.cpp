/*
 * Archives what a finished ComfyUI prompt produced and settles its job as succeeded. The history
 * entry's outputs are walked in a fixed order; each reference is checked against the job, then the
 * file is copied from the instance's folder or fetched over HTTP, verified, converted when another
 * audio format was asked for, and renamed into place. A running index across all nodes and lists
 * names the archived files, which lets a repeated collection find the ones it already has. Folder
 * entries are flushed before the job record is written, so the record comes last and any earlier
 * error leaves the job as it was.
 */
#include "studio-core/jobs/job_outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/json/reader.h"
#include "core/text/text.h"
#include "platform/process/process.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/jobs/comfy_api.h"
#include "studio-core/jobs/comfy_history.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/files/result_format.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/records/output_path.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/workflows/api_graph.h"
#include "studio-core/workflows/run_graph.h"

namespace tessarix::studio {

namespace {

constexpr std::uint64_t kMaxFetchBytes = 2147483648ull;
constexpr const char* kBadReference = "输出文件引用不符合约定";
constexpr const char* kForeignOutput = "拒绝归档任务之外的输出";

Status flush_file(const fs::path& path) {
  // Opened without O_TRUNC, so the finished contents stay as they are; the descriptor serves only
  // the fsync.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(path);
  int rc = ::fsync(fd);
  // Kept because close() may overwrite errno before the fsync failure is reported.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    errno = err;
    return errno_error(path);
  }
  return {};
}

// Swaps what follows the last dot: "a_00001.flac" with "mp3" gives "a_00001.mp3". A name without a
// dot gains the extension, "clip" becoming "clip.mp3".
std::string replace_extension(const std::string& name, std::string_view ext) {
  auto dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + "." + std::string(ext);
}

// The engine's output folder of a job's instance, checked to hold `source`.
Result<bool> local_source_usable(const fs::path& instance_dir, const fs::path& source) {
  // Three answers: false when no plain file is there, which sends the caller to /view; true when
  // the file may be copied; an error when it exists but resolves outside the output folder, which
  // ends the collection instead of falling back to HTTP.
  if (!is_plain_file(source)) return false;
  std::error_code ec;
  fs::path real = fs::canonical(source, ec);
  if (ec) return system_error(ec, source);
  fs::path root = fs::canonical(instance_dir, ec);
  if (ec) return system_error(ec, instance_dir);
  if (!path_within(real, root / "output")) return Error("输出路径越界");
  return true;
}

Status fetch_view(Studio& studio, const Job& job, const std::string& name, const fs::path& target) {
  TX_TRY(check_local_receipt(job));
  http::Request req;
  req.url = job.base + comfy_view_path(name);
  req.sink = http::FileSink{target};
  req.max_body_bytes = kMaxFetchBytes;
  // Large files take longer than the client's usual limit.
  req.total_timeout = std::chrono::minutes(30);
  auto reply = studio.engine_client().send(req);
  if (!reply.ok()) {
    // The client reports its own size limit only as this text, so it is matched literally to give
    // the same message as the check on the body size below.
    if (reply.error().text() == "response too large") return Error("输出文件超过限制");
    return std::move(reply).error();
  }
  if (reply->status >= 400 && reply->status <= 599)
    return Error("ComfyUI 返回 HTTP " + std::to_string(reply->status));
  if (reply->body_bytes > kMaxFetchBytes) return Error("输出文件超过限制");
  return {};
}

// A reference that passed check_item. `convert` means the file is a FLAC that must become the
// format the job asked for.
struct Item {
  std::string name;
  bool convert = false;
};

// Turns one entry of the history into an Item. The entry comes from the engine, and its name later
// becomes part of local paths and of a /view request, so nothing of it is used until each part has
// been checked.
Result<Item> check_item(const json::Value& item, const Job& job, bool audio_list) {
  if (!item.is_object() || item.empty()) return Error("输出名称为空");
  auto fn = item.find("filename");
  if (fn == item.end() || !fn->is_string()) return Error("输出名称为空");
  const std::string& name = fn->get_ref<const std::string&>();
  // A bare file name is required; folders may appear only in `subfolder`. That keeps the later
  // joins with the staging and output folders one level deep.
  if (!is_safe_relative_path(name) || name.find('/') != std::string::npos) return Error(kBadReference);
  std::string subfolder;
  if (auto sf = item.find("subfolder"); sf != item.end() && sf->is_string()) {
    subfolder = sf->get<std::string>();
    if (!subfolder.empty() && !is_safe_relative_path(subfolder)) return Error(kBadReference);
  }
  auto type = item.find("type");
  // ComfyUI also labels entries by other types, such as "temp" for previews; only saved outputs
  // are archived.
  if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "output")
    return Error(kBadReference);
  // The file must lie directly in "studio" and its name must begin with this job's id, or results
  // of other work could be stored as this job's.
  if (subfolder != "studio" || !name.starts_with(job.id)) return Error(kForeignOutput);
  Item out{name, false};
  const auto& format = job.request.audio_format;
  // Only entries of the "audio" list are converted, and only when a format other than FLAC was
  // asked for. With no format, or with FLAC, the file is archived as it came.
  if (audio_list && format && *format != AudioFormat::flac) {
    if (!name.ends_with(".flac")) return Error("转换音频需要工作流原始 FLAC");
    out.convert = true;
  }
  return out;
}

// What is already known of the archived file's bytes, from the steps that
// wrote them; the rest is read from the file.
struct Known {
  std::optional<ResultFormat> format;
  std::optional<util::FileDigest> digest;
};

// Builds the stored record of one archived file. A file reused from an earlier collection arrives
// with `known` empty, so its format is verified and its hash computed here from the archived
// bytes.
Result<Asset> describe(const std::string& id, const std::string& name, const fs::path& path,
                       std::optional<AudioInfo> audio, Known known = {}) {
  if (!known.format) {
    TX_ASSIGN_OR_RETURN(known.format, verify_result_format(path, path.filename().string()));
  }
  if (!known.digest) {
    TX_ASSIGN_OR_RETURN(known.digest, sha256_file(path));
  }
  const ResultFormat& format = *known.format;
  const util::FileDigest& digest = *known.digest;
  Asset a;
  a.id = id;
  a.name = name;
  a.path = path;
  a.kind = format.kind;
  a.bytes = digest.size;
  a.sha = digest.hex;
  a.width = format.width;
  a.height = format.height;
  a.audio = std::move(audio);
  return a;
}

// Decodes the FLAC, encodes it at the same rate and channel count, then decodes the result again
// and compares sample counts, so a truncated export fails. The calls with None drain the samples
// still held by the resampler and the encoder; without them the tail would be lost. MP3 bit rate
// follows rate and channels: 44100 Hz stereo gets 320000, 22050 Hz stereo is capped to 160000, and
// 12000 Hz gets 64000. The one line printed is what read_export_report parses, so the script must
// print nothing else to stdout.
constexpr const char* kExportScript = R"PY(
import json, sys
import av
src, dst, container = sys.argv[1], sys.argv[2], sys.argv[3]
codec = "libmp3lame" if container == "mp3" else "pcm_s16le"
inp = av.open(src, format="flac")
stream = inp.streams.audio[0]
rate, channels = stream.rate, stream.channels
if not (8000 <= rate <= 192000) or channels not in (1, 2):
    raise SystemExit("Expected mono or stereo FLAC with a valid sample rate")
if container == "mp3" and rate not in (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000):
    raise SystemExit("Source sample rate cannot be preserved in MP3")
layout = "mono" if channels == 1 else "stereo"
out = av.open(dst, mode="w", format=container)
ostream = out.add_stream(codec, rate=rate, layout=layout)
if container == "mp3":
    bit_rate = 160000 if channels == 1 else 320000
    if rate < 16000:
        bit_rate = 64000
    elif rate <= 24000:
        bit_rate = min(bit_rate, 160000)
    ostream.bit_rate = bit_rate
resampler = av.AudioResampler(format=ostream.format.name, layout=layout, rate=rate)
source_samples = 0
for frame in inp.decode(stream):
    source_samples += frame.samples
    for f in resampler.resample(frame):
        for p in ostream.encode(f):
            out.mux(p)
for f in resampler.resample(None):
    for p in ostream.encode(f):
        out.mux(p)
for p in ostream.encode(None):
    out.mux(p)
out.close()
inp.close()
check = av.open(dst)
cs = check.streams.audio[0]
samples = sum(fr.samples for fr in check.decode(cs))
if source_samples == 0 or samples != source_samples or cs.rate != rate or cs.channels != channels:
    raise SystemExit("Exported audio does not match source sample count and layout")
report = {"duration": samples / rate, "sample_rate_hz": rate, "channels": channels}
if container == "wav":
    report["bit_depth"] = 16
print(json.dumps(report))
)PY";

Result<AudioInfo> read_export_report(const std::string& out) {
  auto bad = [] { return Error("导出音频元数据无效"); };
  auto value = json::parse(out);
  if (!value.ok() || !value->is_object()) return bad();
  const json::Value& v = *value;
  AudioInfo info;
  auto d = v.find("duration");
  auto r = v.find("sample_rate_hz");
  auto c = v.find("channels");
  if (d == v.end() || !d->is_number() || r == v.end() || !r->is_number_unsigned() || c == v.end() ||
      !c->is_number_unsigned())
    return bad();
  // Checked before the narrowing casts below: 256 channels would otherwise turn into 0. Negative
  // and fractional values were already refused by the unsigned test.
  if (r->get<std::uint64_t>() > 0xFFFFFFFFull || c->get<std::uint64_t>() > 255) return bad();
  info.duration = d->get<double>();
  info.sample_rate_hz = static_cast<std::uint32_t>(r->get<std::uint64_t>());
  info.channels = static_cast<std::uint8_t>(c->get<std::uint64_t>());
  // The script reports a bit depth for WAV alone; for MP3 the field stays unset.
  if (auto b = v.find("bit_depth"); b != v.end() && !b->is_null()) {
    if (!b->is_number_unsigned() || b->get<std::uint64_t>() > 255) return bad();
    info.bit_depth = static_cast<std::uint8_t>(b->get<std::uint64_t>());
  }
  return info;
}

std::string trim(std::string_view s) { return std::string(text::trim(s, " \t\r\n")); }

}  // namespace

std::set<std::string> find_result_nodes(const std::map<std::string, Node>& graph) {
  std::set<std::string> out;
  for (const auto& id : result_node_ids(graph)) out.insert(id);
  return out;
}

// Runs the script in the ComfyUI runtime's Python and waits for it, up to ten minutes. `target` is
// written by the script and not flushed here; the caller does that before it renames the file.
Result<AudioInfo> export_audio(Studio& studio, const fs::path& source, const fs::path& target,
                               std::string_view container) {
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> runtime, resolve_runtime(studio, kEngineComfy));
  if (!runtime) return Error("缺少音频导出运行环境");
  platform::ProcessOptions o;
  o.program = runtime->program;
  o.cwd = runtime->root;
  o.args = {"-c", kExportScript, source.string(), target.string(), std::string(container)};
  // Together with the unset variables below, this keeps the user's own Python packages and paths
  // from shadowing the runtime's modules, and no bytecode files are written into the runtime.
  o.env_set = {{"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTHONNOUSERSITE", "1"}};
  o.env_unset = {"PYTHONPATH", "PYTHONHOME"};
  platform::RunLimits limits;
  limits.timeout = std::chrono::minutes(10);
  auto run = platform::run_process(o, limits);
  if (!run.ok()) return Error("无法启动 ComfyUI Python 导出音频");
  if (!run->status || !run->status->success()) {
    std::string err = run->err;
    for (size_t i = 0; i < err.size();) {  // invalid bytes become U+FFFD
      size_t n = utf8_length(err, i);
      if (n == 0) {
        err.replace(i, 1, "\xEF\xBF\xBD");
        // The replacement is three bytes long, so the index steps past it whole; one bad byte in a
        // text thus grows it by two.
        i += 3;
      } else {
        i += n;
      }
    }
    return Error("音频导出失败：" + trim(err));
  }
  return read_export_report(trim(run->out));
}

// For callers with no folders of their own to flush and no inference time to store.
Status collect_job_outputs(Studio& studio, const Job& job, const json::Value& entry) {
  Settling settling;
  return collect_job_outputs(studio, job, entry, settling);
}

Status collect_job_outputs(Studio& studio, const Job& job, const json::Value& entry, Settling& settling) {
  std::set<std::string> result_nodes = find_result_nodes(job.workflow.graph);
  const json::Value* outputs = nullptr;
  if (entry.is_object())
    if (auto it = entry.find("outputs"); it != entry.end() && it->is_object()) outputs = &*it;
  // A missing or malformed `outputs` is an error of its own; an object that holds nothing from a
  // result node is reported after the loop.
  if (!outputs) return Error("结果缺少输出节点");

  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  const fs::path outputs_folder = job_outputs_folder(roots.results);
  const fs::path asset_dir = job_output_dir(outputs_folder, job.id);
  // Kept apart from the caller's until the record is written: a failure
  // here leaves the caller's folders to the caller.
  FolderFlush folders;
  TX_TRY(folders.create_dirs(asset_dir));
  clear_interrupted_copies(asset_dir);  // staging folders of a killed collection
  const fs::path instance_dir = studio.data_dir() / "state" / "comfyui" / job.instance;

  std::vector<Asset> assets;
  // Counts archived files over all nodes and lists, not per node. It goes into both the file name
  // and the asset id, so the walk must keep its order for a later collection to match files
  // already in place.
  std::size_t index = 0;
  for (const auto& [node_id, node_output] : outputs->items()) {  // ascending key order
    // Nodes outside the result set, such as previews, are passed over before their references are
    // checked, so their entries cannot fail the job.
    if (!result_nodes.contains(node_id) || !node_output.is_object()) continue;
    for (const char* list_name : {"images", "gifs", "videos", "audio"}) {
      auto list = node_output.find(list_name);
      if (list == node_output.end() || !list->is_array()) continue;
      for (const auto& raw : *list) {
        TX_ASSIGN_OR_RETURN(Item item, check_item(raw, job, std::string_view(list_name) == "audio"));
        std::string archive_name = item.name;
        std::string container;
        if (item.convert) {
          container = std::string(audio_format_name(*job.request.audio_format));
          archive_name = replace_extension(item.name, container);
        }
        const fs::path dest = archived_output_path(outputs_folder, job.id, index, archive_name);
        std::optional<AudioInfo> audio;
        Known known;
        // A file already in place is reused. A converted one is made again each time, since its
        // AudioInfo comes only from the export's report.
        if (item.convert || !is_plain_file(dest)) {
          // Removed on every way out; spared by a sweep running beside us.
          TempFile staging(copy_temp_path(asset_dir));
          // A file to convert is staged in a scratch folder beside what it
          // becomes; any other is copied straight to the temporary name. A
          // crash may lose either, and the next collection sweeps it.
          if (item.convert) {
            FolderFlush scratch;
            TX_TRY(scratch.create_dirs(staging.path()));
          }
          const fs::path staged = item.convert ? staging.path() / item.name : staging.path();
          const fs::path source = instance_dir / "output" / "studio" / item.name;
          TX_ASSIGN_OR_RETURN(bool local, local_source_usable(instance_dir, source));
          // The copy's digest is of the bytes it wrote, so the archived
          // file is not read again to hash it.
          if (local) {
            TX_ASSIGN_OR_RETURN(known.digest, copy_hashing(source, staged));
          } else {
            TX_TRY(fetch_view(studio, job, item.name, staged));
          }
          // Verified while still staged, so a file of the wrong format never gets an archived
          // name.
          TX_ASSIGN_OR_RETURN(known.format, verify_result_format(staged, item.name));
          if (item.convert) {
            const fs::path converted = staging.path() / archive_name;
            TX_ASSIGN_OR_RETURN(AudioInfo info, export_audio(studio, staged, converted, container));
            TX_ASSIGN_OR_RETURN(known.format, verify_result_format(converted, archive_name));
            // Clearing it makes describe hash the converted file; the FLAC's digest and size would
            // otherwise be stored for the MP3 or WAV.
            known.digest.reset();  // of the source, not of what it became
            // The export ran in another process, so its bytes are flushed here, before the rename
            // makes them visible under the final name.
            TX_TRY(flush_file(converted));
            TX_TRY(folders.rename(converted, dest));
            audio = info;
          } else {
            TX_TRY(folders.rename(staged, dest));
          }
        }
        // Ids run from "<job id>:0" in the same order as the files, reused ones included.
        TX_ASSIGN_OR_RETURN(Asset asset, describe(job.id + ":" + std::to_string(index), archive_name, dest, audio,
                                                  std::move(known)));
        assets.push_back(std::move(asset));
        ++index;
      }
    }
  }
  if (assets.empty()) return Error("工作流没有返回可预览的媒体结果");
  // Both sets of folders must reach the disk before the record does; otherwise a crash could leave
  // a succeeded job naming files whose directory entries were lost.
  TX_TRY(folders.flush());
  TX_TRY(settling.folders.flush());
  // Outputs and status change in a single update, so no reader finds the job succeeded without its
  // files. An unknown inference time leaves the job's stored one alone.
  TX_TRY(update_job(studio, job.id, [&](Job& j) {
    j.outputs = assets;
    j.status = kJobSucceeded;
    j.message = "本地生成完成";
    if (settling.inference_time) j.inference_time = settling.inference_time;
  }));
  return {};
}

}  // namespace tessarix::studio
