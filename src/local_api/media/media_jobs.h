// A media job as its caller sees it: the job object that folds the studio
// job's states into the API's six, and the submission that creates the
// ticket (idempotently under the caller's Idempotency-Key).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json.h"
#include "src/local_api/media/issue.h"
#include "src/local_api/media/media_request.h"
#include "studio-core/studio/studio.h"

namespace tessarix::local_api {

// The job object; `base` is the server's own "http://127.0.0.1:<port>".
std::variant<json::Value, MediaApiError> media_job_view(studio::Studio& studio, const std::string& base,
                                                        const std::string& job_id, const Ticket& ticket);

// GET /v1/jobs/{id} after the access check.
std::variant<json::Value, MediaApiError> get_media_job(studio::Studio& studio, const std::string& base,
                                                       const std::string& job_id);

// The Content-Type of a job submission: visible ASCII and tabs, its media
// type "application/json" in any letter case, parameters allowed.
bool is_json_content_type(const std::optional<std::string>& value);
inline constexpr std::size_t kMaxJobBody = 262144;  // 256 KiB

// What POST /v1/jobs was given, past the access, content type and body checks.
struct JobSubmission {
  std::optional<std::string> idempotency_key;
  std::string body;
};
struct SubmissionReply {
  std::uint16_t status = 200;
  json::Value job;
};
std::variant<SubmissionReply, MediaApiError> submit_media_job(std::shared_ptr<studio::Studio> studio,
                                                              const std::string& base, const JobSubmission& s);

// The job id an Idempotency-Key names: a version-8 UUID from its SHA-256.
std::string job_id_for_key(std::string_view key);

}  // namespace tessarix::local_api
