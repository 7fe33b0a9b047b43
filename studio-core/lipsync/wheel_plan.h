// Which wheels the lip-sync dependency install downloads, and the serving
// side of pip's wheel hand-off. A wheel comes only from the Python index's
// file host, has a plain wheel file name and a SHA-256; pip's dry-run report
// names the missing ones, and every wheel pip asks for during the dry run
// is looked up in the index's JSON API and downloaded under the digest and
// size published there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.h"
#include "core/http/web_url.h"
#include "core/result.h"
#include "studio-core/downloads/download_client.h"

namespace tessarix::studio {

inline constexpr const char* kTextWheelUrlInvalid = "Python 依赖下载地址无效";
inline constexpr const char* kTextWheelNotPypi = "Python 依赖计划缺少有效的 PyPI wheel 地址";
inline constexpr const char* kTextWheelNoDigest = "Python 依赖缺少 SHA-256 校验值";
inline constexpr const char* kTextPipReportVersion = "当前 pip 版本未提供可识别的依赖计划";
inline constexpr const char* kTextWheelNoVersion = "Python wheel 缺少版本";
// Index replies past this are refused; a release listing is far smaller.
inline constexpr std::uint64_t kMaxIndexReply = 8u << 20;

// One progress line of an install item: message, bytes, total, rate.
using InstallProgress =
    std::function<Status(const std::string& message, std::uint64_t bytes, std::uint64_t total, std::uint64_t rate)>;

struct WheelEntry {
  http::WebUrl url;       // normalised
  std::string file_name;  // the last path segment, decoded
  std::string sha256;     // lower case
  std::uint64_t size = 0; // 0: not given
  std::string address() const { return url.serialize(); }
};

struct WheelUrl {
  http::WebUrl url;
  std::string file_name;
};
Result<WheelUrl> parse_wheel_url(std::string_view text);
Result<WheelEntry> new_wheel_entry(std::string_view url, std::string_view sha256, std::uint64_t size);

// pip's installation report (`--report`) as the wheels it plans, in order.
Result<std::vector<WheelEntry>> wheels_from_report(std::string_view report_text);

// PEP 503: lower case, every run of "-", "_" and "." one "-".
std::string normalize_package_name(std::string_view name);

// What the wheel downloads of one install share.
struct WheelDownloads {
  std::filesystem::path cache;
  CancelProbe stop;
  InstallProgress progress;
  DownloadSettings settings;
  const http::Client& client;
};

// The file:// address of the verified wheel in `destination`.
Result<std::string> download_wheel(const WheelDownloads& ctx, const WheelEntry& entry,
                                   const std::filesystem::path& destination, const std::string& label);

// The dry run's output handler: shows pip's latest step and answers every
// pending hand-off request. An error stops pip.
class PypiVerifier {
 public:
  PypiVerifier(const WheelDownloads& ctx, std::filesystem::path handoff, std::filesystem::path wheels)
      : ctx_(ctx), handoff_(std::move(handoff)), wheels_(std::move(wheels)) {}
  Status operator()(std::string_view new_output);
  // One request file.
  Status serve(const std::filesystem::path& request);

 private:
  const WheelDownloads& ctx_;
  std::filesystem::path handoff_;
  std::filesystem::path wheels_;
};

}  // namespace tessarix::studio
