/*
 * Keeps the studio's records as JSON texts in one SQLite table, keyed by kind and id, and rewrites
 * the paths inside them when the data folder changes place. Opening creates the folders and the
 * table, after which the three data roots can be read from their own record. The rewrite updates
 * that record and the other records holding paths in one transaction, so either all of them change
 * or none do. It works on records alone and moves no files.
 */
#include "src/lib/studio_store_ops.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <vector>

#include "src/lib/layout.h"

namespace tessarix::desktop {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Error db_error(sqlite3* db, const char* what) { return Error(what).because(sqlite3_errmsg(db)); }

Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Error("无法打开工作室数据库").because(msg ? msg : "sqlite error");
    sqlite3_free(msg);
    return e;
  }
  return ok_status();
}

// Inserts the record or, when kind and id already exist, replaces its data. The conflict clause
// relies on the table's primary key over those two columns.
Status put(sqlite3* db, const std::string& kind, const std::string& id, const std::string& data) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO records(kind,id,data) VALUES(?,?,?) "
                             "ON CONFLICT(kind,id) DO UPDATE SET data=excluded.data",
                         -1, &st, nullptr) != SQLITE_OK)
    return db_error(db, "无法写入工作室数据库");
  sqlite3_bind_text(st, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, data.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  // Finalized on success and failure alike, hence before the check. sqlite3_errmsg() still reports
  // the failed step afterwards.
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return db_error(db, "无法写入工作室数据库");
  return ok_status();
}

// `p` below `from`, moved below `to`; none when it is not below `from`.
std::optional<fs::path> moved(const fs::path& p, const fs::path& from, const fs::path& to) {
  // Skips texts that are not absolute paths, such as ids or titles, before any comparison.
  if (!p.is_absolute()) return std::nullopt;
  // Compares text only and does not touch the disk. Below "/old/models", the path "/old/models/a"
  // gives "a" and is moved, while "/old/models2" gives "../models2" and is refused, which a plain
  // prefix test would get wrong.
  auto rel = p.lexically_normal().lexically_relative(from.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  // The folder itself compares as "."; appending that would leave a stray "/." at the end.
  return rel == "." ? to : to / rel;
}

// Visits texts at any depth but not object keys. The first matching pair wins, so the order of
// moves matters.
void rewrite_strings(json& v, const std::vector<std::pair<fs::path, fs::path>>& moves) {
  if (v.is_string()) {
    fs::path p = v.get<std::string>();
    for (const auto& [from, to] : moves)
      if (auto m = moved(p, from, to)) {
        v = m->string();
        return;
      }
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) rewrite_strings(e, moves);
  }
}

}  // namespace

StudioStore::~StudioStore() { sqlite3_close(db_); }

Result<std::unique_ptr<StudioStore>> open_studio_store(const fs::path& dir) {
  std::error_code ec;
  for (const char* sub : {"db", "state/comfyui", "state/jobs", "workflows", "logs"}) {
    fs::create_directories(dir / sub, ec);
    if (ec) return Error("无法创建工作室目录").because(system_error_text(ec));
  }
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "db" / "studio.sqlite3").c_str(), &db) != SQLITE_OK) {
    Error e = db_error(db, "无法打开工作室数据库");
    // SQLite usually hands out a handle even when opening fails. It must be closed, but only after
    // the message has been read from it.
    sqlite3_close(db);
    return e;
  }
  // The store owns the handle from here on, so a failure in the next step closes it on the way
  // out.
  auto store = std::make_unique<StudioStore>(db, dir);
  TX_TRY(exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                  "CREATE TABLE IF NOT EXISTS records(kind TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL,"
                  " PRIMARY KEY(kind, id));"));
  return store;
}

// The third root, results, is the folder named "library".
Roots roots_under(const fs::path& d) { return {d / "models", d / "runtimes", d / "library"}; }

