/*
 * Turns a command's reply into text that stays the same from run to run, then compares it with a
 * committed JSON file or, when recording, writes that file. route_call gets the raw reply from the
 * router; record_reply checks whether it is a refusal, has the Normaliser replace what varies and
 * passes the result through check_reply to check_contract_file. The Normaliser numbers ports and
 * ids by first appearance and remembers them between calls, so the replies of one state must share
 * one Normaliser and come in a fixed order.
 */
#include "tests/contract/recorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "src/shell/router.h"
#include "src/wire/platform.h"
#include "tests/desktop_doubles/studio_desktop_fixture.h"

namespace tessarix::contract {
namespace fs = std::filesystem;

namespace {

// The time word has to be a whole last part of the key, so "created_at" and "createdAt" match
// while "format" does not, although it ends in "at".
bool time_key(const std::string& k) {
  static const std::regex re(
      R"((^|_)(at|time|times|created|updated|started|finished|expires|timestamp|timestamp_ms|mtime|modified|revision)(_ms|_secs)?$|^(created|updated|started|finished)[A-Z_]|[a-z]At$|Time$)");
  return std::regex_search(k, re);
}

bool machine_key(const std::string& k) {
  static const std::set<std::string> keys{"pid",  "process_id", "env_path", "sys_path", "python_version",
                                          "listening", "free_disk", "ram", "cpu", "arch"};
  return keys.count(k) > 0;
}

// The first group matches at the start of a key whatever follows, the second at its end, so
// "elapsed_total" and "total_elapsed_ms" both count.
bool duration_key(const std::string& k) {
  static const std::regex re(R"(^(elapsed|duration|took|log_bytes|uptime)|(elapsed|duration|log_bytes|inference_time|generation_ms)(_ms|_sec|_secs)?$)");
  return std::regex_search(k, re);
}

// Replaces every match of `re` in `s` with `f(match)`.
template <class F>
std::string replace_all(const std::string& s, const std::regex& re, F f) {
  // Positions refer to the untouched input and what `f` returns is not searched again, so a
  // replacement may itself look like a match.
  std::string out;
  auto begin = std::sregex_iterator(s.begin(), s.end(), re);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out.append(s, last, it->position() - last);
    out += f(*it);
    last = it->position() + it->length();
  }
  out.append(s, last, std::string::npos);
  return out;
}

// Pads with zeros on the left: counter(7, 12) gives "000000000007". A number wider than `width` is
// kept whole rather than cut.
std::string counter(std::size_t n, std::size_t width) {
  std::string digits = std::to_string(n);
  return digits.size() >= width ? digits : std::string(width - digits.size(), '0') + digits;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// The lines that differ between the two texts, in the form of a unified
// difference without context (the common prefix and suffix cut off).
std::string difference(const std::string& want, const std::string& got) {
  auto a = lines_of(want), b = lines_of(got);
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  std::string out = "@@ line " + std::to_string(head + 1) + " @@\n";
  for (std::size_t i = head; i < a.size() - tail; ++i) out += "- " + a[i] + "\n";
  for (std::size_t i = head; i < b.size() - tail; ++i) out += "+ " + b[i] + "\n";
  return out;
}

}  // namespace

std::string Normaliser::text(std::string s) {
  // An empty root would be found at every position. The folder goes first because its name could
  // hold a run of figures that the id step below would change, and root_ would then no longer
  // match.
  if (!root_.empty()) {
    for (std::size_t at = s.find(root_); at != std::string::npos; at = s.find(root_, at + 5))
      s.replace(at, root_.size(), "/data");
  }
  static const std::regex port(R"((127\.0\.0\.1|localhost|\[::1\]):(\d{5}))");
  s = replace_all(s, port, [&](const std::smatch& m) {
    std::string p = m[2].str();
    if (std::stoi(p) < 32768) return m.str();
    // The size already counts the new entry, so the first port gets 40001 + 1 - 1 = 40001. Text
    // must pass through here once: a 40001 fed in again would count as a new port.
    auto [it, fresh] = ports_.emplace(p, "");
    if (fresh) it->second = std::to_string(40001 + ports_.size() - 1);
    return m[1].str() + ":" + it->second;
  });
  static const std::regex when(R"(\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?)");
  s = replace_all(s, when, [](const std::smatch& m) {
    // The separator at index 10, "T" or a space, and the length of the fraction are kept: ".123"
    // becomes ".000". A zone after the time is outside the match and stays.
    std::string fraction = m[1].str();
    if (!fraction.empty()) fraction = "." + std::string(fraction.size() - 1, '0');
    return "2026-01-01" + std::string(1, m.str()[10]) + "00:00:00" + fraction;
  });
  static const std::regex masked("••••[0-9A-Za-z]{4}");
  s = std::regex_replace(s, masked, "••••0000");
  static const std::regex millis(R"(\b(1[5-9]|2[0-4])\d{11}\b)");
  s = std::regex_replace(s, millis, "1767225600000");
  static const std::regex id(
      R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|[0-9a-fA-F]{12,})");
  s = replace_all(s, id, [&](const std::smatch& m) {
    std::string v = m.str();
    // A run of decimal figures alone is a number, not a generated id.
    if (v.find_first_not_of("0123456789") == std::string::npos && v.size() < 16) return v;
    // UUIDs and plain runs share one count: a UUID seen first ends in 000000000001, and a
    // 12-figure run after it becomes 000000000002. The key is the exact text, so the same id in
    // upper and lower case gets two numbers.
    auto [it, fresh] = ids_.emplace(v, "");
    if (fresh) {
      std::string n = counter(ids_.size(), v.size());
      if (v.size() == 36 && v[8] == '-')
        n = "00000000-0000-0000-0000-" + counter(ids_.size(), 12);
      it->second = n;
    }
    return it->second;
  });
  return s;
}

// `key` is the name the value stands under, and it decides which rules apply to numbers and
// machine details. An object under a machine key is still walked member by member.
ojson Normaliser::apply(const ojson& v, const std::string& key) {
  if (machine_key(key) && !v.is_object()) return v.is_string() ? ojson("<machine>") : v.is_array() ? ojson::array() : ojson(0);
  if (v.is_object()) {
    ojson out = ojson::object();
    // The rules see the key as it came, while the output holds its normalised form. The right side
    // of the assignment is evaluated first, so new ids inside a value are numbered before one in
    // its key.
    for (auto it = v.begin(); it != v.end(); ++it) out[text(it.key())] = apply(it.value(), it.key());
    return out;
  }
  if (v.is_array()) {
    ojson out = ojson::array();
    // Elements inherit the array's key, so a list of numbers under a time key is treated like a
    // single one.
    for (const auto& e : v) out.push_back(apply(e, key));
    return out;
  }
  if (v.is_string()) {
    // A port alone, as a program's argument.
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() == 5 && s.find_first_not_of("0123456789") == std::string::npos && std::stoi(s) >= 32768)
      return text("127.0.0.1:" + s).substr(10);
    return text(s);
  }
  if (v.is_number() && !key.empty()) {
    double d = v.get<double>();
    // A value outside both epoch ranges falls through to the duration rule. "inference_time"
    // matches both patterns, so 12.5 under it passes here and becomes 0.0 below. Floats stay
    // floats, since 0 and 0.0 are written differently.
    if (time_key(key)) {
      if (d >= 1.5e12 && d < 2.5e12) return v.is_number_float() ? ojson(1767225600000.0) : ojson(1767225600000);
      if (d >= 1.5e9 && d < 2.5e9) return v.is_number_float() ? ojson(1767225600.0) : ojson(1767225600);
    }
    if (duration_key(key)) return v.is_number_float() ? ojson(0.0) : ojson(0);
  }
  return v;
}

