// What keeping one finished image job costs on this disk when done the
// cheapest sound way, apart from any studio code: the job's row inserted
// and later replaced in a SQLite store (WAL, every commit flushed), its
// folder with the receipt (replaced whole, not flushed) and the engine's
// history entry (flushed), its results folder with the output copied and
// flushed, and each folder that gained an entry flushed once. It is the
// floor under the studio's CPU a job: the plain client keeps nothing.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessarix::bench {

class StoredSteps {
 public:
  // `root` is an empty folder on the same disk as the studio's data.
  StoredSteps(std::filesystem::path root, std::string record, std::string receipt, std::string history,
              std::string output)
      : root_(std::move(root)),
        record_(std::move(record)),
        receipt_(std::move(receipt)),
        history_(std::move(history)),
        output_(std::move(output)) {
    std::error_code ec;
    std::filesystem::create_directories(root_ / "jobs", ec);
    std::filesystem::create_directories(root_ / "assets", ec);
    ok_ = !ec && sqlite3_open((root_ / "store.sqlite3").c_str(), &db_) == SQLITE_OK &&
          sqlite3_exec(db_,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                       "CREATE TABLE jobs(id TEXT PRIMARY KEY, body TEXT NOT NULL);",
                       nullptr, nullptr, nullptr) == SQLITE_OK &&
          sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO jobs(id, body) VALUES(?, ?)", -1, &put_, nullptr) ==
              SQLITE_OK;
  }
  ~StoredSteps() {
    sqlite3_finalize(put_);
    sqlite3_close(db_);
  }
  StoredSteps(const StoredSteps&) = delete;
  StoredSteps& operator=(const StoredSteps&) = delete;

  bool ok() const { return ok_; }

  // One job kept under `id`: queued, then settled with its output.
  bool keep(const std::string& id) {
    const std::filesystem::path jobs = root_ / "jobs", folder = jobs / id;
    const std::filesystem::path assets = root_ / "assets", results = assets / id;
    return put(id) && ::mkdir(folder.c_str(), 0755) == 0 &&
           replace(folder / "execution.json", receipt_, false) && replace(folder / "history.json", history_, true) &&
           ::mkdir(results.c_str(), 0755) == 0 && replace(results / "0-output.png", output_, true) &&
           flush_folder(jobs) && flush_folder(folder) && flush_folder(assets) && flush_folder(results) && put(id);
  }

 private:
  bool put(const std::string& id) {
    sqlite3_reset(put_);
    sqlite3_bind_text(put_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(put_, 2, record_.data(), static_cast<int>(record_.size()), SQLITE_STATIC);
    return sqlite3_step(put_) == SQLITE_DONE;
  }

  // Written to a temporary name and renamed over, so a crash leaves the
  // whole file or none.
  static bool replace(const std::filesystem::path& target, const std::string& bytes, bool flush) {
    const std::filesystem::path temp = target.string() + ".part";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (written && flush) written = ::fdatasync(fd) == 0;
    written = ::close(fd) == 0 && written;
    return written && ::rename(temp.c_str(), target.c_str()) == 0;
  }

  static bool flush_folder(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool flushed = ::fsync(fd) == 0;
    return ::close(fd) == 0 && flushed;
  }

  std::filesystem::path root_;
  std::string record_, receipt_, history_, output_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  bool ok_ = false;
};

}  // namespace tessarix::bench
