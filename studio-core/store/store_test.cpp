/*
 * Exercises the record store against real SQLite files in scratch folders: folder layout and
 * permissions, reads and writes, listings, the change log behind the record cache, the job status
 * index, transactions and commit flushing. Tests go through StudioStore, and where the file itself
 * must be checked or prepared they open it with plain SQLite, wrapping that handle in a bare
 * Connection to run queries. Separate connections stand for other programs, and forked children
 * that end with _exit stand for killed processes. Stores are closed before such a fork or before
 * the file's bytes are edited, so scopes and temporaries here matter.
 */
#include "studio-core/store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "studio-core/files/file_io.h"
#include "studio-core/store/record_cache.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::studio {
namespace {

using testing::Scratch;
namespace fs = std::filesystem;

std::unique_ptr<StudioStore> open_ok(const fs::path& dir) {
  auto store = StudioStore::open(dir);
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().chain());
  return std::move(store).value();
}

// The kind's data texts in the store's order, newest first insertion first. Each view is copied
// into a string, because a string_view owns nothing and the result outlives the callback.
std::vector<std::string> listing(StudioStore& store, std::string_view kind) {
  std::vector<std::string> out;
  EXPECT_TRUE(store.list(kind, [&](std::string_view t) -> Status {
                    out.emplace_back(t);
                    return {};
                  }).ok());
  return out;
}

TEST(StudioStore, OpeningLaysOutTheFolderInWalMode) {
  Scratch s;
  auto store = open_ok(s / "studio");
  for (const char* sub : {"db", "state/comfyui", "state/jobs", "workflows", "logs"})
    EXPECT_TRUE(fs::is_directory(s / "studio" / sub)) << sub;
  // A second, plain connection reads the file while the store is still open. Write-ahead mode is
  // recorded in the database file, so this connection reports it without having asked for it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((s / "studio/db/studio.sqlite3").c_str(), &db), SQLITE_OK);
  Connection conn(db);
  auto mode = conn.query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ((*mode)[0][0], "wal");
  auto tables = conn.query("SELECT name FROM sqlite_master WHERE type='table'");
  ASSERT_TRUE(tables.ok());
  // Indexes have their own type in sqlite_master, so the job status index does not count here; a
  // second table would.
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0][0], "records");
  sqlite3_close(db);
}

// Other users of the machine may read neither the records nor the folders.
TEST(StudioStore, TheFileAndFoldersAreOwnerOnly) {
  testkit::run_also_unprivileged([] {
    Scratch s;
    ::umask(022);
    // Under the 022 umask set above, ordinary creation would give 0755 folders and 0644 files, so
    // the checks below hold only if the store narrows the modes itself.
    auto store = open_ok(s / "studio");
    // The write-ahead log and its shared memory file exist only while a connection uses them, so a
    // record is written and the store stays open while their modes are read.
    ASSERT_TRUE(store->put_text("job", "j1", "\"x\"").ok());
    // Looks at the entry itself without following a link, and keeps only the permission bits.
    auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
    for (const char* sub : {"", "db", "state", "state/comfyui", "state/jobs", "workflows", "logs"})
      EXPECT_EQ(mode(s / "studio" / sub), fs::perms::owner_all) << sub;
    for (const char* file : {"studio.sqlite3", "studio.sqlite3-wal", "studio.sqlite3-shm"})
      EXPECT_EQ(mode(s / "studio/db" / file), fs::perms::owner_read | fs::perms::owner_write) << file;
  });
}

// A folder name that is not Unicode is never stored changed.
TEST(StudioStore, AFolderWithoutUnicodeTextIsNotRemembered) {
  Scratch s;
  // The byte 0xff occurs nowhere in valid UTF-8, so this folder name has no Unicode text.
  fs::path dir = s / std::string("studio-\xff");
  // The returned store is a temporary and closes at the end of this statement; the second open
  // then meets whatever the first one left in the file.
  open_ok(dir);
  auto store = open_ok(dir);
  EXPECT_FALSE(store->get("config", "studio-folder")->has_value());
  EXPECT_FALSE(store->get("config", "roots")->has_value());
}

