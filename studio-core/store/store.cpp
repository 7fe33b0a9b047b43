#include "studio-core/store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <utility>

#include <system_error>

#include "core/errors/system_error.h"
#include "studio-core/files/file_io.h"
#include "studio-core/store/path_rewrite.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {
namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;\n"
    "            CREATE TABLE IF NOT EXISTS records (kind TEXT NOT NULL, id TEXT NOT NULL, "
    "data TEXT NOT NULL, PRIMARY KEY(kind,id));";

// A job's status as the job-status index keeps it; a row that is not JSON
// has none. The index is used only where a query names this same text.
#define TX_JOB_STATUS "(CASE WHEN json_valid(data) THEN json_extract(data,'$.status') END)"

// Added to stores made before it: without it every "is a job running?" look
// parsed every job. A store that cannot take it (a full disk) still opens,
// and the same looks scan the table instead. The kind leads it so that the
// planner takes it over the primary key for kind='job'.
constexpr const char* kJobStatusIndex =
    "CREATE INDEX IF NOT EXISTS records_job_status ON records(kind, " TX_JOB_STATUS ") WHERE kind='job'";

constexpr const char* kUpsert =
    "INSERT INTO records(kind,id,data) VALUES (?1,?2,?3) "
    "ON CONFLICT(kind,id) DO UPDATE SET data=excluded.data";

// The owner's words for what SQLite refused, its own message after them as
// the cause; an operating-system failure under it keeps its number as kind.
Error db_error(sqlite3* db, int rc = -1) {
  if (rc < 0) rc = sqlite3_errcode(db);
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int err = db ? sqlite3_system_errno(db) : 0;
  if ((rc & 0xff) == SQLITE_FULL || (err == ENOSPC && (rc & 0xff) == SQLITE_IOERR))
    return Error(kTextDiskFull).because(msg).with_kind(kDiskFullKind);
  const char* text = kTextStoreFailed;
  // The system's number is kept only where the failure was the system's:
  // it may be left over from an earlier call.
  bool systems = false;
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      text = kTextStoreDamaged;
      break;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      text = kTextStoreUnopenable;
      systems = true;
      break;
    case SQLITE_IOERR:
      text = kTextStoreIo;
      systems = true;
      break;
    case SQLITE_READONLY:
      text = kTextStoreReadOnly;
      systems = true;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      text = kTextStoreBusy;
      break;
    default:
      break;
  }
  Error e = Error(text).because(msg);
  if (!systems || err <= 0) return e;
  return std::move(e).because(tessarix::system_error(err)).with_kind(system_kind(err));
}

}  // namespace

// Prepared statements by their text, each reset and unbound while idle;
// one in use is not handed out again (a second one is prepared for it).
class StatementCache {
 public:
  static constexpr std::size_t kMax = 32;
  ~StatementCache() {
    for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  }
  sqlite3_stmt* take(std::string_view sql) {
    auto it = idle_.find(sql);
    if (it == idle_.end()) return nullptr;
    return std::exchange(it->second, nullptr);
  }
  // Keeps `stmt` for the next use of `sql`, or finalises it.
  void give_back(std::string_view sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    auto it = idle_.find(sql);
    if (it != idle_.end() && !it->second) {
      it->second = stmt;
    } else if (it == idle_.end() && idle_.size() < kMax) {
      idle_.emplace(std::string(sql), stmt);
    } else {
      sqlite3_finalize(stmt);
    }
  }

 private:
  std::map<std::string, sqlite3_stmt*, std::less<>> idle_;
};

