/*
 * Joins the platform's workflow catalogue with the local studio and installs one workflow at a
 * time. Listing matches each item's models against library models whose files resolve, then looks
 * up the item's slug among the stored install records. Installing picks a credential route,
 * fetches the download details, streams the archive into a staging folder while hashing it, and
 * passes it to the studio's import. Model digests and the install record are written only after
 * that import succeeds. The record is what links the two paths: the next listing reads it to show
 * the installed version and whether an update is available.
 */
#include "src/shell/cloud_workflows.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/http/client.h"
#include "core/http/web_url.h"
#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/util/numbers.h"
#include "core/util/sha256.h"
#include "platform/desktop/command_args.h"
#include "platform/paths/temp_folder.h"
#include "src/agent/desktop_agent.h"
#include "src/agent/platform_calls.h"
#include "src/agent/worker_files.h"
#include "src/shell/studio_command.h"
#include "src/wire/connection.h"
#include "src/wire/platform.h"
#include "src/wire/workflows.h"
#include "studio-core/host/leftovers.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/workflows/pin_conflict.h"
#include "studio-core/records/records.h"
#include "studio-core/store/store.h"
#include "studio-core/workflows/workflow_store.h"
#include "studio-core/workflows/workflow_view.h"

namespace tessarix::desktop {
namespace {
namespace stdfs = std::filesystem;
using OV = json::OrderedValue;

constexpr std::string_view kInstallKind = "cloud-workflow-install";

// Written after a successful import and compared with the catalogue later. Listing finds a record
// by slug, not by cloud_id, and uses version and zip_sha256 to decide whether an update is
// available.
struct InstallRecord {
  std::uint64_t cloud_id = 0;
  std::string slug, version, zip_sha256, local_workflow_id;
  bool operator==(const InstallRecord&) const = default;
};

const json::Record<InstallRecord>& install_record() {
  using R = InstallRecord;
  // Built once, on first use. The strings are the keys of the stored JSON and all five are
  // required, so renaming one makes earlier records unreadable, and a single unreadable record
  // empties the whole list in installed().
  static const auto r = json::Record<R>("CloudInstallRecord")
                            .required("cloud_id", &R::cloud_id)
                            .required("slug", &R::slug)
                            .required("version", &R::version)
                            .required("zip_sha256", &R::zip_sha256)
                            .required("local_workflow_id", &R::local_workflow_id);
  return r;
}
using InstallCodec = json::RecordCodec<InstallRecord, &install_record>;

// Lowers ASCII letters only and returns other bytes unchanged, so the result doesn't depend on the
// locale.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Result<std::shared_ptr<studio::Studio>> open_studio(platform::desktop::App& app) {
  auto host = app.states().get<StudioHost>();
  if (!host) return Error("the studio host is not available");
  auto opened = host->open();
  if (!opened.ok()) return Error(opened.error().chain());
  return std::move(opened).value();
}

// The install records newest first; any unreadable one voids the list.
std::vector<InstallRecord> installed(studio::StudioStore& store) {
  std::vector<InstallRecord> out;
  Status listed = store.list(kInstallKind, [&](std::string_view text) -> Status {
    TX_ASSIGN_OR_RETURN(auto record, json::read_text<InstallRecord>(text, InstallCodec{}));
    out.push_back(std::move(record));
    return ok_status();
  });
  // An error returned by the callback for one record surfaces here, and the entries already
  // collected are dropped with it. Listing then shows everything as not installed instead of
  // failing.
  if (!listed.ok()) return {};
  return out;
}

// ---- installation ----

// A fresh directory among the studio's user workflows; the studio's next
// open sweeps one a kill left.
std::optional<platform::TempFolder> cloud_staging_folder(const stdfs::path& base) {
  std::error_code ec;
  stdfs::create_directories(base, ec);
  // create_directories reports through ec instead of throwing, and an existing directory is no
  // error. The caller turns the empty result into its own message.
  if (ec) return std::nullopt;
  return platform::TempFolder::create_in(base, studio::kCloudStagingPrefix, 12);
}

// Which account pays for the download: a bound device with its tenant, or a saved key, for which
// tenant stays empty. The device flag also selects the error texts.
struct Route {
  bool device = false;
  std::string base_url;
  std::string tenant;
  platform::SecretString credential;
};

// Whether `url` lies under `base`: same scheme, host and port, and a path
// equal to the base's or continuing it after a "/".
bool under_base(const http::WebUrl& url, std::string_view base_text) {
  auto base = http::parse_web_url(base_text);
  if (!base || base->scheme != url.scheme || base->host != url.host || base->port != url.port) return false;
  std::vector<std::string> prefix = base->path;
  // A trailing empty segment is dropped so that a base ending in a slash still matches. A base
  // path of {"api", ""} becomes {"api"}, which accepts {"api", "v1"}.
  if (!prefix.empty() && prefix.back().empty()) prefix.pop_back();
  if (url.path.size() < prefix.size()) return false;
  // Whole segments are compared, not characters, so a base of {"api"} does not accept {"apis"}.
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (url.path[i] != prefix[i]) return false;
  return true;
}

// True when the text before the first colon is a letter followed by letters, digits, "+", "-" or
// ".". It only helps choose an error text. "localhost:8080" passes here too, which is why the
// caller also looks for "://".
bool has_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

struct RouteTexts {
  std::string_view status, too_large, read_failed, mismatch, write_failed;
};
// Entries follow the field order of RouteTexts. The first must contain "{}" for with_status. The
// size is written out as fixed words, so a change to kMaxCloudArchiveBytes needs both tables
// edited.
constexpr RouteTexts kDeviceTexts{"下载云端工作流失败（HTTP {}）。", "云端工作流压缩包超过 512 MiB 限制。",
                                  "下载云端工作流中断，请重试。",
                                  "工作流压缩包 SHA-256 校验不一致，下载文件可能已损坏。", "写入临时工作流文件失败。"};
constexpr RouteTexts kDeveloperTexts{"下载云端工作流压缩包失败（HTTP {}）。", "云端工作流压缩包超过 512 MiB 限制。",
                                     "读取云端工作流压缩包数据失败。", "下载的工作流压缩包校验值不匹配。",
                                     "保存云端工作流压缩包失败。"};

// The pattern must contain "{}": without it find returns npos and replace throws. With status 404,
// "HTTP {}" becomes "HTTP 404".
std::string with_status(std::string_view pattern, int status) {
  std::string out(pattern);
  out.replace(out.find("{}"), 2, std::to_string(status));
  return out;
}

// Closes the file on every early return of download_archive.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Streams the archive to `path`, hashing each chunk as it arrives, and
// checks the digest against the published one.
Status download_archive(const DesktopAgent& agent, const Route& route, const wire::CloudWorkflowDownloadInfo& info,
                        const stdfs::path& path) {
  auto url = http::parse_web_url(info.download_url);
  if (!url) {
    if (has_scheme(info.download_url) && info.download_url.find("://") != std::string::npos)
      return Error("云端工作流下载地址协议不受支持。");
    return Error("云端工作流下载地址无效。");
  }
  if (url->scheme != "http" && url->scheme != "https") return Error("云端工作流下载地址协议不受支持。");
  const RouteTexts& texts = route.device ? kDeviceTexts : kDeveloperTexts;

  wire::PlatformRequest req = wire::build_platform_request(agent.platform_client(), "GET", info.download_url);
  // Credentials go only to the platform itself, never to a storage host.
  if (under_base(*url, route.base_url)) {
    if (route.device) req.add_header("X-Tenant-Id", route.tenant);
    TX_ASSIGN_OR_RETURN(req, wire::set_bearer_auth(std::move(req), route.credential.view()));
  }
  if (req.error) return *req.error;

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return Error("无法创建本地临时工作流文件。");
  util::Sha256 hash;
  std::uint64_t total = 0;
  std::optional<int> bad_status;
  std::optional<Error> stopped;
  http::Request& r = req.request;
  // The sink enforces the size limit itself, so that going over it yields the route's own text;
  // the client's body limit is therefore lifted.
  r.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  r.max_error_body_bytes = 64 << 10;
  r.sink = http::CallbackSink{
      [&](int status, const http::Headers&) -> Status {
        // Refuses a non-2xx answer before its body can reach the file. The word "status" is never
        // shown, because bad_status is tested before the send result.
        if (status < 200 || status > 299) {
          bad_status = status;
          return Error("status");
        }
        return ok_status();
      },
      [&](std::string_view chunk) -> Status {
        // The total is raised before the check, so the chunk that crosses the limit is neither
        // hashed nor written. With the default limit, exactly 536870912 bytes pass and one more
        // stops the download. Saturating keeps the sum from wrapping back below the limit.
        total = util::saturating_add(total, chunk.size());
        if (total > cloud_archive_limit()) {
          stopped = Error(std::string(texts.too_large));
          return *stopped;
        }
        hash.update(chunk);
        if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
          stopped = Error(std::string(texts.write_failed));
          return *stopped;
        }
        return ok_status();
      }};
  auto sent = req.client->send(r);
  // The sink's own reasons come before the send result, since a refusal in a callback also makes
  // the send fail and would otherwise be reported as a broken connection.
  if (bad_status) return Error(with_status(texts.status, *bad_status));
  if (stopped) return *stopped;
  if (!sent.ok()) {
    // Nothing arrived at all: the platform could not be reached.
    if (total == 0) return Error("下载云端工作流压缩包失败，请检查网络连接。");
    return Error(std::string(texts.read_failed));
  }
  if (sent->status < 200 || sent->status > 299) return Error(with_status(texts.status, sent->status));
  // The order matters: buffered bytes go to the system, then to disk, then the handle closes.
  // release() runs only when the first two succeed, so after a failure the smart pointer still
  // closes the file, and it is never closed twice. Failures of fclose count as well.
  if (std::fflush(file.get()) != 0 || ::fsync(fileno(file.get())) != 0 || std::fclose(file.release()) != 0)
    return Error(route.device ? "落盘临时工作流文件失败。" : std::string(texts.write_failed));
  // Only the key route has a separate text for an empty archive; on the device route zero bytes go
  // on to the digest check.
  if (!route.device && total == 0) return Error("下载的工作流压缩包为空。");
  std::string digest = hash.finish_hex();
  // The bundle may carry node packs, code the owner's ComfyUI will run: an
  // archive without a published digest is never taken unchecked.
  if (info.zip_sha256.empty()) return Error("平台工作流记录无效，无法安装。");
  // Letter case is ignored, so a published digest in capitals still matches.
  if (!http::iequals(info.zip_sha256, digest)) return Error(std::string(texts.mismatch));
  return ok_status();
}

