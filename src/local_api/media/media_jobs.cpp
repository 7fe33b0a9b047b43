/*
 * Builds the job object the API answers with and admits new submissions. A submission is parsed
 * and validated, gets its id from the idempotency key or at random, and is compared with a ticket
 * already stored under that id; only a new one goes on to the model check, the insert and the
 * starter, in that order. Reads and repeated submissions both end in media_job_view, which joins
 * the ticket with the studio job of the same id. The ticket's process value links a job without a
 * studio record to the run that was preparing it.
 */
#include "src/local_api/media/media_jobs.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/json/reader.h"
#include "core/util/sha256.h"
#include "core/util/uuid.h"
#include "src/local_api/media/catalogue.h"
#include "src/local_api/media/media_runner.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/run_fields.h"

namespace tessarix::local_api {

using json::Value;

namespace {

struct ExpectedAudio {
  std::string_view model;
  std::uint32_t rate;
  std::uint8_t channels;
};
// The names have to match the model table. A model missing here takes the image branch of
// media_job_view, where outputs are labelled image/png without a look at the file.
constexpr ExpectedAudio kExpectedAudio[] = {
    {"omnivoice", 24000, 1}, {"voxcpm2", 48000, 1}, {"yue2-3b", 48000, 2}, {"ace-step-1.5-turbo", 48000, 2}};

Value job_object(const std::string& id, const Ticket& t, std::string_view status) {
  return {{"job_id", id},   {"model", t.model},          {"version", t.version}, {"status", std::string(status)},
          {"seed", nullptr}, {"inference_time", nullptr}, {"outputs", Value::array()}};
}

// Clears the elapsed time and the outputs but leaves the seed; a caller that knows the time puts
// it back afterwards.
Value failed(Value job, const Issue& issue) {
  job["status"] = "failed";
  job["error"] = issue_value(issue);
  job["inference_time"] = nullptr;
  job["outputs"] = Value::array();
  return job;
}

std::optional<std::uint64_t> seed_of(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Nineteen digits reach at most 9999999999999999999, below 2^64, so the loop cannot overflow.
  // Leading zeros count towards the length.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::uint64_t(c - '0');
  }
  return n;
}

// One value all the seed fields agree on, below 2^53.
Value reported_seed(const studio::Job& job) {
  // The outer optional tells whether a seed field was seen, the inner one whether its value could
  // be read. An unreadable seed next to a readable one therefore counts as a disagreement and
  // gives null.
  std::optional<std::optional<std::uint64_t>> first;
  for (const studio::Field& f : studio::workflow_fields(job.workflow.graph)) {
    if (f.kind != "seed") continue;
    auto o = job.request.overrides.find(f.key);
    std::optional<std::uint64_t> value = seed_of(o != job.request.overrides.end() ? o->second : f.value);
    if (!first) first = value;
    else if (*first != value) return nullptr;
  }
  // Integers below 2^53 survive readers that hold numbers as doubles; 9007199254740991 is shown,
  // 9007199254740992 becomes null.
  if (!first || !*first || **first >= (std::uint64_t{1} << 53)) return nullptr;
  return **first;
}

std::string_view media_type_of(studio::AudioFormat f) {
  switch (f) {
    case studio::AudioFormat::mp3: return "audio/mpeg";
    case studio::AudioFormat::wav: return "audio/wav";
    default: return "audio/flac";
  }
}

double unix_seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::variant<Value, MediaApiError> media_job_view(studio::Studio& studio, const std::string& base,
                                                  const std::string& id, const Ticket& t) {
  Value job = job_object(id, t, "preparing");
  // An error on the ticket settles the answer, so the studio job is not even looked up.
  if (t.error) return failed(std::move(job), *t.error);
  auto stored = studio::get_record<studio::Job>(studio.store(), "job", id, studio::read_job);
  if (!stored.ok()) return internal_error();
  if (!*stored) {
    // No studio job yet: in the run that wrote the ticket the preparation may still be going on,
    // while after a restart nothing will finish it, hence a retryable failure.
    if (t.process == process_instance_id()) return job;
    return failed(std::move(job), job_issue("SERVICE_UNAVAILABLE", "素材准备期间服务已重启", true));
  }
  const studio::Job& sj = **stored;
  job["inference_time"] = sj.inference_time ? Value(*sj.inference_time) : Value(nullptr);
  const std::string& s = sj.status;
  using namespace studio;
  if (s == kJobQueued || s == kJobSubmitting) {
    job["status"] = "queued";
  } else if (s == kJobRunning && !sj.inference_started_at) {
    job["status"] = "queued";
  } else if (s == kJobRunning || s == kJobUncertain) {
    job["status"] = "running";
    // Measured against the wall clock, which can be set back; the clamp keeps the elapsed time
    // from going negative.
    if (!sj.inference_time && sj.inference_started_at)
      job["inference_time"] = std::max(0.0, unix_seconds_now() - *sj.inference_started_at);
  } else if (s == kJobSucceeded) {
    job["status"] = "succeeded";
  } else if (s == kJobFailed) {
    std::string code = sj.failure_code.value_or("INFERENCE_FAILED");
    job = failed(std::move(job), job_issue(code, code == "INFERENCE_OUT_OF_MEMORY" ? "显存不足" : "工作流执行失败"));
    // failed() has just nulled the time, so the studio's figure goes in again.
    job["inference_time"] = sj.inference_time ? Value(*sj.inference_time) : Value(nullptr);
  } else if (s == kJobCanceled) {
    job["status"] = "canceled";
  } else if (s == kJobArchiveFailed) {
    job = failed(std::move(job), job_issue("OUTPUT_SAVE_FAILED", "成品未能校验或归档"));
    job["inference_time"] = sj.inference_time ? Value(*sj.inference_time) : Value(nullptr);
  }
  // Set for any state that has a studio job. A status that none of the branches knows keeps
  // "preparing" and returns below without outputs.
  job["seed"] = reported_seed(sj);
  if (job["status"] != "succeeded") return job;

  auto expected = std::find_if(std::begin(kExpectedAudio), std::end(kExpectedAudio),
                               [&](const ExpectedAudio& e) { return e.model == t.model; });
  Value outputs = Value::array();
  if (expected != std::end(kExpectedAudio)) {
    std::optional<std::pair<AudioFormat, AudioInfo>> audio;
    // An audio job must have exactly one output: with none or several, audio stays empty and the
    // job turns into a failure. So does an omnivoice file at 48000 Hz, as 24000 is expected.
    if (sj.outputs.size() == 1) audio = output_audio_description(sj.outputs[0]);
    if (!audio || audio->second.sample_rate_hz != expected->rate || audio->second.channels != expected->channels) {
      Value bad = failed(std::move(job), job_issue("OUTPUT_SAVE_FAILED", "未取得有效的音频成品"));
      bad["inference_time"] = sj.inference_time ? Value(*sj.inference_time) : Value(nullptr);
      return bad;
    }
    const Asset& a = sj.outputs[0];
    const AudioInfo& info = audio->second;
    // JSON has no infinity or NaN, so a duration that is not finite is given as null.
    Value o = {{"asset_id", a.id},
               {"channels", info.channels},
               {"duration", std::isfinite(info.duration) ? Value(info.duration) : Value(nullptr)},
               {"media_type", std::string(media_type_of(audio->first))},
               {"role", "audio"},
               {"sample_rate_hz", info.sample_rate_hz},
               {"size_bytes", a.bytes},
               {"url", base + "/v1/assets/" + a.id}};
    if (info.bit_depth) o["bit_depth"] = *info.bit_depth;
    outputs.push_back(std::move(o));
  } else {
    for (const Asset& a : sj.outputs)
      outputs.push_back({{"asset_id", a.id},
                         {"height", json::or_null(a.height)},
                         {"media_type", "image/png"},
                         {"role", "image"},
                         {"size_bytes", a.bytes},
                         {"url", base + "/v1/assets/" + a.id},
                         {"width", json::or_null(a.width)}});
  }
  job["outputs"] = std::move(outputs);
  return job;
}

std::variant<Value, MediaApiError> get_media_job(studio::Studio& studio, const std::string& base,
                                                 const std::string& id) {
  auto ticket = load_ticket(studio.store(), id);
  if (!ticket.ok()) return internal_error();
  if (!*ticket) return not_found();
  return media_job_view(studio, base, id, **ticket);
}

bool is_json_content_type(const std::optional<std::string>& value) {
  if (!value) return false;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  std::string_view type = std::string_view(*value).substr(0, value->find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view kJson = "application/json";
  if (type.size() != kJson.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kJson[i]) return false;
  }
  return true;
}

std::string job_id_for_key(std::string_view key) {
  util::Sha256 h;
  h.update(key);
  auto digest = h.finish();
  // The high half of this byte becomes the version digit 8: 0x3C turns into 0x8C. Next, the top
  // two bits of byte 8 become 10, so 0xFF turns into 0xBF.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x80);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
  std::string hex = util::to_hex(digest.data(), 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

namespace {

bool key_is_usable(std::string_view key) {
  if (key.size() > 128) return false;
  for (unsigned char c : key)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  // Catches the empty key as well as one of blanks alone. A key that passes is hashed untrimmed,
  // so a trailing space names another job.
  return key.find_first_not_of(" \t") != std::string_view::npos;
}

// A stored ticket meets a repeated submission: the same request answers
// with the job, another with 409.
std::variant<SubmissionReply, MediaApiError> answer_existing(studio::Studio& studio, const std::string& base,
                                                             const std::string& id, const Ticket& ticket,
                                                             MediaRequest request, bool had_version) {
  // Validation filled in the current default version. The ticket's own version replaces it before
  // hashing, so a repeat without a version is not taken for a conflict just because the default
  // has moved on, say from 1.1.0 to 1.2.0.
  if (!had_version) request.version = ticket.version;
  if (canonical_media_request(request) != ticket.request_digest)
    return MediaApiError{409, job_issue("IDEMPOTENCY_CONFLICT", "幂等键已用于不同请求")};
  auto view = media_job_view(studio, base, id, ticket);
  if (auto* error = std::get_if<MediaApiError>(&view)) return *error;
  return SubmissionReply{200, std::move(std::get<Value>(view))};
}

}  // namespace

std::variant<SubmissionReply, MediaApiError> submit_media_job(std::shared_ptr<studio::Studio> studio,
                                                              const std::string& base, const JobSubmission& s) {
  auto body = json::parse(s.body, json::Duplicates::keep_last);
  if (!body.ok()) return MediaApiError{400, job_issue("INVALID_REQUEST", "请求体不是有效的 JSON")};
  const bool had_version = body->is_object() && body->contains("version");
  auto validated = validate_media_job(*body);
  if (auto* error = std::get_if<MediaApiError>(&validated)) return *error;
  MediaRequest& request = std::get<MediaRequest>(validated);

  std::string id;
  if (s.idempotency_key) {
    if (!key_is_usable(*s.idempotency_key))
      return rejected(invalid_parameter("Idempotency-Key", "幂等键长度须为 1 至 128 字节"));
    id = job_id_for_key(*s.idempotency_key);
  } else {
    id = util::uuid_v4();
  }
  Ticket ticket;
  ticket.request_digest = canonical_media_request(request);
  ticket.model = request.model;
  ticket.version = request.version;
  ticket.process = process_instance_id();

  auto existing = load_ticket(studio->store(), id);
  if (!existing.ok()) return internal_error();
  // Comes before the readiness check, so a repeat gets its job even when the model is no longer
  // ready.
  if (*existing) return answer_existing(*studio, base, id, **existing, std::move(request), had_version);

  auto ready = media_model_ready(*studio, request.model);
  if (auto* error = std::get_if<MediaApiError>(&ready)) return *error;
  if (!std::get<bool>(ready))
    return MediaApiError{409, job_issue("MODEL_NOT_READY", "请先导入所选工作流并准备权重和 ComfyUI")};

  // Two submissions with one key can both find no ticket above; the insert lets one through, and
  // the other answers from the ticket that won.
  auto inserted = studio->store().insert_if_absent(kTicketKind, id, write_ticket(ticket));
  if (!inserted.ok()) return internal_error();
  if (!*inserted) {
    auto again = load_ticket(studio->store(), id);
    if (!again.ok()) return internal_error();
    if (!*again) return not_found();
    return answer_existing(*studio, base, id, **again, std::move(request), had_version);
  }
  Value job = job_object(id, ticket, "preparing");
  // The ticket is stored by now, so a query for the id finds it from the moment work starts. The
  // reply was built first because the ticket is moved away here.
  media_job_starter()(studio, id, std::move(request), std::move(ticket));
  return SubmissionReply{202, std::move(job)};
}

}  // namespace tessarix::local_api
