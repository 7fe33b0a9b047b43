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

std::mutex endpoints_lock;
std::optional<DownloadEndpoints> endpoints_override;

http::ClientOptions download_options(std::uint16_t connect_secs, std::uint16_t minutes) {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(connect_secs);
  o.total_timeout = std::chrono::minutes(minutes);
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

http::ErrorKind link_kind(const std::string& text) { return http::kind_of(Error(text)); }

int status_of_link(std::string_view t) {
  if (t.rfind("HTTP ", 0) != 0) return 0;
  t.remove_prefix(5);
  int v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end - t.data() != 3) return 0;
  return v;
}

bool is_client_link(const std::string& t) {
  return link_kind(t) != http::ErrorKind::kNone || status_of_link(t) != 0;
}

// "GET https://host/path" as the client writes the request below its error.
std::optional<std::string> request_url(const std::vector<std::string>& chain, std::size_t from) {
  for (std::size_t i = from; i < chain.size(); ++i) {
    const std::string& c = chain[i];
    auto sp = c.find(' ');
    if (sp == std::string::npos || sp == 0) continue;
    bool method = std::all_of(c.begin(), c.begin() + static_cast<long>(sp),
                              [](char ch) { return ch >= 'A' && ch <= 'Z'; });
    if (method && c.find("://", sp) != std::string::npos) return c.substr(sp + 1);
  }
  return std::nullopt;
}

bool is_timeout_at(const std::vector<std::string>& chain, std::size_t i) {
  if (link_kind(chain[i]) == http::ErrorKind::kTimeout) return true;
  for (std::size_t j = i + 1; j < chain.size(); ++j) {
    std::string lower = chain[j];
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("timed out") != std::string::npos) return true;
  }
  return false;
}

bool connect_failure_at(const std::vector<std::string>& chain, std::size_t i) {
  for (std::size_t j = i; j < chain.size(); ++j)
    if (link_kind(chain[j]) == http::ErrorKind::kConnect) return true;
  return false;
}

}  // namespace

CancelProbe stop_flag_probe(const std::atomic<bool>& flag) {
  return [&flag] { return flag.load(); };
}

DownloadEndpoints download_endpoints() {
  std::lock_guard lock(endpoints_lock);
  return endpoints_override.value_or(DownloadEndpoints{});
}

void set_download_endpoints_override(std::optional<DownloadEndpoints> endpoints) {
  std::lock_guard lock(endpoints_lock);
  endpoints_override = std::move(endpoints);
}

static const json::Record<DownloadEndpoints>& endpoints_record() {
  static const json::Record<DownloadEndpoints> record = [] {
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
  o.max_redirects = 5;
  o.redirect_policy = [](const std::vector<std::string>& requested, const std::string& next) {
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
  if (!p) return 2;
  if (p->host == e.hugging_face_host) return 0;
  if (p->host == e.model_scope_host || p->host == "www." + e.model_scope_host) return 1;
  return 2;
}

std::vector<std::string> order_sources_by_preference(SourceProvider preferred,
                                                     std::vector<std::string> urls) {
  const int want = preferred == SourceProvider::hugging_face ? 0 : 1;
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
  std::string phrase(reason.empty() ? http::reason_phrase(status) : reason);
  return Error("HTTP " + std::to_string(status) + (phrase.empty() ? "" : " " + phrase))
      .because("GET " + http::redact_url(url));
}

int http_status_of(const Error& error) {
  for (const auto& l : links(error))
    if (int s = status_of_link(l)) return s;
  return 0;
}

std::string describe_download_failure(const Error& error) {
  auto chain = links(error);
  std::size_t i = 0;
  while (i < chain.size() && !is_client_link(chain[i])) ++i;
  if (i == chain.size()) return error.chain();
  std::string source = "下载源";
  if (auto url = request_url(chain, i + 1)) {
    int rank = source_host_rank(*url);
    if (rank == 0) source = "Hugging Face";
    if (rank == 1) source = "ModelScope";
  }
  if (int status = status_of_link(chain[i])) return source + "返回 HTTP " + std::to_string(status);
  if (is_timeout_at(chain, i)) return "连接 " + source + " 或接收数据超时";
  if (connect_failure_at(chain, i)) return "无法连接 " + source;
  return "与 " + source + " 的网络传输中断";
}

bool is_transient_download_error(const Error& error) {
  auto chain = links(error);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (!is_client_link(chain[i])) continue;
    int status = status_of_link(chain[i]);
    if (status >= 500 && status <= 599) return true;
    if (status != 0) continue;
    if (connect_failure_at(chain, i) || is_timeout_at(chain, i)) return true;
    if (link_kind(chain[i]) == http::ErrorKind::kInterrupted) return true;
  }
  return false;
}

}  // namespace tessarix::studio
