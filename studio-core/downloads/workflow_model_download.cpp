/*
 * Turns a stored download record into a model in the library. The record is parsed strictly into a
 * list of sources, and the download then filters that list to trusted publishers, puts the
 * preferred provider first and works through it until one source succeeds. Each attempt asks the
 * publisher for a fixed revision, digest and size, and the digest then serves as library key,
 * staging name prefix and import check. The download slot is taken before any of this and held to
 * the end, because the connection share is computed from the slots in use.
 */
#include "studio-core/downloads/workflow_model_download.h"

#include <algorithm>
#include <array>
#include <thread>

#include <nlohmann/json.hpp>

#include "studio-core/downloads/segmented_download.h"
#include "studio-core/install/model_source.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool is_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Path parts of a repository or file path: plain names only.
bool plain_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound is <= so that a trailing slash is seen: for "a/" the second pass starts at 2, equal
  // to the size, finds an empty part and rejects the path.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The count is a snapshot: the gate may change as soon as the lock is released.
unsigned slots_in_use(DownloadGate& gate) {
  std::lock_guard lock(gate.lock);
  return std::max(1u, gate.active);
}

// A string member of an outside record; any other shape counts as absent, so
// a wrong type never reaches a throwing accessor.
std::optional<std::string> text_of(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<WorkflowDownload> read_workflow_download(std::string_view text) {
  const Error bad("工作流下载记录无效");
  // With exceptions off, broken JSON gives a discarded value, which is no object, so text_of
  // returns nothing and the check below fails before "sources" is looked up.
  auto j = nlohmann::json::parse(text, nullptr, false);
  auto name = text_of(j, "name"), kind = text_of(j, "kind");
  if (!name || !kind || !j.contains("sources") || !j["sources"].is_array()) return bad;
  WorkflowDownload need{*name, *kind, {}};
  for (const auto& s : j["sources"]) {
    auto provider = text_of(s, "provider"), repository = text_of(s, "repository"), path = text_of(s, "path");
    // One malformed or unknown source rejects the whole record, while an empty source list passes
    // here and fails only at download.
    if (!provider || !repository || !path || (*provider != "hugging_face" && *provider != "model_scope"))
      return bad;
    need.sources.push_back({*provider == "hugging_face" ? SourceProvider::hugging_face : SourceProvider::model_scope,
                            *repository, *path});
  }
  return need;
}

bool is_trusted_publisher(const ModelSource& source) {
  Source s;
  s.provider = source.provider;
  // Without a slash, find gives npos and the whole string counts as the publisher.
  s.publisher = source.repository.substr(0, source.repository.find('/'));
  return is_trusted_publisher(s);
}

std::string plain_file_name(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return {};
  // The explicit length 3 keeps the NUL byte in the searched set; a plain literal would end before
  // it.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return {};
  return std::string(name);
}

unsigned shared_connections(unsigned max_connections, unsigned slots) {
  slots = std::max(1u, slots);
  if (slots <= 1) return max_connections;
  // The divisor stops at 3 and the result at 1: a maximum of 8 gives 4 with two slots and 2 with
  // three or more, and a maximum of 1 stays 1 instead of becoming 0.
  return std::max(1u, max_connections / std::min(slots, 3u));
}

Result<PublisherFile> resolve_publisher_file(const http::Client& client, const ModelSource& source) {
  if (source.provider != SourceProvider::hugging_face) return Error(kTextNoVerifiableSource);
  // Both strings are joined into the URLs below unescaped, so this check has to come first.
  if (!plain_path(source.repository) || !plain_path(source.path)) return Error("模型来源路径无效");
  const std::string origin = download_endpoints().hugging_face_origin;
  http::Request req;
  req.url = origin + "/api/models/" + source.repository + "/revision/main?blobs=true";
  req.max_body_bytes = 16u << 20;
  TX_ASSIGN_OR_RETURN(http::Response r, client.send(req));
  if (r.status != 200) return http_status_error(r.status, r.reason, req.url);
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  // The revision must be exactly 40 lowercase hex digits, as it goes into the download URL. Naming
  // the commit there instead of main keeps the bytes matched to the digest even if the branch
  // moves on.
  if (!j.is_object() || !j.contains("sha") || !j["sha"].is_string() ||
      !std::all_of(j["sha"].get_ref<const std::string&>().begin(), j["sha"].get_ref<const std::string&>().end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) ||
      j["sha"].get_ref<const std::string&>().size() != 40)
    return Error("发布方未返回固定版本");
  const std::string revision = j["sha"];
  if (!j.contains("siblings") || !j["siblings"].is_array()) return Error("发布版本缺少这个文件");
  for (const auto& f : j["siblings"]) {
    // An entry that is not an object yields no name and is skipped here, which also keeps the
    // value() call below from throwing on it.
    if (text_of(f, "rfilename") != source.path) continue;
    const auto lfs = f.value("lfs", nlohmann::json::object());
    std::string sha = text_of(lfs, "sha256").value_or("");
    // A file listed without LFS data ends up with an empty digest and is refused, since nothing
    // could verify its download.
    if (!is_hex64(sha)) return Error("发布方未提供可核验的文件校验值");
    if (!lfs.contains("size") || !lfs["size"].is_number_unsigned() || lfs["size"].get<std::uint64_t>() == 0)
      return Error("发布方未提供可用的文件大小");
    return PublisherFile{origin + "/" + source.repository + "/resolve/" + revision + "/" + source.path, sha,
                         lfs["size"].get<std::uint64_t>(), source.path};
  }
  return Error("发布版本缺少这个文件");
}

Result<Model> download_workflow_model_file(Studio& studio, const WorkflowDownload& need,
                                           const CancelProbe& stop, const DownloadProgress& progress) {
  std::optional<DownloadSlot> slot;
  // The slot is polled every 150 ms so that a stop is noticed while waiting; once taken, it is
  // held across all sources until the function returns.
  while (!(slot = acquire_download_slot(studio.download_gate))) {
    if (stop()) return Error(kTextPaused);
    std::this_thread::sleep_for(150ms);
  }
  if (stop()) return Error(kTextPaused);
  if (progress) progress(0, 0);
  TX_ASSIGN_OR_RETURN(DownloadSettings settings, load_download_settings(studio.store()));
  std::vector<ModelSource> sources;
  for (const ModelSource& s : need.sources)
    if (is_trusted_publisher(s)) sources.push_back(s);
  if (sources.empty()) return Error(kTextNoVerifiableSource);
  // Stable, so the record's order survives within each group: with Hugging Face preferred,
  // [ModelScope a, Hugging Face b, Hugging Face c] becomes b, c, a.
  std::stable_partition(sources.begin(), sources.end(),
                        [&](const ModelSource& s) { return s.provider == settings.preferred_source; });
  std::optional<Error> last;
  for (const ModelSource& source : sources) {
    if (stop()) return Error(kTextPaused);
    // The lambda confines the early returns of the macros to one attempt, so a failure moves on to
    // the next source instead of leaving the function.
    Result<Model> got = [&]() -> Result<Model> {
      TX_ASSIGN_OR_RETURN(DownloadSettings s, load_download_settings(studio.store()));
      // This download already holds its slot and is counted. The share is fixed for the attempt
      // and does not grow when other downloads finish.
      s.max_connections = static_cast<std::uint8_t>(
          shared_connections(s.max_connections, slots_in_use(studio.download_gate)));
      TX_ASSIGN_OR_RETURN(http::Client client,
                          build_model_download_client(s.connect_timeout_secs, s.single_timeout_minutes));
      TX_ASSIGN_OR_RETURN(PublisherFile file, resolve_publisher_file(client, source));
      // The key joins kind and digest, so the same bytes under another kind are not found here. A
      // record alone is not enough: the model's file path must resolve too, otherwise the file is
      // fetched again.
      TX_ASSIGN_OR_RETURN(auto known, get_record<Model>(studio.store(), "model", need.kind + ":" + file.sha256,
                                                        read_model));
      if (known && model_file_path(studio, *known).ok()) {
        if (progress) progress(file.size, file.size);
        return *known;
      }
      // The publisher's name becomes a path part only as a plain name.
      std::string name = plain_file_name(file.path);
      if (name.empty()) return Error(kTextBadModelFileName);
      TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
      const fs::path incoming = roots.models / ".incoming" / "workflow-models";
      std::error_code ec;
      fs::create_directories(incoming, ec);
      if (ec) return Error("无法创建下载目录 " + incoming.string() + ": " + ec.message());
      // The digest prefix keeps equally named files with different contents apart in the shared
      // folder.
      TX_ASSIGN_OR_RETURN(fs::path staged, segmented_download(client, {file.url}, incoming / (file.sha256 + "-" + name),
                                                              file.sha256, file.size, s, stop, progress));
      ImportOptions o;
      o.name = need.name;
      o.expected_sha = file.sha256;
      o.link_source = true;
      TX_ASSIGN_OR_RETURN(Model m, import_model_file(studio, staged, need.kind, o));
      // Reached only after a successful import; a failed removal is ignored because the model is
      // already in the library.
      fs::remove(staged, ec);
      return m;
    }();
    if (!got.ok()) {
      last = got.error();
      continue;
    }
    // The library may already hold these bytes under another name, so the name the workflow uses
    // is recorded as an alias to the model's id. A failed write here ends the whole call, without
    // trying another source.
    if (got->name != need.name)
      TX_TRY(studio.store().put_text("workflow-model-alias", need.kind + "/" + need.name,
                                     write_text_record(got->id)));
    return got;
  }
  // Only the error of the last source tried is reported; earlier ones were overwritten.
  return last.value_or(Error(kTextNoVerifiableSource));
}

}  // namespace tessarix::studio
