// What every media route shares: the error value (`Issue`, with the HTTP
// status that answers it), the job record kept in the studio store
// (`Ticket`, kind "media-api-job") and the description of an audio output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json/json.h"
#include "core/result.h"
#include "studio-core/records/records.h"
#include "studio-core/store/store.h"

namespace tessarix::local_api {

struct Issue {
  std::string code;
  std::string message;
  bool retryable = false;
  std::optional<std::string> field;
  bool operator==(const Issue&) const = default;
};

// A refused request or a failed handler: the status and its issue.
struct MediaApiError {
  std::uint16_t status = 500;
  Issue issue;
};

inline constexpr const char* kTextNotFound = "找不到指定的工作流、任务或成品";
inline constexpr const char* kTextInternal = "无法处理媒体任务";

// 422 "INVALID_PARAMETER" naming `field`; never retryable.
Issue invalid_parameter(std::string field, std::string message);
Issue job_issue(std::string code, std::string message, bool retryable = false,
                std::optional<std::string> field = std::nullopt);
MediaApiError rejected(Issue issue);  // 422
MediaApiError not_found();            // 404 NOT_FOUND
// 500 INTERNAL_ERROR; whatever failed is not shown to the caller.
MediaApiError internal_error();

// A value or the issue that refused it.
template <class T>
class Checked {
 public:
  Checked(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Checked(Issue issue) : v_(std::in_place_index<1>, std::move(issue)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Issue& issue() const { return std::get<1>(v_); }

 private:
  std::variant<T, Issue> v_;
};
// Nothing, or the issue.
using Check = std::optional<Issue>;

#define TX_MEDIA_CONCAT_(a, b) a##b
#define TX_MEDIA_CONCAT(a, b) TX_MEDIA_CONCAT_(a, b)
// Assigns the value of a Checked expression or returns its issue.
#define TX_MEDIA_ASSIGN(lhs, expr) TX_MEDIA_ASSIGN_(TX_MEDIA_CONCAT(checked_, __LINE__), lhs, expr)
#define TX_MEDIA_ASSIGN_(tmp, lhs, expr) \
  auto tmp = (expr);                     \
  if (!tmp.ok()) return tmp.issue();     \
  lhs = std::move(*tmp)
#define TX_MEDIA_CHECK(expr)                          \
  do {                                                \
    if (::tessarix::local_api::Check c_ = (expr)) return std::move(*c_); \
  } while (0)

// The issue as a reply shows it: keys ascending, `field` only when set.
json::Value issue_value(const Issue& issue);
// {"error": issue}.
std::string error_body(const Issue& issue);

// The record of one media job; id = the job's UUID, also the studio job's.
struct Ticket {
  std::string request_digest;
  std::string model = "ideogram-46-dev";
  std::string version = "1.0.0";
  std::string process;
  std::optional<Issue> error;
};

inline constexpr const char* kTicketKind = "media-api-job";

Result<Ticket> read_ticket(std::string_view text);
// Compact, keys in declared order, the issue as code, message, retryable, field.
std::string write_ticket(const Ticket& ticket);
Result<std::optional<Ticket>> load_ticket(studio::StudioStore& store, std::string_view id);

// A version-4 UUID made once per run of the application.
const std::string& process_instance_id();

// The format (from the name's extension, case-sensitive) and the audio
// details of an audio output: stored with WAV and MP3, read from the file's
// STREAMINFO with FLAC. None when any of it is missing.
std::optional<std::pair<studio::AudioFormat, studio::AudioInfo>> output_audio_description(
    const studio::Asset& asset);
std::optional<studio::AudioInfo> read_flac_streaminfo(const studio::Asset& asset);

}  // namespace tessarix::local_api
