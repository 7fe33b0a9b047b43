/*
 * Keeps the desktop's runtime log as a JSON list and merges it with a second log file for display.
 * Appending reads the file, drops entries that are no longer valid, adds the new one at the end,
 * trims the oldest and rewrites the whole file under a mutex. Collecting reads both files, keeps
 * this installation's valid entries, removes repeated ids and returns the newest first. Both paths
 * share one codec and one validity test, but appending swallows its failures while collecting
 * reports them.
 */
#include "src/agent/runtime_log.h"

#include <algorithm>
#include <set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/fs/atomic_write.h"
#include "core/json/record.h"
#include "core/json/writer.h"
#include "core/util/time.h"
#include "core/util/uuid.h"
#include "src/agent/worker_files.h"
#include "src/wire/connection.h"
#include "platform/secret/secret.h"
#include "src/wire/id.h"

namespace tessarix::desktop_agent {

namespace {

// Describes an entry for both reading and writing. An absent installation_id reads as empty, and
// an empty one is left out when written. The static is built on first use and then shared.
const json::Record<LocalLogEntry>& entry_record() {
  using E = LocalLogEntry;
  static const auto r = json::Record<E>("LocalLogEntry")
                            .required("id", &E::id)
                            .required("occurred_at", &E::occurred_at)
                            .required("level", &E::level)
                            .required("event", &E::event)
                            .required("message", &E::message)
                            .optional("task_id", &E::task_id)
                            .omit_when_default()
                            .defaulted("installation_id", &E::installation_id)
                            .omit_when_default()
                            .keyed_only();
  return r;
}
using EntriesCodec = json::SequenceOf<json::RecordCodec<LocalLogEntry, &entry_record>>;

// A missing or null list is an empty log.
struct LogFile {
  std::optional<std::vector<LocalLogEntry>> entries;
};
const json::Record<LogFile>& log_file_record() {
  static const auto r =
      json::Record<LogFile>("LogFile").optional("entries", &LogFile::entries, EntriesCodec{}).keyed_only();
  return r;
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts four spellings of a UUID: 45 characters with a urn prefix (9 + 36), 38 in braces (1 + 36
// + 1), 32 bare hex digits, or the 36 that util::is_uuid_text() checks. The prefix must be wholly
// lower or wholly upper case.
bool any_uuid_form(std::string_view s) {
  if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) s = s.substr(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), hex);
  return util::is_uuid_text(s);
}

// Control characters are U+0000-U+001F and U+007F-U+009F.
bool message_ok(std::string_view m) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    auto b = static_cast<unsigned char>(m[i]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so skipping them makes count the
    // number of characters: "暂停" is six bytes but counts as two.
    if ((b >> 6) == 2) continue;
    ++count;
    if (b < 0x20 || b == 0x7f) return false;
    // U+0080 to U+009F are encoded as C2 followed by 80 to 9F. C2 85 is refused, while C2 A0, a
    // no-break space, passes.
    if (b == 0xc2 && i + 1 < m.size()) {
      auto n = static_cast<unsigned char>(m[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
  }
  return count <= 500;
}

std::string serialize(const std::vector<LocalLogEntry>& entries) {
  json::Writer w;
  w.begin_object();
  w.key("entries");
  EntriesCodec{}.write(w, entries);
  w.end_object();
  return w.take();
}

}  // namespace

// Keeps two empty cases apart: a missing file gives no list, a file without entries gives an empty
// list. Text that does not parse is an error.
Result<std::optional<std::vector<LocalLogEntry>>> read_runtime_logs(const std::filesystem::path& path) {
  TX_ASSIGN_OR_RETURN(auto bytes, wire::read_small_file(path));
  using Out = std::optional<std::vector<LocalLogEntry>>;
  if (!bytes) return Out();
  auto file = json::read_text<LogFile>(*bytes, json::RecordCodec<LogFile, &log_file_record>{});
  // Wiped before the result is looked at, so the raw text is cleared on a parse failure too.
  platform::secure_wipe(*bytes);
  if (!file.ok()) return Error(std::string(wire::kStateInvalid)).because(std::move(file).error());
  return Out(file->entries ? std::move(*file->entries) : std::vector<LocalLogEntry>());
}

// Both ends of the time window are included: with now at 1000000, entries from 395200 to 1000300
// pass. The 300 seconds ahead tolerate a clock that was slightly fast when the entry was written.
bool log_entry_is_valid(const LocalLogEntry& e, std::int64_t now) {
  if (e.occurred_at < now - 604800 || e.occurred_at > now + 300) return false;
  if (!any_uuid_form(e.id)) return false;
  if (e.level != "info" && e.level != "warn" && e.level != "error") return false;
  return message_ok(e.message);
}

// The sort is stable, so entries of the same second keep the order they came in.
void sort_log_entries(std::vector<LocalLogEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LocalLogEntry& a, const LocalLogEntry& b) { return a.occurred_at > b.occurred_at; });
}

Result<std::string> read_installation_id(const std::filesystem::path& dir) {
  TX_ASSIGN_OR_RETURN(auto state, read_state_json(dir / "state.json"));
  return state ? state->installation_id : std::string();
}

// If state.json cannot be read the entry is dropped, since its installation would be unknown. A
// missing state.json still logs, with an empty id.
void RuntimeLog::append(std::string_view level, std::string_view event, std::string_view message) {
  auto installation = read_installation_id(dir_);
  if (!installation.ok()) return;
  // Covers the read, the change and the write together; otherwise two threads could read the same
  // list and one entry would be lost.
  std::lock_guard lock(mu_);
  auto read = read_runtime_logs(dir_ / "desktop-runtime-logs.json");
  std::vector<LocalLogEntry> entries;
  // A log that cannot be read is treated as empty, and the write below then replaces it.
  if (read.ok() && *read) entries = std::move(**read);
  std::int64_t now = util::unix_seconds(clock_.now());
  std::erase_if(entries, [&](const LocalLogEntry& e) { return !log_entry_is_valid(e, now); });
  entries.push_back({util::uuid_v4(), now, std::string(level), std::string(event), std::string(message),
                     std::nullopt, *installation});
  // New entries go to the end, so the excess is cut from the front: with 101 entries the first one
  // goes.
  if (entries.size() > 100) entries.erase(entries.begin(), entries.end() - 100);
  std::string bytes = serialize(entries);
  (void)fs::write_file_atomic(dir_ / "desktop-runtime-logs.json", bytes);
  platform::secure_wipe(bytes);
}

Result<std::vector<LocalLogEntry>> collect_runtime_logs(const std::filesystem::path& dir, std::int64_t now) {
  TX_ASSIGN_OR_RETURN(auto installation, read_installation_id(dir));
  std::vector<LocalLogEntry> all;
  for (const char* name : {"desktop-runtime-logs.json", "runtime-logs.json"}) {
    auto read = read_runtime_logs(dir / name);
    if (!read.ok()) return Error("暂时无法读取本机运行日志。").because(read.error());
    if (*read) all.insert(all.end(), (*read)->begin(), (*read)->end());
  }
  // Puts later entries first. Within one second the stable sort then shows the newest first, and
  // of an id found in both files the copy from runtime-logs.json is kept.
  std::reverse(all.begin(), all.end());
  std::vector<LocalLogEntry> kept;
  std::set<std::string> seen;
  for (auto& e : all) {
    // An entry without an id was written while this directory had no
    // registered installation yet (the binding request among them): it belongs
    // to the installation that registration then made.
    bool ours = e.installation_id.empty() || e.installation_id == installation;
    if (!ours || !log_entry_is_valid(e, now)) continue;
    // Checked after validity, so a refused entry does not use up its id and hide a valid copy.
    if (!seen.insert(e.id).second) continue;
    kept.push_back(std::move(e));
  }
  sort_log_entries(kept);
  // Cut after sorting, so the entries dropped are the oldest.
  if (kept.size() > 300) kept.resize(300);
  return kept;
}

json::OrderedValue to_json(const LocalLogEntry& e) {
  json::OrderedValue o = json::OrderedValue::object();
  o["id"] = e.id;
  o["occurred_at"] = e.occurred_at;
  o["level"] = e.level;
  o["event"] = e.event;
  o["message"] = e.message;
  if (e.task_id) o["task_id"] = *e.task_id;
  return o;
}

std::string lower_text(std::string_view s) {
  std::string out;
  // The root locale keeps the result the same on every machine; under a Turkish locale "I" would
  // become a dotless i.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Only the entry's fields are lower-cased here, so a keyword with capitals would miss. An empty
// keyword matches any entry.
bool log_entry_matches_keyword(std::string_view keyword, const LocalLogEntry& e) {
  for (const std::string* field : {&e.event, &e.message, &e.level}) {
    if (lower_text(*field).find(keyword) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tessarix::desktop_agent
