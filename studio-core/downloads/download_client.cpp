/*
 * Builds the HTTP clients for downloads, chooses and orders the addresses to try, and turns a
 * failed transfer into text for the owner and a retry decision. The host names come from a
 * process-wide DownloadEndpoints value that can be overridden; download_endpoints hands out copies
 * of it under a lock. Failures are judged by the status and kind stored in the Error, while the
 * name of the source is recovered from the request line in its chain. That line ties
 * http_status_error to describe_download_failure through request_url and source_host_rank.
 */
#include "studio-core/downloads/download_client.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "studio-core/downloads/segment_cache.h"
#include "studio-core/downloads/model_source.h"
#include "core/http/web_url.h"
#include "core/json/record.h"

namespace tessarix::studio {
namespace {

// Guards endpoints_override; hold it for every read and write.
std::mutex endpoints_lock;
std::optional<DownloadEndpoints> endpoints_override;

http::ClientOptions download_options(std::uint16_t connect_secs, std::uint16_t minutes) {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(connect_secs);
  o.total_timeout = std::chrono::minutes(minutes);
  // One byte above the limit, so a body of exactly kMaxDownloadBytes stays below the client's cap.
  o.max_body_bytes = kMaxDownloadBytes + 1;
  o.follow_redirects = true;
  o.max_redirects = 10;
  o.default_headers.add("User-Agent", kDownloadUserAgent);
  return o;
}

// The text of every link of the chain, outermost first.
std::vector<std::string> links(const Error& e) {
  std::vector<std::string> out{e.text()};
  out.insert(out.end(), e.causes().begin(), e.causes().end());
  return out;
}

// "GET https://host/path" as the client writes the request below its error.
std::optional<std::string> request_url(const std::vector<std::string>& chain, std::size_t from) {
  for (std::size_t i = from; i < chain.size(); ++i) {
    const std::string& c = chain[i];
    auto sp = c.find(' ');
    // A leading space would give an empty method, which all_of would accept.
    if (sp == std::string::npos || sp == 0) continue;
    bool method = std::all_of(c.begin(), c.begin() + static_cast<long>(sp),
                              [](char ch) { return ch >= 'A' && ch <= 'Z'; });
    if (method && c.find("://", sp) != std::string::npos) return c.substr(sp + 1);
  }
  return std::nullopt;
}

}  // namespace

CancelProbe stop_flag_probe(const std::atomic<bool>& flag) {
  // The probe holds a reference, so the flag must outlive every copy of it.
  return [&flag] { return flag.load(); };
}

DownloadEndpoints download_endpoints() {
  std::lock_guard lock(endpoints_lock);
  // Returns a copy, so a caller works on one consistent set even if the override changes
  // meanwhile.
  return endpoints_override.value_or(DownloadEndpoints{});
}

void set_download_endpoints_override(std::optional<DownloadEndpoints> endpoints) {
  std::lock_guard lock(endpoints_lock);
  endpoints_override = std::move(endpoints);
}

static const json::Record<DownloadEndpoints>& endpoints_record() {
  static const json::Record<DownloadEndpoints> record = [] {
    // A member added to DownloadEndpoints needs its own entry here before the settings text can
    // set it.
    json::Record<DownloadEndpoints> r("DownloadEndpoints");
    r.defaulted("hugging_face_host", &DownloadEndpoints::hugging_face_host)
        .defaulted("model_scope_host", &DownloadEndpoints::model_scope_host)
        .defaulted("hugging_face_mirror", &DownloadEndpoints::hugging_face_mirror)
        .defaulted("github_host", &DownloadEndpoints::github_host)
        .defaulted("github_proxy", &DownloadEndpoints::github_proxy)
        .defaulted("model_scope_origin", &DownloadEndpoints::model_scope_origin)
        .defaulted("model_hosts", &DownloadEndpoints::model_hosts)
        .defaulted("model_domains", &DownloadEndpoints::model_domains)
        .defaulted("extra_model_origins", &DownloadEndpoints::extra_model_origins)
        .defaulted("hugging_face_origin", &DownloadEndpoints::hugging_face_origin)
        .defaulted("python_simple_index", &DownloadEndpoints::python_simple_index)
        .defaulted("python_json_api", &DownloadEndpoints::python_json_api)
        .defaulted("python_file_host", &DownloadEndpoints::python_file_host)
        .keyed_only();
    return r;
  }();
  return record;
}

Result<DownloadEndpoints> read_download_endpoints(std::string_view text) {
  return json::read_text<DownloadEndpoints>(text, json::RecordCodec<DownloadEndpoints, &endpoints_record>{});
}

Result<http::Client> build_download_client(std::uint16_t connect_timeout_secs,
                                           std::uint16_t single_timeout_minutes) {
  return http::Client(download_options(connect_timeout_secs, single_timeout_minutes));
}

Result<http::Client> build_model_download_client(std::uint16_t connect_timeout_secs,
                                                 std::uint16_t single_timeout_minutes) {
  auto o = download_options(connect_timeout_secs, single_timeout_minutes);
  // Replaces the 10 set by download_options: model downloads follow at most 5 redirects.
  o.max_redirects = 5;
  o.redirect_policy = [](const std::vector<std::string>& requested, const std::string& next) {
    // The arguments change places: the client passes the addresses already requested first, the
    // check takes the next address first.
    return check_model_redirect(next, requested);
  };
  return http::Client(std::move(o));
}

std::vector<std::string> candidate_source_urls(const std::vector<std::string>& sources) {
  const DownloadEndpoints e = download_endpoints();
  const std::string hf = "https://" + e.hugging_face_host + "/";
  const std::string gh = "https://" + e.github_host + "/";
  std::vector<std::string> out;
  auto add = [&](std::string u) {
    // A repeated address keeps its first, earlier place.
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(std::move(u));
  };
  for (const auto& u : sources) {
    if (u.rfind(hf, 0) == 0) {
      add(e.hugging_face_mirror + "/" + u.substr(hf.size()));
    } else if (u.rfind(gh, 0) == 0) {
      add(e.github_proxy + "/" + u);
    }
    add(u);
  }
  return out;
}

int source_host_rank(std::string_view url) {
  const DownloadEndpoints e = download_endpoints();
  auto p = http::parse_web_url(url);
  // An address that cannot be parsed ranks with the unknown hosts and is not an error. The
  // mirror's host gets 2 as well.
  if (!p) return 2;
  if (p->host == e.hugging_face_host) return 0;
  if (p->host == e.model_scope_host || p->host == "www." + e.model_scope_host) return 1;
  return 2;
}

std::vector<std::string> order_sources_by_preference(SourceProvider preferred,
                                                     std::vector<std::string> urls) {
  const int want = preferred == SourceProvider::hugging_face ? 0 : 1;
  // The key is false only for the preferred host, so those addresses move to the front and the
  // stable sort keeps the given order within both groups. With ModelScope preferred, ranks 2, 1,
  // 0, 1 become 1, 1, 2, 0.
  std::stable_sort(urls.begin(), urls.end(), [&](const std::string& a, const std::string& b) {
    auto key = [&](const std::string& u) {
      int r = source_host_rank(u);
      return r == 2 || r != want;
    };
    return !key(a) && key(b);
  });
  return urls;
}

Error http_status_error(int status, std::string_view reason, const std::string& url) {
  // The server's own reason wins over the standard phrase. If both are empty, the text is just
  // "HTTP" and the number, without a trailing space.
  std::string phrase(reason.empty() ? http::reason_phrase(status) : reason);
  return http::status_failure(
      Error("HTTP " + std::to_string(status) + (phrase.empty() ? "" : " " + phrase)).because("GET " + http::redact_url(url)),
      status);
}

int http_status_of(const Error& error) { return http::status_of(error); }

std::string describe_download_failure(const Error& error) {
  const int status = http::status_of(error);
  const http::ErrorKind kind = http::kind_of(error);
  // Neither a status nor a network kind means the failure lies elsewhere, and its own chain
  // explains it best.
  if (status == 0 && kind == http::ErrorKind::kNone) return error.chain();
  // The source is named from the request the client wrote below its error.
  std::string source = "下载源";
  if (auto url = request_url(links(error), 0)) {
    int rank = source_host_rank(*url);
    if (rank == 0) source = "Hugging Face";
    if (rank == 1) source = "ModelScope";
  }
  // A status is tested before the kind, because it shows that the server did answer. A 503 from
  // the main site gives "Hugging Face返回 HTTP 503".
  if (status != 0) return source + "返回 HTTP " + std::to_string(status);
  if (kind == http::ErrorKind::kTimeout) return "连接 " + source + " 或接收数据超时";
  if (kind == http::ErrorKind::kConnect) return "无法连接 " + source;
  if (kind == http::ErrorKind::kTls) return "无法与 " + source + " 建立安全连接";
  return "与 " + source + " 的网络传输中断";
}

std::string download_failure_text(const Error& error) {
  // Without this test the chain would appear twice, since describe_download_failure returns it for
  // such errors.
  if (http::status_of(error) == 0 && http::kind_of(error) == http::ErrorKind::kNone) return error.chain();
  return describe_download_failure(error) + "：" + error.chain();
}

bool is_transient_download_error(const Error& error) {
  const int status = http::status_of(error);
  // With a status, only 500 to 599 counts as passing trouble; a 404 would be the same on the next
  // try. The kind matters only when there is no status, and a TLS failure is then not transient.
  if (status != 0) return status >= 500 && status <= 599;
  switch (http::kind_of(error)) {
    case http::ErrorKind::kConnect:
    case http::ErrorKind::kTimeout:
    case http::ErrorKind::kInterrupted:
      return true;
    default:
      return false;
  }
}

}  // namespace tessarix::studio