// The trimmed, lower-case digest when it is 64 hexadecimal characters.
std::optional<std::string> valid_digest(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // Length is checked after trimming, so 64 digits followed by a newline pass. Anything else
  // yields no value, and install_archive then skips pinning that model without failing the
  // installation.
  if (text.size() != 64) return std::nullopt;
  std::string out;
  for (char c : text) {
    c = fold(c);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// Null means no models. One malformed entry rejects the whole argument, with the reader's reason
// in the text.
Result<std::vector<wire::CloudWorkflowModel>> read_models(const json::Value& models) {
  std::vector<wire::CloudWorkflowModel> out;
  if (models.is_null()) return out;
  if (!models.is_array()) return Error(platform::desktop::invalid_args_text("models", "install_cloud_workflow"));
  for (const auto& m : models) {
    auto read = wire::read_workflow_model(m);
    if (!read.ok()) {
      return Error(platform::desktop::invalid_args_text("models", "install_cloud_workflow", read.error().chain()));
    }
    out.push_back(std::move(read).value());
  }
  return out;
}

Result<OV> install_archive(platform::desktop::App& app, const std::vector<wire::CloudWorkflowModel>& models,
                           const stdfs::path& archive, const wire::CloudWorkflowDownloadInfo& info,
                           bool replace_model_pins) {
  TX_ASSIGN_OR_RETURN(auto studio, open_studio(app));
  studio::WorkflowImportOptions options;
  options.replace_model_pins = replace_model_pins;
  auto workflow = studio::import_workflow_file(*studio, archive, options);
  if (!workflow.ok()) {
    // A pin conflict is returned as the original error, so a caller can still recognise it and ask
    // for confirmation; other errors are flattened to their text.
    if (studio::model_pin_conflict(workflow.error())) return workflow.error();
    return Error(workflow.error().chain());
  }
  // The model digests are pinned only once the bundle was accepted.
  for (const auto& m : models) {
    auto digest = valid_digest(m.sha256);
    if (!digest) continue;
    std::string data = studio::write_text_record(*digest);
    (void)studio->store().put_text("workflow-model-sha", m.kind + "/" + m.expected_name, data);
    // The digest is stored under both names when they differ, so a lookup by either one finds it.
    if (m.canonical_name != m.expected_name)
      (void)studio->store().put_text("workflow-model-sha", m.kind + "/" + m.canonical_name, data);
  }
  InstallRecord record{info.id, info.slug, info.version, info.zip_sha256, workflow->id};
  // The import stands even when its record cannot be kept.
  (void)studio->store().put_text(kInstallKind, info.slug, json::write_text(record, InstallCodec{}));
  auto view = studio::workflow_view(*studio, *workflow);
  if (!view.ok()) return Error(view.error().chain());
  return to_ordered(*view);
}

// ---- catalogue ----

OV model_view(const wire::CloudWorkflowModel& m, const std::vector<studio::Model>& library,
              std::optional<std::string>* matched) {
  const studio::Model* hit = nullptr;
  std::string by;
  // A digest match wins over a name match, whatever the order of the library. Empty digests on
  // either side are skipped, or two models without one would count as equal.
  if (!m.sha256.empty()) {
    for (const auto& l : library)
      if (!l.sha.empty() && http::iequals(l.sha, m.sha256)) {
        hit = &l, by = "sha256";
        break;
      }
  }
  // The name pass also runs when the model has a digest that matched nothing. The role must agree
  // too, and matched_by tells the reader which kind of match was found.
  if (!hit) {
    for (const auto& l : library)
      if (l.role == m.kind && (l.name == m.expected_name || l.name == m.canonical_name)) {
        hit = &l, by = "name";
        break;
      }
  }
  OV out = wire::to_json(m);
  out["local_ready"] = hit != nullptr;
  out["matched_by"] = hit ? OV(by) : OV(nullptr);
  // Written only on a hit, so the caller must pass an empty value.
  if (hit) *matched = by;
  return out;
}

}  // namespace

// Returns a reference, so an assignment through it applies to later chunks as well, because
// download_archive reads the limit for each one.
std::uint64_t& cloud_archive_limit() {
  static std::uint64_t limit = kMaxCloudArchiveBytes;
  return limit;
}

Result<OV> list_cloud_workflows(platform::desktop::App& app, DesktopAgent& agent) {
  TX_ASSIGN_OR_RETURN(auto items, desktop_agent::list_platform_workflows(agent));
  TX_ASSIGN_OR_RETURN(auto studio, open_studio(app));
  auto models = studio::list_records<studio::Model>(studio->store(), "model", studio::read_model);
  if (!models.ok()) return Error(models.error().chain());
  std::vector<studio::Model> present;
  // A library record counts only if its file path resolves; otherwise a model whose file is gone
  // would be shown as ready.
  for (auto& m : *models)
    if (studio::model_file_path(*studio, m).ok()) present.push_back(std::move(m));
  const std::vector<InstallRecord> records = installed(studio->store());

  OV out = OV::array();
  for (const auto& item : items) {
    OV view = wire::to_json(item);
    view.erase("models");
    view.erase("updated_at");
    view["updated_at"] = item.updated_at;
    OV list = OV::array();
    // For example, with models of 4 GB and 6 GB where only the first is present, the count is 1,
    // reusable is 4 GB and download is 6 GB.
    std::uint64_t reusable_count = 0, reusable = 0, download = 0;
    for (const auto& m : item.models) {
      std::optional<std::string> matched;
      list.push_back(model_view(m, present, &matched));
      if (matched) {
        ++reusable_count;
        reusable = util::saturating_add(reusable, m.size_bytes);
      } else {
        download = util::saturating_add(download, m.size_bytes);
      }
    }
    view["models"] = std::move(list);
    view["reusable_model_count"] = reusable_count;
    view["reusable_bytes"] = reusable;
    view["download_bytes"] = download;
    const InstallRecord* record = nullptr;
    // The first record with the slug is taken, which is the newest given the order of installed().
    for (const auto& r : records)
      if (r.slug == item.slug) {
        record = &r;
        break;
      }
    view["installed_workflow_id"] = record ? OV(record->local_workflow_id) : OV(nullptr);
    view["installed_version"] = record ? OV(record->version) : OV(nullptr);
    // False when nothing is installed. Otherwise a change in either digest or version is enough:
    // the same archive republished as 1.1 over an installed 1.0 reports an update.
    view["update_available"] =
        record && !(http::iequals(record->zip_sha256, item.zip_sha256) && record->version == item.version);
    out.push_back(std::move(view));
  }
  return out;
}

Result<OV> install_cloud_workflow(platform::desktop::App& app, DesktopAgent& agent, std::uint64_t workflow_id,
                                  const json::Value& models_arg, bool replace_model_pins) {
  // Arguments are checked first, so a malformed model list fails before any folder is created or
  // request sent.
  TX_ASSIGN_OR_RETURN(auto models, read_models(models_arg));
  TX_ASSIGN_OR_RETURN(auto studio, open_studio(app));
  // Must stay in scope until install_archive returns, since the import reads the archive from this
  // folder.
  auto temp = cloud_staging_folder(studio->data_dir() / "workflows" / "user");
  if (!temp) return Error("无法创建临时下载目录。");
  const stdfs::path archive = temp->path() / ("cloud-workflow-" + std::to_string(workflow_id) + ".zip");

  // Declared outside the block below because the import needs it after the credential's scope has
  // ended.
  wire::CloudWorkflowDownloadInfo info;
  {
    Route route;
    // Device credentials come first, and any failure to read them falls back to the saved key.
    // Once they are read there is no fallback: a failed fetch on that route ends the installation.
    auto device = desktop_agent::read_device_credentials(agent.state_dir());
    if (device.ok()) {
      route.device = true;
      route.base_url = device->base_url;
      route.tenant = device->tenant_id;
      route.credential = platform::SecretString(device->token);
      TX_ASSIGN_OR_RETURN(info, wire::fetch_download_info_as_device(agent.platform_client(), *device, workflow_id));
    } else {
      TX_ASSIGN_OR_RETURN(auto saved, wire::load_cloud_connection(agent.state_dir()));
      route.base_url = saved.base_url;
      route.credential = platform::SecretString(saved.key.str());
      TX_ASSIGN_OR_RETURN(info, wire::fetch_download_info_with_key(agent.platform_client(), saved.base_url,
                                                                   saved.key.str(), workflow_id));
    }
    TX_TRY(download_archive(agent, route, info, archive));
  }  // the credential is wiped here
  return install_archive(app, models, archive, info, replace_model_pins);
}

}  // namespace tessarix::desktop