namespace {

// A prepared statement that finalises itself on every way out, or goes back
// to the cache it came from.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql, StatementCache* cache = nullptr) : db_(db), sql_(sql), cache_(cache) {
    if (cache_) stmt_ = cache_->take(sql);
    rc_ = stmt_ ? SQLITE_OK
                : sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                     cache_ ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr);
  }
  ~Statement() {
    if (cache_ && stmt_) {
      cache_->give_back(sql_, stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Status bind(const std::vector<std::string>& params) {
    if (rc_ != SQLITE_OK) return db_error(db_);
    for (size_t i = 0; i < params.size(); ++i) {
      if (sqlite3_bind_text(stmt_, static_cast<int>(i + 1), params[i].data(),
                            static_cast<int>(params[i].size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return db_error(db_);
    }
    return {};
  }
  // true: a row is ready; false: done.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return db_error(db_);
  }
  std::string_view column(int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    if (!p) return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))};
  }
  int columns() { return sqlite3_column_count(stmt_); }

 private:
  sqlite3* db_;
  std::string_view sql_;
  StatementCache* cache_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

}  // namespace

Result<int> Connection::exec(std::string_view sql, const std::vector<std::string>& params) {
  Statement st(db_, sql, statements_);
  TX_TRY(st.bind(params));
  while (true) {
    TX_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
  }
  return sqlite3_changes(db_);
}

Result<std::vector<std::vector<std::string>>> Connection::query(
    std::string_view sql, const std::vector<std::string>& params) {
  Statement st(db_, sql, statements_);
  TX_TRY(st.bind(params));
  std::vector<std::vector<std::string>> rows;
  while (true) {
    TX_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    std::vector<std::string> cols;
    for (int i = 0; i < st.columns(); ++i) cols.emplace_back(st.column(i));
    rows.push_back(std::move(cols));
  }
  return rows;
}

Status Connection::each_row(std::string_view sql, const std::vector<std::string>& params,
                            const std::function<Status(std::string_view)>& row) {
  Statement st(db_, sql, statements_);
  TX_TRY(st.bind(params));
  while (true) {
    TX_ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) return {};
    TX_TRY(row(st.column(0)));
  }
}

Status Connection::exec_batch(const char* sql) {
  char* msg = nullptr;
  if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg); rc != SQLITE_OK) {
    Error e = db_error(db_, rc);
    sqlite3_free(msg);
    return e;
  }
  return {};
}

Status Connection::upsert(std::string_view kind, std::string_view id, std::string_view data) {
  TX_ASSIGN_OR_RETURN(int changed, exec(kUpsert, {std::string(kind), std::string(id), std::string(data)}));
  if (log_) log_->add(kind, id, changed);
  return {};
}

void ChangeLog::add(std::string_view kind, std::string_view id, int changes, bool removed) {
  if (changes <= 0) return;
  logged += changes;
  if (entries.size() >= kMax) {
    dropped_upto = entries[kMax / 2 - 1].after;
    entries.erase(entries.begin(), entries.begin() + kMax / 2);
  }
  entries.push_back(Entry{logged, std::string(kind), std::string(id), removed});
}

StudioStore::StudioStore(std::filesystem::path dir, sqlite3* db)
    : dir_(std::move(dir)), db_(db), statements_(std::make_unique<StatementCache>()) {}

StudioStore::~StudioStore() {
  statements_.reset();  // finalised before the close, which refuses open statements
  sqlite3_close(db_);
}

Result<std::unique_ptr<StudioStore>> StudioStore::open_plain(const std::filesystem::path& dir) {
  // Owner-only: the folders 0700, the store file 0600 (SQLite gives its
  // log files the store file's mode).
  for (const char* sub : {"db", "state/comfyui", "state/jobs", "workflows", "logs"})
    TX_TRY(create_dirs(dir / sub));
  const std::filesystem::path file = dir / "db" / "studio.sqlite3";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return errno_error(file);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = db_error(db, rc);
    sqlite3_close(db);
    return e;
  }
  Connection conn(db);
  Status st = sqlite3_busy_timeout(db, 5000) == SQLITE_OK ? conn.exec_batch(kSchema)
                                                          : Status(db_error(db));
  if (!st.ok()) {
    sqlite3_close(db);
    return std::move(st).error();
  }
  (void)conn.exec_batch(kJobStatusIndex);
  return std::unique_ptr<StudioStore>(new StudioStore(dir, db));
}

