// The two download clients of the studio, the order in which a file's
// sources are tried, and the owner-facing judgement of a failed download.
//
//   auto client = build_download_client(s.connect_timeout_secs, s.single_timeout_minutes);
//   auto urls = candidate_source_urls(sources);     // mirror first, then the origin
//   if (!r) show(describe_download_failure(r.error()));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.h"
#include "core/result.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

// Answers true when long work must stop; safe to call from any thread.
using CancelProbe = std::function<bool()>;
// Bytes done and the size to reach (0 when unknown).
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t size)>;

CancelProbe stop_flag_probe(const std::atomic<bool>& flag);

inline constexpr const char* kDownloadUserAgent = "DavedADArerav/0.1";
inline constexpr const char* kTextPaused = "已暂停，可继续下载";
inline constexpr const char* kTextRedirectRefused = "模型下载重定向到未登记的地址";

// Where the download hosts live: deployment settings, swapped by tests.
struct DownloadEndpoints {
  std::string hugging_face_host = "huggingface.co";
  std::string model_scope_host = "modelscope.cn";
  std::string hugging_face_mirror = "https://hf-mirror.com";
  std::string github_host = "github.com";
  std::string github_proxy = "https://ghfast.top";
  std::string model_scope_origin = "https://www.modelscope.cn";
  // Hosts a model download may be redirected to, exactly, and domains whose
  // every subdomain it may be redirected to.
  std::vector<std::string> model_hosts = {
      "huggingface.co",        "hf-mirror.com",       "cdn-lfs.huggingface.co", "cdn-lfs-us-1.hf.co",
      "cdn-lfs-eu-1.hf.co",    "us.gcp.cdn.hf.co",    "us.aws.cdn.hf.co",       "cas-bridge.xethub.hf.co",
      "modelscope.cn",         "www.modelscope.cn",   "cdn-lfs.modelscope.cn",  "cdn-lfs-cn-1.modelscope.cn",
      "cdn-lfs-us-1.modelscope.cn"};
  std::vector<std::string> model_domains = {"hf-mirror.com", "hf.co"};
  // Whole origins ("http://127.0.0.1:4321") also allowed: loopback fakes.
  std::vector<std::string> extra_model_origins = {};
  // Where the publisher's listing and files of a workflow model live.
  std::string hugging_face_origin = "https://huggingface.co";
  // The Python package index of the lip-sync dependencies: its simple
  // index, its JSON API and the only origin its wheels may come from.
  std::string python_simple_index = "https://pypi.org/simple";
  std::string python_json_api = "https://pypi.org";
  std::string python_file_host = "https://files.pythonhosted.org";
};

DownloadEndpoints download_endpoints();
// A deployment's own hosts (the desktop reads them from its settings file at
// start) or a test's; nullopt restores the built-in endpoints.
void set_download_endpoints_override(std::optional<DownloadEndpoints> endpoints);
// The settings file's form: an object keyed by the member names above;
// a key left out keeps its built-in value, an unknown key is skipped.
Result<DownloadEndpoints> read_download_endpoints(std::string_view text);

Result<http::Client> build_download_client(std::uint16_t connect_timeout_secs,
                                           std::uint16_t single_timeout_minutes);
// As above, with every redirect put to check_model_redirect.
Result<http::Client> build_model_download_client(std::uint16_t connect_timeout_secs,
                                                 std::uint16_t single_timeout_minutes);

std::vector<std::string> candidate_source_urls(const std::vector<std::string>& sources);
// 0 = Hugging Face main site, 1 = ModelScope main site, 2 = anything else.
int source_host_rank(std::string_view url);
std::vector<std::string> order_sources_by_preference(SourceProvider preferred,
                                                     std::vector<std::string> urls);

// A status answer of a server as an error of the HTTP client: "HTTP 503
// Service Unavailable" over "GET <url>".
Error http_status_error(int status, std::string_view reason, const std::string& url);
// The status of an http_status_error anywhere in the chain, or 0.
int http_status_of(const Error& error);

std::string describe_download_failure(const Error& error);
// The text a failed download shows the owner: the Chinese description of a
// network failure with the whole chain after it, or the chain itself when
// the network was not at fault.
std::string download_failure_text(const Error& error);
bool is_transient_download_error(const Error& error);

}  // namespace tessarix::studio
