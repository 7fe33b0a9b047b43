#include "src/local_api/media/issue.h"

#include <fstream>
#include <mutex>

#include "core/json/reader.h"
#include "core/util/uuid.h"

namespace tessarix::local_api {

Issue invalid_parameter(std::string field, std::string message) {
  return Issue{"INVALID_PARAMETER", std::move(message), false, std::move(field)};
}

Issue job_issue(std::string code, std::string message, bool retryable, std::optional<std::string> field) {
  return Issue{std::move(code), std::move(message), retryable, std::move(field)};
}

MediaApiError rejected(Issue issue) { return {422, std::move(issue)}; }
MediaApiError not_found() { return {404, Issue{"NOT_FOUND", kTextNotFound, false, std::nullopt}}; }
MediaApiError internal_error() { return {500, Issue{"INTERNAL_ERROR", kTextInternal, false, std::nullopt}}; }

json::Value issue_value(const Issue& issue) {
  json::Value v = json::Value::object();
  v["code"] = issue.code;
  if (issue.field) v["field"] = *issue.field;
  v["message"] = issue.message;
  v["retryable"] = issue.retryable;
  return v;
}

std::string error_body(const Issue& issue) {
  json::Value v = json::Value::object();
  v["error"] = issue_value(issue);
  return json::write(v);
}

namespace {

Result<std::string> string_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return Error(json::missing_field_message(key));
  if (!it->is_string()) return Error(json::invalid_type_message(json::describe(*it), "a string"));
  return it->get<std::string>();
}

Result<Issue> read_issue(const json::Value& v) {
  if (!v.is_object()) return Error(json::invalid_type_message(json::describe(v), "struct Issue"));
  Issue issue;
  TX_ASSIGN_OR_RETURN(issue.code, string_member(v, "code"));
  TX_ASSIGN_OR_RETURN(issue.message, string_member(v, "message"));
  auto r = v.find("retryable");
  if (r == v.end()) return Error(json::missing_field_message("retryable"));
  if (!r->is_boolean()) return Error(json::invalid_type_message(json::describe(*r), "a boolean"));
  issue.retryable = r->get<bool>();
  if (auto f = v.find("field"); f != v.end() && !f->is_null()) {
    if (!f->is_string()) return Error(json::invalid_type_message(json::describe(*f), "a string"));
    issue.field = f->get<std::string>();
  }
  return issue;
}

}  // namespace

Result<Ticket> read_ticket(std::string_view text) {
  TX_ASSIGN_OR_RETURN(json::Value v, json::parse(text));
  if (!v.is_object()) return Error(json::invalid_type_message(json::describe(v), "struct Ticket"));
  Ticket t;
  TX_ASSIGN_OR_RETURN(t.request_digest, string_member(v, "request_digest"));
  TX_ASSIGN_OR_RETURN(t.process, string_member(v, "process"));
  if (v.contains("model")) {
    TX_ASSIGN_OR_RETURN(t.model, string_member(v, "model"));
  }
  if (v.contains("version")) {
    TX_ASSIGN_OR_RETURN(t.version, string_member(v, "version"));
  }
  if (auto e = v.find("error"); e != v.end() && !e->is_null()) {
    TX_ASSIGN_OR_RETURN(Issue issue, read_issue(*e));
    t.error = std::move(issue);
  }
  return t;
}

std::string write_ticket(const Ticket& t) {
  json::OrderedValue v = json::OrderedValue::object();
  v["request_digest"] = t.request_digest;
  v["model"] = t.model;
  v["version"] = t.version;
  v["process"] = t.process;
  if (t.error) {
    json::OrderedValue e = json::OrderedValue::object();
    e["code"] = t.error->code;
    e["message"] = t.error->message;
    e["retryable"] = t.error->retryable;
    if (t.error->field) e["field"] = *t.error->field;
    v["error"] = std::move(e);
  } else {
    v["error"] = nullptr;
  }
  return json::write(v);
}

Result<std::optional<Ticket>> load_ticket(studio::StudioStore& store, std::string_view id) {
  return studio::get_record<Ticket>(store, kTicketKind, id, read_ticket);
}

const std::string& process_instance_id() {
  static const std::string id = util::uuid_v4();
  return id;
}

std::optional<studio::AudioInfo> read_flac_streaminfo(const studio::Asset& asset) {
  if (asset.bytes < 43) return std::nullopt;
  std::ifstream in(asset.path, std::ios::binary);
  unsigned char b[42];
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return std::nullopt;
  if (b[0] != 'f' || b[1] != 'L' || b[2] != 'a' || b[3] != 'C') return std::nullopt;
  if ((b[4] & 0x7F) != 0) return std::nullopt;
  if (b[5] != 0 || b[6] != 0 || b[7] != 34) return std::nullopt;
  std::uint64_t bits = 0;
  for (int i = 18; i < 26; ++i) bits = (bits << 8) | b[i];
  auto rate = static_cast<std::uint32_t>(bits >> 44);
  auto channels = static_cast<unsigned>((bits >> 41) & 0x7) + 1;
  auto depth = static_cast<unsigned>((bits >> 36) & 0x1F) + 1;
  std::uint64_t samples = bits & ((std::uint64_t{1} << 36) - 1);
  if (rate < 8000 || rate > 192000 || channels > 2 || samples == 0) return std::nullopt;
  studio::AudioInfo info;
  info.duration = static_cast<double>(samples) / rate;
  info.sample_rate_hz = rate;
  info.channels = static_cast<std::uint8_t>(channels);
  info.bit_depth = static_cast<std::uint8_t>(depth);
  return info;
}

std::optional<std::pair<studio::AudioFormat, studio::AudioInfo>> output_audio_description(
    const studio::Asset& asset) {
  if (asset.kind != "audio") return std::nullopt;
  std::string name = asset.name;
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext == "flac") {
    auto info = read_flac_streaminfo(asset);
    if (!info) return std::nullopt;
    return std::pair{studio::AudioFormat::flac, *info};
  }
  studio::AudioFormat format;
  if (ext == "wav") format = studio::AudioFormat::wav;
  else if (ext == "mp3") format = studio::AudioFormat::mp3;
  else return std::nullopt;
  if (!asset.audio) return std::nullopt;
  return std::pair{format, *asset.audio};
}

}  // namespace tessarix::local_api
