/*
 * Builds the issues and HTTP errors of the media API, stores and loads job tickets, and describes
 * finished audio assets. One codec writes an issue both in error bodies and inside tickets, so a
 * change to its record alters both. The audio part takes its facts from the file header for FLAC
 * and from the asset's recorded audio information for WAV and MP3.
 */
#include "src/local_api/media/issue.h"

#include <fstream>
#include <mutex>

#include "core/json/reader.h"
#include "core/util/uuid.h"

namespace tessarix::local_api {

Issue invalid_parameter(std::string field, std::string message) {
  // The braces fill Issue by position (code, message, retryable, field), here and in the builders
  // below, so reordering its members would change what they mean.
  return Issue{"INVALID_PARAMETER", std::move(message), false, std::move(field)};
}

Issue job_issue(std::string code, std::string message, bool retryable, std::optional<std::string> field) {
  return Issue{std::move(code), std::move(message), retryable, std::move(field)};
}

MediaApiError rejected(Issue issue) { return {422, std::move(issue)}; }
MediaApiError not_found() { return {404, Issue{"NOT_FOUND", kTextNotFound, false, std::nullopt}}; }
MediaApiError internal_error() { return {500, Issue{"INTERNAL_ERROR", kTextInternal, false, std::nullopt}}; }

namespace {

// Built once on first use and then shared. The codec takes this function's address as a template
// argument, so the record is reached through a function and not a plain object.
const json::Record<Issue>& issue_record() {
  static const auto r = json::Record<Issue>("Issue")
                            .required("code", &Issue::code)
                            .required("message", &Issue::message)
                            .required("retryable", &Issue::retryable)
                            .optional("field", &Issue::field)
                            .omit_when_default()
                            .keyed_only();
  return r;
}
using IssueCodec = json::RecordCodec<Issue, &issue_record>;

// A stored ticket without an issue keeps the key, as null.
const json::Record<Ticket>& ticket_record() {
  static const auto r = json::Record<Ticket>("Ticket")
                            .required("request_digest", &Ticket::request_digest)
                            .defaulted("model", &Ticket::model)
                            .defaulted("version", &Ticket::version)
                            .required("process", &Ticket::process)
                            .optional("error", &Ticket::error, IssueCodec{})
                            .keyed_only();
  return r;
}
using TicketCodec = json::RecordCodec<Ticket, &ticket_record>;

}  // namespace

json::Value issue_value(const Issue& issue) {
  // Texts and a flag: writing them cannot fail.
  auto v = json::to_value(issue, IssueCodec{});
  return v.ok() ? std::move(v).value() : json::Value::object();
}

std::string error_body(const Issue& issue) {
  json::Value v = json::Value::object();
  v["error"] = issue_value(issue);
  return json::write(v);
}

// Also serves as the parser that load_ticket hands to the store, so stored tickets get the same
// strict reading.
Result<Ticket> read_ticket(std::string_view text) {
  // The whole document first: a key given twice, known or not, refuses it.
  TX_ASSIGN_OR_RETURN(json::Value v, json::parse(text));
  return json::read_json<Ticket>(v, TicketCodec{});
}

std::string write_ticket(const Ticket& t) { return json::write_text(t, TicketCodec{}); }

// Separates three outcomes: a failed result when the store or the text cannot be read, an empty
// optional when there is no such ticket, and the ticket itself.
Result<std::optional<Ticket>> load_ticket(studio::StudioStore& store, std::string_view id) {
  return studio::get_record<Ticket>(store, kTicketKind, id, read_ticket);
}

// Made at the first call and then unchanged until the process ends, so equal ids mean the same run
// and a restart gives a different one.
const std::string& process_instance_id() {
  static const std::string id = util::uuid_v4();
  return id;
}

std::optional<studio::AudioInfo> read_flac_streaminfo(const studio::Asset& asset) {
  // The header read below takes 42 bytes: 4 for the marker, 4 for the block header and 34 for
  // STREAMINFO. Requiring 43 means something must follow the header.
  if (asset.bytes < 43) return std::nullopt;
  std::ifstream in(asset.path, std::ios::binary);
  unsigned char b[42];
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return std::nullopt;
  if (b[0] != 'f' || b[1] != 'L' || b[2] != 'a' || b[3] != 'C') return std::nullopt;
  // The top bit only marks the last metadata block and is masked off; the remaining type must be
  // 0, STREAMINFO, which FLAC requires to come first.
  if ((b[4] & 0x7F) != 0) return std::nullopt;
  if (b[5] != 0 || b[6] != 0 || b[7] != 34) return std::nullopt;
  // STREAMINFO starts at byte 8, and its first 10 bytes hold block and frame sizes. The 8 bytes
  // from 18 on pack, from the top, 20 bits of sample rate, 3 of channels minus one, 5 of bit depth
  // minus one and 36 of sample count.
  std::uint64_t bits = 0;
  for (int i = 18; i < 26; ++i) bits = (bits << 8) | b[i];
  auto rate = static_cast<std::uint32_t>(bits >> 44);
  auto channels = static_cast<unsigned>((bits >> 41) & 0x7) + 1;
  auto depth = static_cast<unsigned>((bits >> 36) & 0x1F) + 1;
  std::uint64_t samples = bits & ((std::uint64_t{1} << 36) - 1);
  // A sample count of 0 means unknown in FLAC, so no duration could be derived. The rate bound
  // also rules out dividing by zero below.
  if (rate < 8000 || rate > 192000 || channels > 2 || samples == 0) return std::nullopt;
  studio::AudioInfo info;
  // The cast comes before the division to keep fractions: 72000 samples at 48000 Hz give 1.5
  // seconds, not 1.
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
  // Both separators are cut so that a dot in a folder name is not taken for the extension. A name
  // such as ".flac" has its only dot at 0 and counts as having no extension.
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  // The comparison is case-sensitive, so "FLAC" is not recognised. FLAC ignores asset.audio and
  // gives nothing when its header is unreadable; it does not fall back to the recorded
  // information.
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
