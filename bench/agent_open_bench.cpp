// `open` of an assistant session with 10,000 events, through the real
// command and written as the window receives it, against plain SQLite
// stepping the same rows in the same run. Prints the medians and their
// ratio (the target is 2x or less).
//
//   agent_open_bench [scratch folder] [events]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/json/value.h"
#include "src/studio_agent/command.h"
#include "src/studio_agent/events.h"

using namespace tessarix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes a copy because sorting reorders it. With the 15 rounds used here it picks index 7, the
// true middle; the list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A conversation as the turn loop writes it: messages, replies with tool
// calls and usage, tool results, steps.
json::Value event_of(int i) {
  // Five events make one turn of the loop, so 10,000 events hold 2,000 of each type.
  switch (i % 5) {
    case 0: return {{"type", "user"}, {"text", "请检查本机 ComfyUI 的状态并告诉我为什么接不到单，第 " + std::to_string(i) + " 次"}};
    case 1:
      return {{"type", "step"}, {"number", i}, {"model", "Qwen3.8-Omni-Flash"}, {"tool_scope", {"engine_status", "device_status"}}};
    case 2:
      return {{"type", "assistant"},
              {"text", "我先查看引擎状态。"},
              {"reasoning", nullptr},
              {"calls", {{{"id", "call_" + std::to_string(i)}, {"name", "engine_status"}, {"arguments", "{}"}}}},
              {"finish_reason", "tool_calls"},
              {"model_usage", {{"input_tokens", 1200}, {"output_tokens", 40}, {"timed_tokens", 40}, {"generation_ms", 812.5}}}};
    case 3:
      return {{"type", "tool_result"},
              {"call_id", "call_" + std::to_string(i - 1)},
              {"name", "engine_status"},
              {"result", {{"ok", true}, {"value", {{"comfy", "running"}, {"port", 8188}, {"queue", 0}}}}}};
    default: return {{"type", "step_end"}, {"number", i}};
  }
}

}  // namespace

// Fills one session in a fresh store, then times both ways of reading it. Exits with 0 when the
// ratio meets the target, 3 when it is above it, and 1 when setup or a round fails, so a script
// can tell a slow run from a broken one.
int main(int argc, char** argv) {
  fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tessarix-agent-open-bench";
  const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (!studio::bench::fresh_scratch_folder(scratch)) return 1;
  auto store = studio::StudioStore::open(scratch / "studio");
  if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().chain().c_str()), 1;
  studio::Studio studio(std::move(*store), std::make_shared<studio::bench::NoServices>());
  auto& st = studio.store();

  studio_agent::StudioAgent agent;
  studio_agent::AgentDesk desk;
  desk.open_studio = [&]() -> Result<std::shared_ptr<studio::Studio>> {
    // The studio lives on main's stack, so the shared pointer gets a deleter that does nothing; a
    // normal one would delete an object that was never allocated with new.
    return std::shared_ptr<studio::Studio>(&studio, [](studio::Studio*) {});
  };
  desk.provider = {studio_agent::default_builtin_cloud_base(), scratch / "worker"};
  auto created = studio_agent::studio_agent_dispatch(agent, desk, "new", json::Value::object());
  if (!created.ok()) return std::fprintf(stderr, "%s\n", created.error().chain().c_str()), 1;
  const std::string session = (*created)["id"];
  auto t0 = Clock::now();
  // One transaction for all the rows, so filling the store doesn't pay for a commit per event, and
  // a failed write ends the run.
  if (!st.transaction([&](studio::Connection& conn) -> Status {
         for (int i = 0; i < count; ++i) {
           json::Value e = event_of(i);
           // Ids differ by index, so each upsert adds a row instead of replacing one; the row
           // count checked in each round depends on that.
           e["id"] = "evt-" + std::to_string(i);
           e["time"] = 1'700'000'000'000 + i;
           TX_TRY(conn.upsert(studio_agent::event_kind(session), e["id"].get<std::string>(), json::write(e)));
         }
         // The turn ends, so `open` has nothing to close.
         return conn.upsert(studio_agent::event_kind(session), "end", R"({"id":"end","time":1,"type":"turn_end"})");
       }).ok())
    return 1;
  // The closing turn_end event is the extra one: 10,000 requested events are stored as 10,001.
  std::printf("stored %d events in %.1f ms\n", count + 1, ms_since(t0));

  sqlite3* db = nullptr;
  // A second, read-only connection to the store's own file, so the baseline reads the same rows
  // without going through the studio's code.
  if (sqlite3_open_v2((scratch / "studio/db/studio.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return std::fprintf(stderr, "cannot open the database\n"), 1;
  const std::string kind = studio_agent::event_kind(session);
  // The baseline copies each row's text into a string, so it pays for fetching the data and not
  // just for stepping. The statement is prepared anew each time, which keeps that cost in the
  // figure too.
  auto plain_select = [&] {
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM records WHERE kind=?1 ORDER BY rowid DESC", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), sqlite3_column_bytes(stmt, 0));
    sqlite3_finalize(stmt);
    return rows.size();
  };
  std::size_t reply_bytes = 0;
  // Writing the reply as JSON belongs to the measured work, since the window gets text and not a
  // value tree. The size is kept for the printout, and an empty reply fails the round.
  auto open_action = [&]() -> bool {
    auto r = studio_agent::studio_agent_dispatch(agent, desk, "open", json::Value{{"session", session}});
    if (!r.ok()) return std::fprintf(stderr, "%s\n", r.error().chain().c_str()), false;
    // What the window receives: the reply as JSON text.
    reply_bytes = json::write(*r).size();
    return reply_bytes > 0;
  };

  std::vector<double> sqlite_ms, open_ms;
  // The two reads alternate within each round, so a change in the machine's load affects both sets
  // of figures rather than just one.
  for (int round = 0; round < 15; ++round) {
    auto a = Clock::now();
    std::size_t rows = plain_select();
    sqlite_ms.push_back(ms_since(a));
    auto b = Clock::now();
    // A baseline that saw too few or too many rows would make the ratio meaningless, so the run
    // stops there instead of printing it.
    if (!open_action() || rows != static_cast<std::size_t>(count + 1)) return 1;
    open_ms.push_back(ms_since(b));
  }
  sqlite3_close(db);
  double s = median(sqlite_ms), o = median(open_ms);
  std::printf("sqlite3 select of %d rows: %.2f ms (median of 15)\n", count + 1, s);
  std::printf("studio_agent open, reply written (%zu bytes): %.2f ms (median of 15)\n", reply_bytes, o);
  std::printf("ratio: %.2fx (target <= 2x)\n", o / s);
  // For example, 5 ms against 8 ms gives 1.6 and exit code 0, while 5 ms against 12 ms gives 2.4
  // and exit code 3.
  return o / s <= 2.0 ? 0 : 3;
}