std::shared_ptr<const http::Client> local_client_without_usual_comfy() {
  http::ClientOptions local;
  local.total_timeout = local.connect_timeout = std::chrono::seconds(2);
  local.max_body_bytes = wire::kMaxReplyBytes;
  local.connect_to = {"127.0.0.1:8188:127.0.0.1:1"};
  return std::make_shared<const http::Client>(local);
}

std::string contract_dir() { return TX_CONTRACT_DIR; }

bool recording() {
  const char* v = std::getenv("TESSARIX_RECORD");
  return v && std::string(v) == "1";
}

namespace {
// Different names can fold into one folder: "job:done" and "job/done" both give "job_done". The
// cast is needed because isalnum is undefined for negative char values.
std::string safe(const std::string& name) {
  std::string out;
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  return out;
}
}  // namespace

std::string reply_folder(const std::string& command, const std::string& action) {
  return action.empty() ? command : command + "." + action;
}
std::string event_folder(const std::string& event) { return "event." + safe(event); }

// One set for the whole process, created on first use and filled by check_contract_file; it has no
// lock.
std::set<std::string>& checked_files() {
  static std::set<std::string> files;
  return files;
}

void check_reply(const std::string& folder, const std::string& state, const ojson& value) {
  check_contract_file("replies/" + folder + "/" + state + ".json", value);
}

