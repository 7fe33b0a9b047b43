// The studio's record store: one SQLite table `records` (kind, id, data)
// holding one JSON document per row. One connection, behind one mutex, so a
// statement or a whole transaction never interleaves with another of this
// process; other processes on the same file are held off by SQLite's busy
// timeout.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/owner_text.h"
#include "core/result.h"

struct sqlite3;

namespace tessarix::studio {

// A write the full disk refused, in the owner's words; SQLite's own text
// follows as the cause. Carries this kind.
inline constexpr const char* kTextDiskFull = "磁盘空间已满，无法保存。请清理磁盘空间后重试";
// The store's other failures, in the owner's words; SQLite's own text
// (and the system's, when it has one) follows as the cause.
inline constexpr const char* kTextStoreDamaged = "工作室数据库文件已损坏，无法读取";
inline constexpr const char* kTextStoreUnopenable = "无法打开工作室数据库文件，请检查文件是否存在以及访问权限";
inline constexpr const char* kTextStoreIo = "读写工作室数据库文件失败";
inline constexpr const char* kTextStoreReadOnly = "工作室数据库文件为只读，无法保存";
inline constexpr const char* kTextStoreBusy = "工作室数据库正被其他程序占用，请稍后重试";
inline constexpr const char* kTextStoreFailed = "工作室数据库操作失败";
inline bool is_disk_full(const Error& e) { return system_error_number(e) == ENOSPC; }

// The locked connection, handed to transaction bodies and to the store's own
// operations. Parameters bind as text, ?1 first.
struct ChangeLog;
class StatementCache;

class Connection {
 public:
  explicit Connection(sqlite3* db, ChangeLog* log = nullptr, StatementCache* statements = nullptr)
      : db_(db), log_(log), statements_(statements) {}

  // Runs one statement to its end; returns the number of rows it changed.
  Result<int> exec(std::string_view sql, const std::vector<std::string>& params = {});
  // Runs one query; each row's columns come back as text (NULL as empty).
  Result<std::vector<std::vector<std::string>>> query(std::string_view sql,
                                                      const std::vector<std::string>& params = {});
  // Runs one query and hands column 0 of each row to `row` as it is stepped.
  Status each_row(std::string_view sql, const std::vector<std::string>& params,
                  const std::function<Status(std::string_view)>& row);
  // Runs a batch of statements without parameters.
  Status exec_batch(const char* sql);

  // The upsert every writer uses; a replaced row keeps its rowid.
  Status upsert(std::string_view kind, std::string_view id, std::string_view data);

 private:
  sqlite3* db_;
  ChangeLog* log_;
  StatementCache* statements_;
};

// Moves whenever a row may have changed: this connection's change count
// beside SQLite's data version, which moves on every other connection's
// commit (this process or another). Equal stamps mean no row changed.
struct ChangeStamp {
  std::int64_t own_changes = 0;
  std::int64_t data_version = 0;
  std::int64_t logged = 0;  // own changes the store logged row by row
  bool operator==(const ChangeStamp&) const = default;
};

// The rows this connection's upserts and removals changed, each with the
// count of changes it made; the last kMax are kept. Guarded by the store's
// lock.
struct ChangeLog {
  struct Entry {
    std::int64_t after;  // the logged count once it was made
    std::string kind, id;
    bool removed = false;
  };
  static constexpr std::size_t kMax = 4096;
  std::vector<Entry> entries;  // oldest first
  std::int64_t logged = 0;
  std::int64_t dropped_upto = 0;  // the count once the last entry no longer kept was made
  void add(std::string_view kind, std::string_view id, int changes, bool removed = false);
};

// How a write's commit reaches the disk. A flushed one is there when the
// call returns (the write-ahead log is flushed). An unflushed one skips that
// flush: a crash of the process keeps it, since the log is already in the
// system's cache, but a power loss may lose it; the next flushed commit
// flushes it too. For in-between states whose loss a restart treats as the
// state before them.
enum class Commit { flushed, unflushed };

class StudioStore {
 public:
  ~StudioStore();
  StudioStore(const StudioStore&) = delete;
  StudioStore& operator=(const StudioStore&) = delete;

  // Lays out the studio folder, opens db/studio.sqlite3 (write-ahead log,
  // flushed commits unless a put asks otherwise, 5 s busy timeout), runs
  // the relocation check and clears the temporary files of imports killed
  // in an earlier run.
  static Result<std::unique_ptr<StudioStore>> open(const std::filesystem::path& dir);
  // The same without the relocation check (for the shell's one-time move,
  // which rewrites paths itself, and for tests).
  static Result<std::unique_ptr<StudioStore>> open_plain(const std::filesystem::path& dir);

  const std::filesystem::path& dir() const { return dir_; }