// Has three outcomes: no record gives an empty optional, a valid one gives the roots, and anything
// else is an error, so damaged data is not taken for a first start.
Result<std::optional<Roots>> load_roots(StudioStore& store) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(store.db(), "SELECT data FROM records WHERE kind='config' AND id='roots'", -1, &st,
                         nullptr) != SQLITE_OK)
    return db_error(store.db(), "无法读取工作室数据根目录");
  int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) {
    sqlite3_finalize(st);
    return std::optional<Roots>();
  }
  if (rc != SQLITE_ROW) {
    sqlite3_finalize(st);
    return db_error(store.db(), "无法读取工作室数据根目录");
  }
  // Copied before the statement is finalized, as the column's memory ends with it.
  std::string data = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  json v = json::parse(data, nullptr, false);
  auto str = [](const json& x) { return x.is_string(); };
  if (v.is_object() && v.contains("models") && v.contains("runtimes") && v.contains("results") && str(v["models"]) &&
      str(v["runtimes"]) && str(v["results"]))
    return std::optional<Roots>(Roots{v["models"].get<std::string>(), v["runtimes"].get<std::string>(),
                                      v["results"].get<std::string>()});
  // The roots may also be a plain array in the order models, runtimes, results. Rewriting saves
  // them in the object form.
  if (v.is_array() && v.size() == 3 && str(v[0]) && str(v[1]) && str(v[2]))
    return std::optional<Roots>(
        Roots{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()});
  return Error("无法读取工作室数据根目录").because("roots record is not valid");
}

Status rewrite_record_paths(StudioStore& store, const fs::path& old_dir, const fs::path& new_dir,
                            const Roots& current) {
  sqlite3* db = store.db();
  Roots old_defaults = roots_under(old_dir), new_defaults = roots_under(new_dir);
  Roots next = current;
  std::vector<std::pair<fs::path, fs::path>> moves;
  fs::path Roots::*members[] = {&Roots::models, &Roots::runtimes, &Roots::results};
  for (auto m : members) {
    // Only a root still at its old default follows the move. Going from /a to /b, models at
    // /a/models becomes /b/models, while results at /x/out stays there.
    if (same_directory(current.*m, old_defaults.*m)) {
      moves.emplace_back(current.*m, new_defaults.*m);
      next.*m = new_defaults.*m;
    }
  }
  // Must come last: it also matches everything below the default roots, and the first match wins.
  moves.emplace_back(old_dir, new_dir);
  // Takes the write lock at once, so no other connection can change the records between the
  // reading and the writing below.
  TX_TRY(exec(db, "BEGIN IMMEDIATE"));
  // A lambda, so that an early return from any step inside still reaches the rollback.
  auto body = [&]() -> Status {
    json roots = {{"models", next.models.string()}, {"runtimes", next.runtimes.string()},
                  {"results", next.results.string()}};
    TX_TRY(put(db, "config", "roots", roots.dump()));
    // Holds just the old default models folder; an earlier list is replaced, not extended.
    TX_TRY(put(db, "config", "previous-model-roots", json::array({old_defaults.models.string()}).dump()));
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT kind,id,data FROM records WHERE kind IN ('job','runtime-comfy','runtime-llama',"
                           "'runtime-tela','runtime-active','workflow-source','workflow-install-inputs')",
                           -1, &st, nullptr) != SQLITE_OK)
      return db_error(db, "无法改写工作室记录路径");
    // All rows are read and the statement is finalized before the first write, so the query does
    // not run over a table that is being changed.
    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    while (sqlite3_step(st) == SQLITE_ROW)
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
    sqlite3_finalize(st);
    for (auto& [kind, id, data] : rows) {
      json v = json::parse(data, nullptr, false);
      // Data that is not JSON stays untouched and does not fail the move. Other rows are written
      // back even when no path in them changed.
      if (v.is_discarded()) continue;
      rewrite_strings(v, moves);
      TX_TRY(put(db, kind, id, v.dump()));
    }
    return ok_status();
  };
  Status s = body();
  if (!s.ok()) {
    (void)exec(db, "ROLLBACK");
    return s;
  }
  return exec(db, "COMMIT");
}

}  // namespace tessarix::desktop