Result<std::unique_ptr<StudioStore>> StudioStore::open(const std::filesystem::path& dir) {
  TX_ASSIGN_OR_RETURN(std::unique_ptr<StudioStore> store, open_plain(dir));
  check_relocation(*store);
  // Imports killed in an earlier run left their temporary files behind.
  if (auto roots = load_roots(*store); roots.ok()) clear_interrupted_imports(roots->models);
  return store;
}

Result<std::optional<std::string>> StudioStore::get(std::string_view kind, std::string_view id) {
  std::lock_guard lock(mu_);
  Statement st(db_, "SELECT data FROM records WHERE kind=?1 AND id=?2", statements_.get());
  TX_TRY(st.bind({std::string(kind), std::string(id)}));
  TX_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(st.column(0)));
}

Status StudioStore::commit_as(Commit commit) {
  if (commit == mode_) return {};
  // The level is the connection's own and lasts until set again.
  TX_TRY(connection().exec(commit == Commit::flushed ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"));
  mode_ = commit;
  return {};
}

Status StudioStore::put(std::string_view kind, std::string_view id,
                        const std::function<Result<std::string>()>& encode, Commit commit) {
  std::lock_guard lock(mu_);
  TX_ASSIGN_OR_RETURN(std::string text, encode());
  TX_TRY(commit_as(commit));
  if (observer_) {
    TX_ASSIGN_OR_RETURN(auto rows, connection().query("PRAGMA synchronous"));
    observer_(kind, id, text, rows.empty() || rows[0].empty() ? -1 : std::atoi(rows[0][0].c_str()));
  }
  return connection().upsert(kind, id, text);
}

Status StudioStore::put_text(std::string_view kind, std::string_view id, std::string_view data) {
  std::lock_guard lock(mu_);
  TX_TRY(commit_as(Commit::flushed));
  return connection().upsert(kind, id, data);
}

Result<bool> StudioStore::insert_if_absent(std::string_view kind, std::string_view id,
                                           std::string_view data) {
  std::lock_guard lock(mu_);
  TX_TRY(commit_as(Commit::flushed));
  TX_ASSIGN_OR_RETURN(int changed,
                      connection().exec("INSERT INTO records(kind,id,data) VALUES (?1,?2,?3) "
                                           "ON CONFLICT(kind,id) DO NOTHING",
                                           {std::string(kind), std::string(id), std::string(data)}));
  log_.add(kind, id, changed);
  return changed > 0;
}

Status StudioStore::list(std::string_view kind, const std::function<Status(std::string_view)>& row) {
  std::lock_guard lock(mu_);
  return connection().each_row("SELECT data FROM records WHERE kind=?1 ORDER BY rowid DESC",
                                  {std::string(kind)}, row);
}

Status StudioStore::list_entries(
    std::string_view kind, const std::function<Status(std::string_view, std::string_view)>& row) {
  // Decoded after the lock is released, so a long listing does not hold
  // up the writers.
  std::unique_lock lock(mu_);
  TX_ASSIGN_OR_RETURN(auto rows, connection().query("SELECT id, data FROM records WHERE kind=?1 ORDER BY rowid DESC",
                                                       {std::string(kind)}));
  lock.unlock();
  for (const auto& r : rows) TX_TRY(row(r[0], r[1]));
  return {};
}

namespace {

// Hands each (id, data) row of `sql` over as it is stepped.
Status step_id_data_rows(sqlite3* db, StatementCache* cache, const char* sql, std::string_view kind,
                         const std::function<Status(std::string_view, std::string_view)>& row) {
  Statement st(db, sql, cache);
  TX_TRY(st.bind({std::string(kind)}));
  while (true) {
    TX_ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) return {};
    TX_TRY(row(st.column(0), st.column(1)));
  }
}

}  // namespace

Status StudioStore::scan_entries(
    std::string_view kind, const std::function<Status(std::string_view, std::string_view)>& row) {
  std::lock_guard lock(mu_);
  // The table walked backwards in rowid order: through the (kind, id) index
  // SQLite would first sort every row, data included (about twice as slow
  // for the job list, which makes up most of the table).
  return step_id_data_rows(db_, statements_.get(), "SELECT id, data FROM records NOT INDEXED WHERE kind=?1 ORDER BY rowid DESC", kind,
                           row);
}

Status StudioStore::step_entries_oldest_first(
    std::string_view kind, const std::function<Status(std::string_view, std::string_view)>& row) {
  std::lock_guard lock(mu_);
  return step_id_data_rows(db_, statements_.get(), "SELECT id, data FROM records WHERE kind=?1 ORDER BY rowid", kind, row);
}

Result<bool> StudioStore::any_job_in(std::initializer_list<std::string_view> statuses) {
  if (statuses.size() == 0) return false;
  std::string sql = "SELECT 1 FROM records WHERE kind='job' AND " TX_JOB_STATUS " IN (";
  std::vector<std::string> params;
  for (std::string_view s : statuses) {
    sql += params.empty() ? "?" : ",?";
    params.emplace_back(s);
  }
  sql += ") LIMIT 1";
  std::lock_guard lock(mu_);
  Statement st(db_, sql, statements_.get());
  TX_TRY(st.bind(params));
  return st.step();
}

#undef TX_JOB_STATUS

Status StudioStore::remove(std::string_view kind, std::string_view id) {
  std::lock_guard lock(mu_);
  TX_TRY(commit_as(Commit::flushed));
  TX_ASSIGN_OR_RETURN(int removed, connection().exec("DELETE FROM records WHERE kind=?1 AND id=?2",
                                                        {std::string(kind), std::string(id)}));
  log_.add(kind, id, removed, true);
  return {};
}

Result<ChangeStamp> StudioStore::change_stamp() {
  std::lock_guard lock(mu_);
  ChangeStamp stamp;
  stamp.own_changes = sqlite3_total_changes64(db_);
  stamp.logged = log_.logged;
  TX_ASSIGN_OR_RETURN(auto rows, connection().query("PRAGMA data_version"));
  if (rows.empty() || rows[0].empty()) return Error("PRAGMA data_version gave no row");
  const std::string& text = rows[0][0];
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), stamp.data_version);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size())
    return Error("PRAGMA data_version gave " + text);
  return stamp;
}