  Result<std::optional<std::string>> get(std::string_view kind, std::string_view id);
  // `encode` runs with the lock held, so a record is never written from a
  // half-changed value.
  Status put(std::string_view kind, std::string_view id,
             const std::function<Result<std::string>()>& encode, Commit commit = Commit::flushed);
  Status put_text(std::string_view kind, std::string_view id, std::string_view data);
  Result<bool> insert_if_absent(std::string_view kind, std::string_view id, std::string_view data);
  // Newest first by first insertion; `row` decodes under the lock and the
  // first failure ends the listing.
  Status list(std::string_view kind, const std::function<Status(std::string_view)>& row);
  // The same listing with each record's id beside its data.
  Status list_entries(std::string_view kind,
                      const std::function<Status(std::string_view id, std::string_view data)>& row);
  // The same listing handed over as it is stepped, with the lock held: for
  // quick looks at each row (no store calls), copying only what is kept.
  Status scan_entries(std::string_view kind,
                      const std::function<Status(std::string_view id, std::string_view data)>& row);
  // Oldest first by first insertion, stepped with the lock held, through
  // the kind's index: for a kind that is a small part of the table (one
  // session's events among everything else).
  Status step_entries_oldest_first(std::string_view kind,
                                   const std::function<Status(std::string_view id, std::string_view data)>& row);
  // Whether a job row holds one of `statuses`, read through the store's
  // index of job statuses (a row that is not JSON holds none).
  Result<bool> any_job_in(std::initializer_list<std::string_view> statuses);
  Status remove(std::string_view kind, std::string_view id);
  Result<ChangeStamp> change_stamp();
  // The ids of `kind` whose rows were written between two stamps of this
  // store, oldest change first; nothing when that cannot be told: another
  // connection committed, a change between them was not logged (a
  // transaction's own statements) or is no longer kept, or a row of the
  // kind was removed (a row added again takes a new place in the order).
  std::optional<std::vector<std::string>> changed_ids(std::string_view kind, const ChangeStamp& from,
                                                      const ChangeStamp& to);

  // Runs `work` inside one write transaction. It begins IMMEDIATE so that a
  // read followed by a write inside it cannot fail on a snapshot taken before
  // another connection's commit; any failure rolls everything back.
  Status transaction(const std::function<Status(Connection&)>& work);

  // For tests: told of each put's record just before its commit, with
  // SQLite's own synchronous level for it (1 NORMAL, 2 FULL). Set before
  // the store is shared.
  using CommitObserver =
      std::function<void(std::string_view kind, std::string_view id, std::string_view data, int synchronous)>;
  void observe_commits(CommitObserver observer) { observer_ = std::move(observer); }

 private:
  StudioStore(std::filesystem::path dir, sqlite3* db);
  Connection connection() { return Connection(db_, &log_, statements_.get()); }
  // Sets the connection's synchronous level for the next commit; the lock
  // is held. Every write but an unflushed put asks for a flushed one.
  Status commit_as(Commit commit);

  std::filesystem::path dir_;
  sqlite3* db_;
  std::mutex mu_;
  ChangeLog log_;
  // Statements kept prepared between calls: preparing one costs more than
  // running it for a single row.
  std::unique_ptr<StatementCache> statements_;
  Commit mode_ = Commit::flushed;  // the connection's synchronous level now
  CommitObserver observer_;
};

// Typed access over a codec: `Codec::read(std::string_view) -> Result<T>` and
// `Codec::write(const T&) -> Result<std::string>`.
template <class T, class Read>
Result<std::optional<T>> get_record(StudioStore& store, std::string_view kind, std::string_view id,
                                    Read read) {
  TX_ASSIGN_OR_RETURN(std::optional<std::string> text, store.get(kind, id));
  if (!text) return std::optional<T>();
  TX_ASSIGN_OR_RETURN(T value, read(*text));
  return std::optional<T>(std::move(value));
}

template <class T, class Write>
Status put_record(StudioStore& store, std::string_view kind, std::string_view id, const T& value,
                  Write write, Commit commit = Commit::flushed) {
  return store.put(kind, id, [&]() -> Result<std::string> { return write(value); }, commit);
}

template <class T, class Read>
Result<std::vector<T>> list_records(StudioStore& store, std::string_view kind, Read read) {
  std::vector<T> out;
  TX_TRY(store.list(kind, [&](std::string_view text) -> Status {
    TX_ASSIGN_OR_RETURN(T value, read(text));
    out.push_back(std::move(value));
    return {};
  }));
  return out;
}

// A record that did not read, by its kind and id, and why.
struct UnreadableRecord {
  std::string kind;
  std::string id;
  Error error;
};

// The records that read; each one that does not is added to `unreadable`
// instead of failing the listing. Only the store's own failure is an error.
template <class T, class Read>
Result<std::vector<T>> list_readable_records(StudioStore& store, std::string_view kind, Read read,
                                             std::vector<UnreadableRecord>& unreadable) {
  std::vector<T> out;
  TX_TRY(store.list_entries(kind, [&](std::string_view id, std::string_view text) -> Status {
    Result<T> value = read(text);
    if (value.ok()) {
      out.push_back(std::move(value).value());
    } else {
      unreadable.push_back(UnreadableRecord{std::string(kind), std::string(id), value.error()});
    }
    return {};
  }));
  return out;
}

}  // namespace tessarix::studio