// A wrong outcome is reported without stopping, so the file is still checked. The caller gets the
// reply before normalising, with the real ids it needs for further calls.
ojson record_reply(Normaliser& norm, const std::string& folder, const std::string& state, const ojson& reply,
                   bool refusal_expected) {
  EXPECT_EQ(is_refusal(reply), refusal_expected) << folder << "/" << state << ": " << reply.dump();
  check_reply(folder, state, norm.apply(reply));
  return reply;
}

void check_contract_file(const std::string& relative, const ojson& value) {
  fs::path file = fs::path(contract_dir()) / relative;
  // Entered before any comparison, so a file that is missing or differs still counts as checked.
  // The normal form gives one path one spelling.
  checked_files().insert(file.lexically_normal().string());
  // Invalid UTF-8 is written as the replacement character; the default handler would throw.
  std::string text = value.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
  if (recording()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    ASSERT_FALSE(ec) << file << ": " << ec.message();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return;
  }
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    ADD_FAILURE() << file << " is not recorded; record with TESSARIX_RECORD=1 ctest -R contract_replies";
    return;
  }
  std::string want = read_text(file);
  if (want != text)
    ADD_FAILURE() << relative << " differs from the back end's reply "
                  << "(TESSARIX_RECORD=1 ctest -R contract_replies records it):\n"
                  << difference(want, text);
}

// Branch order matters: a key is tested by name before its value is walked, so "ram_bytes": null
// still becomes the fixed count. An "accelerators" that is not an array goes to the last branch.
ojson machine_report(const ojson& value) {
  if (value.is_object()) {
    ojson out = ojson::object();
    for (const auto& [k, v] : value.items()) {
      auto ends = [&](std::string_view tail) { return k.size() >= tail.size() && k.ends_with(tail); };
      if (k == "schema_version") out[k] = v;
      // Cards the test's nvidia-smi stand-in reports are its own; the
      // machine's other adapters are its own details.
      else if (k == "accelerators" && v.is_array()) {
        out[k] = ojson::array();
        for (const auto& a : v)
          if (a.is_object() && a.value("source", "") == "nvidia-smi") out[k].push_back(a);
      }
      // Counts keep their type, whatever this machine knows of them.
      else if (ends("_bytes")) out[k] = 17179869184ull;
      else if (ends("_cores")) out[k] = 8;
      else out[k] = machine_report(v);
    }
    return out;
  }
  if (value.is_array()) return ojson::array();
  return "<machine>";
}

ojson refusal_reply(const std::string& text) {
  // Parsing without exceptions yields a discarded value for plain text, which is not an object. So
  // "disk full" stays a string, {"code":"busy"} is nested under "error" as an object, and JSON
  // without a code stays text.
  ojson coded = ojson::parse(text, nullptr, false);
  if (coded.is_object() && coded.contains("code")) return ojson{{"error", std::move(coded)}};
  return ojson{{"error", text}};
}

bool is_refusal(const ojson& reply) { return reply.is_object() && reply.size() == 1 && reply.contains("error"); }

ojson route_call(platform::desktop::App& app, const std::string& command, nlohmann::json args) {
  auto reply = std::make_shared<desktop::testing::Answer>();
  platform::desktop::Invoke inv{command, std::move(args), std::nullopt, "main", reply};
  // An unrouted command returns before the wait below, which has no time limit.
  if (!desktop::route_command(app, inv)) return ojson{{"error", "no such command"}};
  // The answer may come from another thread, so `resolved` and `value` are read after this wait.
  reply->answered.get_future().wait();
  if (!reply->resolved) return refusal_reply(reply->value);
  return ojson::parse(reply->value, nullptr, false);
}

}  // namespace tessarix::contract
