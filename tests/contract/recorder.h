// Writes and checks the page's recorded replies. A reply is normalised,
// written as indented JSON and compared with the committed file; with
// TESSARIX_RECORD=1 the file is written instead.
//
// The one rule for values that change from run to run, applied to every
// string and number of a reply, per seeded state:
//   - the state's temporary folder becomes "/data";
//   - a loopback port from the ephemeral range (32768 and up) becomes
//     40001, 40002, … in the order the state first shows it;
//   - a date-time text keeps its shape with every figure set to
//     2026-01-01T00:00:00, its fraction zeros;
//   - a number in the epoch range, in seconds or milliseconds, under a key
//     that names a time or a clock-made revision (…_at, …time, created,
//     updated, started, finished, expires, timestamp…, …revision), and 13
//     figures of milliseconds in the epoch range inside a text, become
//     2026-01-01 in the same unit;
//   - a number under a key that names a measured duration or a log's size
//     (elapsed…, duration…, inference_time, generation_ms, log_bytes)
//     becomes 0;
//   - a port alone as a string (a program's argument) counts as one;
//   - what the machine itself says (process ids, PATH, Python's search
//     path and version, a server's start time, its processor, memory and
//     free disk) becomes "<machine>", an empty list or 0;
//   - the visible end of a masked generated key ("••••41eb") becomes
//     "••••0000";
//   - a UUID or a run of 12 and more hexadecimal figures becomes a counter
//     of the same length, numbered by first appearance in the state.
// Everything else is compared byte for byte.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http/client.h"

namespace tessarix::platform::desktop {
class App;
}

namespace tessarix::contract {

using ojson = nlohmann::ordered_json;

class Normaliser {
 public:
  explicit Normaliser(std::string temp_root) : root_(std::move(temp_root)) {}
  ojson apply(const ojson& value, const std::string& key = "");
  std::string text(std::string s);

 private:
  std::string root_;
  std::map<std::string, std::string> ports_, ids_;
};

// A report read off this machine (its hardware), kept in shape only: a
// count of bytes or cores becomes a fixed number, every other value but the
// schema's version "<machine>" and every list empty, since what is a number
// on one machine is null on another; the cards an nvidia-smi stand-in
// reports stay as they are.
ojson machine_report(const ojson& value);

// Sends `command` through the desktop's router as the page's bridge does
// and waits for the answer: the reply, or {"error": text} for a refusal.
ojson route_call(platform::desktop::App& app, const std::string& command, nlohmann::json args);

// A refusal as recorded: {"error": text}, or {"error": {message, code, …}}
// for one the page acts on by its code, as the page is thrown it.
ojson refusal_reply(const std::string& text);
// Whether `reply` is such a refusal: an object holding "error" alone.
bool is_refusal(const ojson& reply);

// The worker's client for this machine's ComfyUI. ComfyUI's usual port
// holds whatever runs there now (another test's ComfyUI, say), so it is
// sent to a closed port instead, as on a machine without one.
std::shared_ptr<const http::Client> local_client_without_usual_comfy();

// Where the replies live, and whether this run writes them.
std::string contract_dir();
bool recording();

// The folder name of a command, a command's action or a pushed event.
std::string reply_folder(const std::string& command, const std::string& action = "");
std::string event_folder(const std::string& event);

// Checks (or writes) `value` as `replies/<folder>/<state>.json`; a
// difference is a test failure showing both sides' changed lines.
void check_reply(const std::string& folder, const std::string& state, const ojson& value);
// Checks `reply`, normalised, as `state`'s; a refusal fails the test unless
// one is expected, and so does a success where a refusal is the point.
// Returns `reply`.
ojson record_reply(Normaliser& norm, const std::string& folder, const std::string& state, const ojson& reply,
                   bool refusal_expected = false);
// The same for any file below the contract folder.
void check_contract_file(const std::string& relative, const ojson& value);
// Every file the run checked, for the stale-file check at the end.
std::set<std::string>& checked_files();

}  // namespace tessarix::contract