std::optional<std::vector<std::string>> StudioStore::changed_ids(std::string_view kind, const ChangeStamp& from,
                                                                 const ChangeStamp& to) {
  std::lock_guard lock(mu_);
  if (from.data_version != to.data_version) return std::nullopt;
  // Every change of this connection is counted by SQLite; the log must
  // account for each of them.
  if (to.own_changes - from.own_changes != to.logged - from.logged || to.logged < from.logged) return std::nullopt;
  std::vector<std::string> ids;
  if (to.logged == from.logged) return ids;
  auto first = std::upper_bound(log_.entries.begin(), log_.entries.end(), from.logged,
                                [](std::int64_t at, const ChangeLog::Entry& e) { return at < e.after; });
  // Changes after `from` that are no longer kept cannot be told.
  if (log_.dropped_upto > from.logged) return std::nullopt;
  for (auto it = first; it != log_.entries.end() && it->after <= to.logged; ++it)
    if (it->kind == kind) {
      if (it->removed) return std::nullopt;
      ids.push_back(it->id);
    }
  return ids;
}

Status StudioStore::transaction(const std::function<Status(Connection&)>& work) {
  std::lock_guard lock(mu_);
  TX_TRY(commit_as(Commit::flushed));
  Connection conn = connection();
  TX_TRY(conn.exec_batch("BEGIN IMMEDIATE"));
  Status st = work(conn);
  if (st.ok()) st = conn.exec_batch("COMMIT");
  if (!st.ok()) {
    // A failed COMMIT may already have ended the transaction.
    if (!sqlite3_get_autocommit(db_)) (void)conn.exec_batch("ROLLBACK");
    return st;
  }
  return {};
}

}  // namespace tessarix::studio
