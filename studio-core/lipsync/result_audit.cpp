/*
 * Decides whether a trial's output may become an asset. The checks run from cheap to costly: the
 * shape of the folder, the flags in the report, the place and name of the video, its format, then
 * a full decode by ffmpeg. Each one returns at its first fault, and the results folder is touched
 * only after the last, so a refused trial writes nothing there.
 */
#include "studio-core/lipsync/result_audit.h"

#include <system_error>

#include "core/errors/system_error.h"
#include "core/json/reader.h"
#include "core/util/sha256.h"
#include "platform/machine/machine.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/files/result_format.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/store/roots.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

Result<json::Value> read_json_file(const fs::path& path) {
  TX_ASSIGN_OR_RETURN(std::string text, read_file_capped(path, 16u << 20));
  // A repeated key is no error: {"a":1,"a":2} reads as 2.
  return json::parse(text, json::Duplicates::keep_last);
}

// A missing file, broken JSON, a document that is no object and an `error` that is no string all
// give nothing, so the caller needs no error path.
std::optional<std::string> find_failure_message(const fs::path& entry) {
  auto doc = read_json_file(entry / "shared" / "failure.json");
  if (!doc.ok() || !doc->is_object() || !doc->contains("error") || !(*doc)["error"].is_string()) return std::nullopt;
  return (*doc)["error"].get<std::string>();
}

Result<Asset> audit_lipsync_report(Studio& studio, const std::string& job_id, const fs::path& output,
                                   const std::vector<fs::path>& tools, const CancelProbe& stop) {
  std::error_code ec;
  // Links are resolved here and again for the video, so the containment check compares real
  // locations.
  const fs::path folder = fs::canonical(output, ec);
  if (ec) return system_error(ec, output);
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return system_error(ec, folder);
  // Files count as entries too. The decode log goes into this same folder, but only after this
  // count.
  if (entries.size() != 1) return Error("Lipsync 试跑目录缺少唯一结果");

  TX_ASSIGN_OR_RETURN(json::Value report, read_json_file(entries.front() / "report.json"));
  // Accepts only the JSON boolean: "true" and 1 both fail. The object test comes first, so a
  // report such as [true] is refused and never indexed by key.
  auto is_true = [](const json::Value& obj, const char* key) {
    return obj.is_object() && obj.contains(key) && obj[key].is_boolean() && obj[key].get<bool>();
  };
  if (!is_true(report, "success") || !report.contains("audio_lock_audit") ||
      !is_true(report["audio_lock_audit"], "bitwise_equal"))
    return Error("Lipsync 结果未通过画面和音频锁定核验");
  if (!report.contains("video") || !report["video"].is_string()) return Error("试跑缺少 MP4");
  const std::string given = report["video"].get<std::string>();
  // Resolves ".." and links before the comparison, and fails when the file does not exist.
  const fs::path video = fs::canonical(given, ec);
  if (ec) return system_error(ec, given);
  if (!path_within(video, folder) || video.filename() != "full.mp4") return Error("Lipsync 返回了无效的结果路径");
  TX_ASSIGN_OR_RETURN(ResultFormat format, verify_result_format(video, "full.mp4"));

  if (tools.empty()) return Error("媒体工具目录缺失");
  const fs::path ffmpeg = tools.front() / platform::machine().program_file_name("ffmpeg");
  if (!is_plain_file(ffmpeg)) return Error("安装包缺少 " + ffmpeg.filename().string());
  platform::ProcessOptions decode;
  decode.program = ffmpeg;
  // Decodes everything and discards the frames. -xerror turns a decoding error into a failed exit,
  // and the two -map options name a video and an audio stream, so a silent video fails as well.
  decode.args = {"-v", "error", "-xerror", "-i", video.string(), "-map", "0:v:0", "-map", "0:a:0", "-f", "null", "-"};
  if (Status s = run_command_with_timeout(decode, folder / "verify.log", stop); !s.ok())
    return Error("输出 MP4 解码失败").because(s.error().chain());

  TX_ASSIGN_OR_RETURN(util::FileDigest digest, util::sha256_file(video));
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  // Named by the job, so a retry arrives at the same path.
  const fs::path dir = roots.results / "assets" / job_id;
  TX_TRY(create_dirs(dir));
  // A retry over an earlier result of the same job replaces it: the new
  // video has passed every check above.
  TX_TRY(copy_file_replacing(studio.store(), video, dir / kLipsyncAssetName, digest.hex));
  Asset asset;
  asset.id = job_id + ":0";
  asset.name = kLipsyncAssetName;
  asset.path = dir / kLipsyncAssetName;
  asset.kind = format.kind;
  asset.width = format.width;
  asset.height = format.height;
  asset.bytes = digest.size;
  asset.sha = digest.hex;
  return asset;
}

}  // namespace tessarix::studio