TEST(StudioStore, ReopeningKeepsRecords) {
  Scratch s;
  // The temporary store is closed before the next line reopens the file, so the record is read
  // back from disk and not from a live connection.
  ASSERT_TRUE(open_ok(s / "studio")->put_text("job", "j1", "\"x\"").ok());
  auto again = open_ok(s / "studio");
  auto got = again->get("job", "j1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value(), "\"x\"");
}

TEST(StudioStore, AFileInPlaceOfAFolderFailsOpeningAfterTheEarlierFolders) {
  Scratch s;
  testing::write_file(s / "studio/logs", "not a folder");
  auto store = StudioStore::open(s / "studio");
  ASSERT_FALSE(store.ok());
  // Layout stops at the entry it cannot make: the folders before it exist, and the database is not
  // created because it is opened only after the layout succeeded.
  for (const char* sub : {"db", "state/comfyui", "state/jobs", "workflows"})
    EXPECT_TRUE(fs::is_directory(s / "studio" / sub)) << sub;
  EXPECT_FALSE(fs::exists(s / "studio/db/studio.sqlite3"));
}

// A damaged store is told in the owner's words, SQLite's text after them:
// a file that is no database, one whose pages were overwritten, and one
// this user may not open (only the unprivileged run can see that one).
TEST(StudioStore, ADamagedOrUnreadableStoreIsToldInTheOwnersWords) {
  Scratch s;
  // A full page of bytes without SQLite's file header, which SQLite reports as not being a
  // database at all.
  testing::write_file(s / "garbage/db/studio.sqlite3", std::string(4096, 'x'));
  auto garbage = StudioStore::open(s / "garbage");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().chain(), std::string(kTextStoreDamaged) + ": file is not a database");

  {
    // About 200 rows of 900 bytes make some 180 KB, far more than the three pages required below.
    // The scope closes the store so that SQLite moves the write-ahead log into the main file;
    // otherwise the rows could still be read from the log after the main file is overwritten.
    auto store = open_ok(s / "cut");
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(store->put_text("job", "j" + std::to_string(i), "{\"pad\":\"" + std::string(900, 'p') + "\"}").ok());
  }
  {
    // Every page past the first two overwritten: the schema still reads,
    // the records do not.
    const fs::path file = s / "cut/db/studio.sqlite3";
    std::string bytes = testing::read_file(file);
    ASSERT_GT(bytes.size(), 3u * 4096);
    // Keeps bytes 0 to 8191, the first two 4096-byte pages, and fills the rest with a value that
    // is no valid b-tree page type.
    std::fill(bytes.begin() + 2 * 4096, bytes.end(), '\xee');
    testing::write_file(file, bytes);
  }
  auto opened = StudioStore::open(s / "cut");
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  // Opening reads too little to notice the damage, so it first shows when a listing walks the
  // rows.
  Status listed = (*opened)->list("job", [](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().chain(), std::string(kTextStoreDamaged) + ": database disk image is malformed");

  // Made by this user, owner-only: nobody else may open it.
  const fs::path privately = s / "private";
  { open_ok(privately); }
  // Its folders open to all; the store file stays 0600.
  ::chmod(s.path().c_str(), 0755);
  ::chmod(privately.c_str(), 0755);
  for (const auto& e : fs::recursive_directory_iterator(privately))
    if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
  // The child's exit code carries the verdict: 0 is a pass, 1 an open that succeeded although
  // running_as_root() holds, 2 a refusal told in other words. Without root an open that succeeds
  // also passes, since a process cannot then become another user and may still own the file.
  const int code = tessarix::testkit::exit_code_as(tessarix::testkit::nobody(), [&] {
    auto store = StudioStore::open(privately);
    if (store.ok()) return tessarix::testkit::running_as_root() ? 1 : 0;
    std::printf("%s\n", store.error().chain().c_str());
    // The || binds tighter than the ?:, so either of the two texts gives 0 and anything else gives
    // 2.
    return store.error().text() == kTextStoreUnopenable || store.error().text() == kTextStoreIo ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "its message is printed above";
}

TEST(StudioStore, RecordsReadWriteAndDelete) {
  Scratch s;
  auto store = open_ok(s / "studio");
  auto absent = store->get("model", "nope");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  // Removing a record that is not there counts as success.
  EXPECT_TRUE(store->remove("model", "nope").ok());

  ASSERT_TRUE(store->put_text("k", "a", "1").ok());
  ASSERT_TRUE(store->put_text("k", "b", "2").ok());
  ASSERT_TRUE(store->put_text("k", "a", "3").ok());  // keeps its place
  // Row a was inserted before b and its rewrite kept its rowid, so b still lists first although a
  // was written last.
  EXPECT_EQ(listing(*store, "k"), (std::vector<std::string>{"2", "3"}));
  ASSERT_TRUE(store->remove("k", "a").ok());
  ASSERT_TRUE(store->put_text("k", "a", "4").ok());  // now the newest
  EXPECT_EQ(listing(*store, "k"), (std::vector<std::string>{"4", "2"}));
  EXPECT_TRUE(listing(*store, "other").empty());
}

// The cache reads again only the rows this connection wrote, and comes to
// the same rows, in the same order, as a cache that lists them all: after
// writes of its own, a removal and re-adding, a transaction's raw statement
// and another connection's write.
TEST(RecordCache, ReadsAgainOnlyWhatThisConnectionWroteAndAgreesWithAFullListing) {
  Scratch s;
  auto store = open_ok(s / "studio");
  // A connection of its own on the same file, so its commits reach the first store only as a moved
  // data version, never through the first store's change log.
  auto other = open_ok(s / "studio");
  int derived = 0;
  // Counts its calls, which shows how many rows the cache really derived again, and puts the id
  // beside the text so that a row filed under the wrong id would show.
  RecordCache<std::string>::Derive derive = [&](std::string_view id, std::string_view text) -> Result<std::string> {
    ++derived;
    return std::string(id) + "=" + std::string(text);
  };
  auto shown = [](const RecordCache<std::string>& c) {
    std::vector<std::string> out;
    for (const auto& row : c.rows()) out.push_back(**row.value);
    return out;
  };
  RecordCache<std::string> cache;
  using Ids = std::optional<std::vector<std::string>>;
  // One round: a change, what changed_ids must answer for it, and how many rows the cache must
  // derive. The two differ on purpose, since a row can be named without its bytes having changed,
  // and a full listing still derives only changed rows.
  struct Step {
    const char* what;
    std::function<void()> change;
    Ids named;    // what the store names as changed; nothing: the rows are listed again
    int derived;  // rows whose bytes changed
  };
  const std::vector<Step> steps{
      {"first listing", [&] {
         for (const char* id : {"a", "b", "c"}) {
           ASSERT_TRUE(store->put_text("k", id, id).ok());
         }
       }, Ids({"a", "b", "c"}), 3},
      {"own writes: one changed, one new, one rewritten as it was", [&] {
         // The store names b, d and c in write order, but c was rewritten with the same bytes, so
         // only 2 rows are derived. The write to other-kind is logged too and must be left out by
         // kind.
         ASSERT_TRUE(store->put_text("k", "b", "B").ok());
         ASSERT_TRUE(store->put_text("k", "d", "d").ok());
         ASSERT_TRUE(store->put_text("k", "c", "c").ok());
         ASSERT_TRUE(store->put_text("other-kind", "x", "x").ok());
       }, Ids({"b", "d", "c"}), 2},
      {"a removed row added again is the newest", [&] {
         // A removal makes the store name nothing, because a now has a new place that a list of
         // ids could not convey. The cache lists all rows again, yet derives only a.
         ASSERT_TRUE(store->remove("k", "a").ok());
         ASSERT_TRUE(store->put_text("k", "a", "A").ok());
       }, Ids(), 1},
      {"a transaction's own statement", [&] {
         // A raw statement moves the connection's change count without a log entry, so the store
         // cannot tell which row it touched and must answer nothing.
         ASSERT_TRUE(store->transaction([](Connection& c) -> Status {
           TX_TRY(c.exec("UPDATE records SET data='D' WHERE kind='k' AND id='d'"));
           return {};
         }).ok());
       }, Ids(), 1},
      {"another connection's write", [&] { ASSERT_TRUE(other->put_text("k", "e", "e").ok()); }, Ids(), 1},
      {"own writes again", [&] { ASSERT_TRUE(store->put_text("k", "b", "b2").ok()); }, Ids({"b"}), 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto before = store->change_stamp();
    step.change();
    auto after = store->change_stamp();
    ASSERT_TRUE(before.ok() && after.ok());
    // Asks the store directly about the span between the two stamps, apart from the cache, so a
    // wrong answer is not hidden by a correct refresh.
    EXPECT_EQ(store->changed_ids("k", *before, *after), step.named);
    // Reset in each round, because the fresh cache below runs the same derive and adds to the
    // count.
    derived = 0;
    auto refreshed = cache.refresh(*store, "k", derive);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().chain();
    EXPECT_TRUE(*refreshed);
    EXPECT_EQ(derived, step.derived);
    // An empty cache has to list everything, so it serves as the reference for both content and
    // order.
    RecordCache<std::string> fresh;
    ASSERT_TRUE(fresh.refresh(*store, "k", derive).ok());
    EXPECT_EQ(shown(cache), shown(fresh));
    EXPECT_EQ(cache.size(), fresh.size());
  }
  // Newest first insertion first: e came last, a was added again after d, and then c and b follow
  // from the first round. Changes in place, such as b to b2, moved nothing.
  EXPECT_EQ(shown(cache), (std::vector<std::string>{"e=e", "a=A", "d=D", "c=c", "b=b2"}));
  // Nothing was written since the last refresh, so the stamps are equal and refresh reports no
  // change.
  auto unchanged = cache.refresh(*store, "k", derive);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_FALSE(*unchanged);
}

TEST(StudioStore, InsertIfAbsentClaimsOnce) {
  Scratch s;
  auto store = open_ok(s / "studio");
  EXPECT_EQ(store->insert_if_absent("media-api-job", "key", "\"first\"").value(), true);
  EXPECT_EQ(store->insert_if_absent("media-api-job", "key", "\"second\"").value(), false);
  // The losing call left the first data in place instead of replacing it.
  EXPECT_EQ(store->get("media-api-job", "key")->value(), "\"first\"");
}

TEST(StudioStore, AListingFailsWholeAtItsFirstBadRow) {
  Scratch s;
  auto store = open_ok(s / "studio");
  // Listed newest first the rows come as 3, bad, 1: one row decodes before the failure, and the
  // caller still gets the error and no partial list.
  for (const char* d : {"1", "bad", "3"}) ASSERT_TRUE(store->put_text("k", d, d).ok());
  auto got = list_records<int>(*store, "k", [](std::string_view t) -> Result<int> {
    if (t == "bad") return Error("not a number");
    return std::stoi(std::string(t));
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "not a number");
}

// The look every "is a job running?" check takes: by status, among jobs
// only, a row that is no JSON neither counting nor failing it.
TEST(StudioStore, AnyJobInFindsAStatusAmongJobsOnly) {
  Scratch s;
  auto store = open_ok(s / "studio");
  EXPECT_FALSE(store->any_job_in({"running"}).value());
  ASSERT_TRUE(store->put_text("job", "a", R"({"id":"a","status":"succeeded"})").ok());
  ASSERT_TRUE(store->put_text("job", "b", "{half a record").ok());
  ASSERT_TRUE(store->put_text("workflow", "w", R"({"id":"w","status":"running"})").ok());
  ASSERT_TRUE(store->put_text("job", "c", R"({"id":"c","status":"runn\u0069ng"})").ok());
  struct Case {
    std::initializer_list<std::string_view> statuses;
    bool found;
  };
  // An empty set of statuses matches no job, and one match among several is enough.
  for (const Case& c : std::initializer_list<Case>{
           {{"running"}, true}, {{"preparing", "running"}, true}, {{"succeeded"}, true}, {{"preparing"}, false}, {{}, false}})
    EXPECT_EQ(store->any_job_in(c.statuses).value(), c.found) << (c.statuses.size() ? *c.statuses.begin() : "none");
  // A job's status changed in place is seen at once.
  ASSERT_TRUE(store->put_text("job", "c", R"({"id":"c","status":"failed"})").ok());
  // Workflow w still says running here, so this also shows that rows of other kinds do not count.
  EXPECT_FALSE(store->any_job_in({"running"}).value());
  ASSERT_TRUE(store->remove("job", "a").ok());
  EXPECT_FALSE(store->any_job_in({"succeeded"}).value());
}

// A store made before the status index gains it when opened, keeps its
// rows, and the look goes through the index rather than every row.
TEST(StudioStore, AnOlderStoreGainsTheJobStatusIndex) {
  Scratch s;
  ASSERT_TRUE(create_dirs(s / "studio/db").ok());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((s / "studio/db/studio.sqlite3").c_str(), &db), SQLITE_OK);
  // The same records table as the store uses, but without the status index, and with one row that
  // is not JSON, which building the index must survive.
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; CREATE TABLE records (kind TEXT NOT NULL, id TEXT NOT NULL, "
                         "data TEXT NOT NULL, PRIMARY KEY(kind,id));"
                         "INSERT INTO records VALUES('job','old','{\"id\":\"old\",\"status\":\"running\"}');"
                         "INSERT INTO records VALUES('job','bad','not json');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  {
    auto store = open_ok(s / "studio");
    EXPECT_TRUE(store->any_job_in({"running"}).value());
    EXPECT_EQ(store->get("job", "bad")->value(), "not json");
  }
  ASSERT_EQ(sqlite3_open((s / "studio/db/studio.sqlite3").c_str(), &db), SQLITE_OK);
  Connection conn(db);
  // SQLite uses an index on an expression only when the query spells the same expression, so this
  // text has to match the index definition. The json_valid guard is needed because json_extract
  // raises an error on malformed JSON.
  auto plan = conn.query(
      "EXPLAIN QUERY PLAN SELECT 1 FROM records WHERE kind='job' AND "
      "(CASE WHEN json_valid(data) THEN json_extract(data,'$.status') END) IN (?,?,?) LIMIT 1",
      {"preparing", "submitting", "running"});
  // Closed before the assertions, which may leave the test early; the plan's rows are strings of
  // their own and stay valid.
  sqlite3_close(db);
  ASSERT_TRUE(plan.ok()) << plan.error().chain();
  ASSERT_FALSE(plan->empty());
  // The last column of a query plan row is its description, which names the index in use.
  EXPECT_NE(plan->back().back().find("records_job_status"), std::string::npos) << plan->back().back();
}

TEST(StudioStore, AFailedEncodingWritesNothing) {
  Scratch s;
  auto store = open_ok(s / "studio");
  ASSERT_TRUE(store->put_text("k", "a", "1").ok());
  auto st = store->put("k", "a", []() -> Result<std::string> { return Error("bad path"); });
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(store->get("k", "a")->value(), "1");
}

TEST(StudioStore, AFailedTransactionChangesNothing) {
  Scratch s;
  auto store = open_ok(s / "studio");
  ASSERT_TRUE(store->put_text("k", "a", "1").ok());
  // Both upserts succeed inside the transaction, one replacing and one inserting, so only the
  // rollback can undo them.
  auto st = store->transaction([](Connection& c) -> Status {
    TX_TRY(c.upsert("k", "a", "2"));
    TX_TRY(c.upsert("k", "b", "2"));
    return Error("abandoned");
  });
  EXPECT_EQ(st.error().text(), "abandoned");
  EXPECT_EQ(store->get("k", "a")->value(), "1");
  EXPECT_FALSE(store->get("k", "b")->has_value());
  // The connection is usable again afterwards.
  EXPECT_TRUE(store->transaction([](Connection& c) { return c.upsert("k", "b", "3"); }).ok());
  EXPECT_EQ(store->get("k", "b")->value(), "3");
}

TEST(StudioStore, AProcessKilledInsideATransactionLosesOnlyThatTransaction) {
  Scratch s;
  {
    auto store = open_ok(s / "studio");
    ASSERT_TRUE(store->put_text("k", "kept", "1").ok());
  }
  // The store above is already closed: an SQLite connection must not be carried across a fork, so
  // the child opens its own.
  pid_t pid = fork();
  if (pid == 0) {
    auto store = StudioStore::open(s / "studio");
    (void)(*store)->transaction([](Connection& c) -> Status {
      for (int i = 0; i < 100; ++i) (void)c.upsert("k", std::to_string(i), "2");
      // _exit runs no destructors, so nothing rolls back or closes the connection. The next open
      // has to ignore the uncommitted rows by itself.
      _exit(0);  // dies before COMMIT
    });
    _exit(1);
  }
  int status = 0;
  // Waits until the child is gone, and its file locks with it, before the file is opened again.
  waitpid(pid, &status, 0);
  auto store = open_ok(s / "studio");
  EXPECT_EQ(listing(*store, "k"), (std::vector<std::string>{"1"}));
}

TEST(StudioStore, AWriterWaitsForAnotherConnectionsTransaction) {
  Scratch s;
  auto a = open_ok(s / "studio");
  auto b = open_ok(s / "studio");
  // The other connection has written inside its transaction before this
  // one starts: a fixed sleep was not always enough on a loaded machine.
  std::promise<void> written;
  // tell() normally runs twice, after the upsert and after the transaction, and setting a promise
  // a second time throws; the exchange lets only the first call through.
  std::atomic<bool> told{false};
  auto tell = [&] {
    if (!told.exchange(true)) written.set_value();
  };
  std::thread holder([&] {
    (void)b->transaction([&](Connection& c) -> Status {
      TX_TRY(c.upsert("k", "b", "1"));
      tell();
      // Keeps the write lock while the other connection tries to begin, well within the store's 5
      // s busy timeout.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return {};
    });
    tell();  // a failed write must not leave this test waiting
  });
  written.get_future().wait();
  // Reads then writes inside one transaction: no snapshot conflict.
  auto st = a->transaction([](Connection& c) -> Status {
    TX_ASSIGN_OR_RETURN(auto rows, c.query("SELECT data FROM records WHERE kind='k'"));
    return c.upsert("k", "a", std::to_string(rows.size()));
  });
  holder.join();
  ASSERT_TRUE(st.ok()) << st.error().chain();
  // The count is 1 because the transaction began only after the other had committed; a snapshot
  // taken earlier would have counted 0.
  EXPECT_EQ(a->get("k", "a")->value(), "1");
}

// SQLite's synchronous level as the next write would commit with it.
int synchronous_now(StudioStore& store) {
  int level = -1;
  // The level is read inside a transaction because each transaction sets its own before
  // committing; it shows what such a write gets, not what the last put left behind.
  EXPECT_TRUE(store.transaction([&](Connection& c) -> Status {
                     TX_ASSIGN_OR_RETURN(auto rows, c.query("PRAGMA synchronous"));
                     level = std::atoi(rows.at(0).at(0).c_str());
                     return {};
                   }).ok());
  return level;
}

TEST(StudioStore, AnUnflushedPutSkipsOnlyItsOwnFlushAndAKilledProcessKeepsIt) {
  Scratch s;
  {
    auto store = open_ok(s / "studio");
    std::vector<std::pair<std::string, int>> commits;
    store->observe_commits([&](std::string_view, std::string_view id, std::string_view, int level) {
      commits.emplace_back(std::string(id), level);
    });
    auto put = [&](const char* id, Commit commit) {
      ASSERT_TRUE(store->put("k", id, [&]() -> Result<std::string> { return std::string(id); }, commit).ok());
    };
    put("a", Commit::flushed);
    put("b", Commit::unflushed);
    put("c", Commit::unflushed);
    put("d", Commit::flushed);
    put("e", Commit::unflushed);
    // 2 flushes at commit and 1 does not. The order covers both switches and a repeat: b lowers
    // the level, c finds it already low, d has to raise it again.
    EXPECT_EQ(commits, (std::vector<std::pair<std::string, int>>{{"a", 2}, {"b", 1}, {"c", 1}, {"d", 2}, {"e", 1}}));
    // Every other write goes back to flushed commits.
    EXPECT_EQ(synchronous_now(*store), 2);
    // Lowers the level once more so that the flushed put of h, coming after a put_text, is checked
    // from a lowered start.
    put("f", Commit::unflushed);
    ASSERT_TRUE(store->put_text("k", "g", "g").ok());
    put("h", Commit::flushed);
    EXPECT_EQ(commits.back(), (std::pair<std::string, int>{"h", 2}));
  }
  // A process killed right after an unflushed commit: the commit is kept.
  pid_t pid = fork();
  if (pid == 0) {
    auto store = StudioStore::open(s / "studio");
    if (!store.ok()) _exit(1);
    (void)(*store)->put("k", "killed", [] { return Result<std::string>(std::string("kept")); }, Commit::unflushed);
    _exit(0);  // no close, no checkpoint
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that could not open the store exits with 1, which is told apart here from a lost
  // record.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto store = open_ok(s / "studio");
  EXPECT_EQ(store->get("k", "killed")->value_or(""), "kept");
}

}  // namespace
}  // namespace tessarix::studio
