// The benchmark's calls to the compute platform: the choice of origin, the
// client, the two identification headers and the reply envelope, and the
// four commands that list cases and report runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "src/benchmark/identity.h"

namespace tessarix::benchmark {

// Passed over when the stored settings still name it.
inline constexpr std::string_view kLegacyPlatformOrigin = "https://idle.norvell.cn";
// Used when nothing else names an origin.
inline constexpr std::string_view kDefaultPlatformOrigin = "https://compute.norvell.cn";

inline constexpr std::string_view kEnvelopeError = "平台接口返回异常";

// Where the origin candidates come from, besides the caller's.
struct OriginSources {
  std::filesystem::path state_dir;  // the worker's, with the saved cloud connection
  std::string stored_origin;        // the stored platform settings' origin, raw
};

// The caller's origin, the saved connection's address, the stored origin
// (unless legacy) or the built-in default, each cleaned; never fails.
std::string platform_api_origin(std::optional<std::string_view> api_origin, const OriginSources& sources);

// A client whose whole exchange ends within `seconds`; redirects followed
// only to https or loopback.
Result<http::Client> benchmark_http_client(int seconds);

// `data` of a reply whose `code` is the integer 1; else its message text.
Result<json::OrderedValue> parse_platform_envelope(const json::OrderedValue& reply);

struct CallContext {
  std::optional<std::string> api_origin;
  OriginSources sources;
  MachineIdentity identity;
};

Result<json::OrderedValue> benchmark_fetch_cases(const CallContext& c);

struct StartRun {
  std::uint64_t case_id = 0;
  std::string workflow_slug;
  std::optional<std::string> gpu_model;
  std::optional<double> vram_gb;
};
Result<json::OrderedValue> benchmark_start_run(const CallContext& c, const StartRun& run);

struct FinishRun {
  std::string run_no;
  std::string status;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> output_path;
  std::optional<double> output_duration_sec;
  std::optional<std::uint32_t> output_width;
  std::optional<std::uint32_t> output_height;
  std::optional<std::string> failure_reason;
  std::optional<std::string> gpu_model;
  std::optional<double> vram_gb;
};
// The finish request's body: the output file is described when it can be
// hashed, and the run is reported all the same when it cannot.
json::Value finish_body(const MachineIdentity& id, const FinishRun& run);
Result<json::OrderedValue> benchmark_finish_run(const CallContext& c, const FinishRun& run);

Result<json::OrderedValue> benchmark_subscribe_notify(const CallContext& c, std::string_view workflow_slug,
                                                      std::optional<std::string_view> run_no);

}  // namespace tessarix::benchmark
