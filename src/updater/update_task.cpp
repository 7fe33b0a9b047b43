/*
 * Carries one update from its download address to the hand-over to drain_and_install. The
 * installer is streamed to a ".part" file and hashed on the way; only when the digest matches is
 * it renamed to its final name and made executable. Progress goes out through `services.emit` as
 * AppUpdateState values. AppUpdater holds the flag that lets one update run at a time:
 * run_update_task sets it first and clears it only after a failure.
 */
#include "src/updater/update_task.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "core/errors/owner_text.h"
#include "core/fs/atomic_write.h"
#include "core/http/client.h"
#include "core/util/sha256.h"
#include "src/updater/update_check.h"
#include "src/wire/url.h"

namespace tessarix::updater {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A body that declares no length still has to end somewhere: no installer
// comes near this.
constexpr std::uint64_t kUndeclaredCap = 4ull << 30;

// The error is dropped on purpose: the file may not exist, and a failed cleanup must not hide the
// error being reported.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// An empty reason is filled in from the status, so 404 gives "404 Not Found"; a status with no
// known phrase gives the number alone.
std::string status_text(int status, const std::string& reason) {
  std::string r = reason.empty() ? std::string(http::reason_phrase(status)) : reason;
  return std::to_string(status) + (r.empty() ? "" : " " + r);
}

// `total` stays 0 when the server declares no usable length, while `bytes` counts what really
// arrived. `digest` is the hex SHA-256 of those bytes.
struct Downloaded {
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  std::string digest;
};

// The partial file, written chunk by chunk as the body arrives.
class PartFile {
 public:
  // Closes the descriptor on early returns but leaves the file where it is; deleting it is up to
  // download_installer.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Replaces whatever lies at `path`, links included.
  Status create(const fs::path& path) {
    remove_quietly(path);
    // O_EXCL makes the open fail if something appears at the path after the removal, so an
    // existing file is never written into. Mode 0600 keeps the partial file to its owner.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return tessarix::fs::system_failure("open", path, errno);
    path_ = path;
    return ok_status();
  }
  Status write(std::string_view bytes) {
    if (int err = tessarix::fs::write_fully(fd_, bytes)) return tessarix::fs::system_failure("write", path_, err);
    return ok_status();
  }
  // The last write errors of the file system show up here.
  Status close() {
    if (fd_ < 0) return ok_status();
    // The descriptor is given up before the close, so even a failed close is not repeated by the
    // destructor, when the same number might already belong to another file.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return tessarix::fs::system_failure("close", path_, errno);
    return ok_status();
  }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  fs::path path_;
};

// Streams the body to `part` and returns its size and digest without judging the digest; that is
// the caller's step. `stated` is the size from the release, with 0 meaning unknown.
Result<Downloaded> download_installer(const std::string& url, std::uint64_t stated, const fs::path& part,
                                      const UpdateTiming& timing, const UpdateServices& services) {
  services.emit(update_state("downloading", 0, 0, "正在连接下载服务器..."));
  if (Status s = check_update_url(url); !s.ok()) return Error("下载安装包失败: " + s.error().chain());

  http::ClientOptions o = update_client_options();
  o.connect_timeout = timing.connect_timeout;
  // No limit on the whole transfer: an installer over a slow line takes long.
  // A server that stops sending is given up on by the stall limit instead.
  o.total_timeout = std::chrono::hours(24 * 365);
  http::Client client(std::move(o));

  PartFile file;
  util::Sha256 digest;
  Downloaded got;
  // The release says how big its installer is; no server gets to send more.
  std::uint64_t cap = stated > 0 ? stated : kUndeclaredCap;
  bool started = false;
  // A failure of ours (the file, the cap) with its full text; the client
  // hands it back as the request's error.
  std::optional<Error> own;
  auto last_event = Clock::now();

  http::Request req;
  req.url = url;
  // The client's own body limit is lifted so that `cap`, checked in the callbacks below, decides
  // and gives its own error text.
  req.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  req.max_error_body_bytes = 4096;
  req.stall_timeout = timing.stall_timeout;
  req.sink = http::CallbackSink{
      [&](int, const http::Headers& headers) -> Status {
        // Set before anything can fail, because it decides later whether an error reads as a
        // download that never began or one that was interrupted.
        started = true;
        if (auto length = headers.get("Content-Length")) {
          std::uint64_t n = 0;
          auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
          // The header counts only if the whole of it is a number; "12x" is ignored, which leaves
          // the cap as it was and the total at 0.
          if (ec == std::errc() && end == length->data() + length->size()) {
            if (n > cap) {
              own = Error("下载中断: " + std::string(http::kTextTooLarge));
              return *own;
            }
            // A declared length can only lower the cap. With 1000 stated and 900 declared, byte
            // 901 is refused; with 1001 declared, the download ends before a file is created.
            got.total = cap = n;
          }
        }
        if (Status s = file.create(part); !s.ok()) {
          own = Error("创建临时安装文件失败: " + s.error().chain());
          return *own;
        }
        last_event = Clock::now();
        return ok_status();
      },
      [&](std::string_view chunk) -> Status {
        // Checked before hashing and writing, so no byte of a chunk that passes the cap reaches
        // the file.
        if (got.bytes + chunk.size() > cap) {
          own = Error("下载中断: " + std::string(http::kTextTooLarge));
          return *own;
        }
        digest.update(chunk);
        if (Status s = file.write(chunk); !s.ok()) {
          own = Error("写入安装文件失败: " + s.error().chain());
          return *own;
        }
        got.bytes += chunk.size();
        auto now = Clock::now();
        // Events are spaced by `progress_every`, but the last byte of a known total is reported at
        // once, so the display does not stop short of 100 percent.
        if (now - last_event >= timing.progress_every || (got.total > 0 && got.bytes == got.total)) {
          services.emit(update_state("downloading", got.bytes, got.total, "正在下载新版本安装包..."));
          last_event = now;
        }
        return ok_status();
      }};

  auto res = client.send(req);
  // Our own failure is looked at first, because the client's result would report the same stop in
  // less suitable words. The file is open only if it was created, and only then is there a partial
  // file of this run to delete.
  if (own) {
    if (file.open()) {
      (void)file.close();
      remove_quietly(part);
    }
    return *own;
  }
  if (!res.ok()) {
    if (!started) return owner_error("下载安装包失败: ", res.error());
    (void)file.close();
    remove_quietly(part);
    return owner_error("下载中断: ", res.error());
  }
  if (res->status < 200 || res->status > 299) {
    return Error("下载安装包失败（HTTP " + status_text(res->status, res->reason) + "）");
  }
  if (!file.open()) {
    // A success without a body callback: the file is made empty here.
    if (Status s = file.create(part); !s.ok()) return Error("创建临时安装文件失败: " + s.error().chain());
  }
  if (Status s = file.close(); !s.ok()) return Error("刷新安装文件失败: " + s.error().chain());
  // With an empty body this is the digest of zero bytes, which the caller compares like any other.
  got.digest = digest.finish_hex();
  return got;
}

}  // namespace

json::OrderedValue to_json(const AppUpdateState& s) {
  return json::OrderedValue{{"stage", s.stage},
                            {"downloaded", s.downloaded},
                            {"total", s.total},
                            {"percent", s.percent},
                            {"message", s.message}};
}

// 50 of 200 gives 25, and 3 of 2 is held to 100. Without a total, the stages after the download
// show 100 and the others 0, except that "draining" also shows 0. The product is pinned to the
// maximum where multiplying by 100 would overflow.
std::uint32_t update_percent(std::string_view stage, std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return stage == "verifying" || stage == "installing" ? 100 : 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t product = downloaded > kMax / 100 ? kMax : downloaded * 100;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(product / total, 100));
}

AppUpdateState update_state(std::string stage, std::uint64_t downloaded, std::uint64_t total, std::string message) {
  AppUpdateState s;
  // The percentage depends on the stage name, so it is worked out before `stage` is moved from.
  s.percent = update_percent(stage, downloaded, total);
  s.stage = std::move(stage);
  s.downloaded = downloaded;
  s.total = total;
  s.message = std::move(message);
  return s;
}

// The test and the set happen under one lock, so of two callers at the same moment only one gets
// true. Whoever gets true owes the call to end() if the update fails.
bool AppUpdater::try_begin() {
  std::lock_guard lock(mu_);
  if (in_progress_) return false;
  in_progress_ = true;
  return true;
}

void AppUpdater::end() {
  std::lock_guard lock(mu_);
  in_progress_ = false;
}

bool AppUpdater::in_progress() const {
  std::lock_guard lock(mu_);
  return in_progress_;
}

// An empty expected digest matches nothing, so a release without one cannot be installed. Letter
// case is ignored, as hex may come in either.
bool digest_matches(std::string_view expected, std::string_view actual) {
  return !expected.empty() && http::iequals(expected, actual);
}

// Dropping everything but ASCII letters, digits, ".", "-" and "_" keeps path separators out of the
// file name: "1.2/../3" becomes "1.2..3". A version with nothing left becomes "latest".
std::string installer_file_version(std::string_view version) {
  std::string out;
  for (char c : version) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_';
    if (keep) out.push_back(c);
  }
  return out.empty() ? "latest" : out;
}

fs::path installer_path(const fs::path& updates_dir, std::string_view version) {
  return updates_dir / ("tessarix-update-" + installer_file_version(version) + ".exe");
}

namespace {

// Each step returns on failure, and the flag is left to run_update_task. The inputs are trimmed
// first, so stray white space spoils neither the scheme test nor the digest comparison.
Status run_steps(AppUpdater& updater, const UpdateServices& services, const UpdateRequest& request) {
  const std::string url(wire::trim_space(request.download_url));
  const std::string expected(wire::trim_space(request.sha256));
  const std::string version(wire::trim_space(request.version));
  if (!url.starts_with("http://") && !url.starts_with("https://")) return Error("无效的安装包下载地址");
  const fs::path& dir = updater.updates_dir();
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error("无法创建更新缓存目录: " + tessarix::fs::system_error_text("create", dir, ec.value()));
  }
  const fs::path installer = installer_path(dir, version);
  // The partial file sits beside its final name, so the rename stays within one directory.
  fs::path part = installer;
  part += ".part";

  TX_ASSIGN_OR_RETURN(Downloaded got, download_installer(url, request.bytes, part, updater.timing(), services));

  // Without a declared length the total is 0; taking the larger value lets the byte count stand in
  // for it.
  services.emit(update_state("verifying", got.bytes, std::max(got.total, got.bytes), "正在校验安装包完整性..."));
  // This comes before the rename, so a file with the wrong digest never gets the installer's name.
  if (!digest_matches(expected, got.digest)) {
    remove_quietly(part);
    return Error(kBadDigestText);
  }

  remove_quietly(installer);
  std::error_code ec;
  fs::rename(part, installer, ec);
  if (ec) return Error("准备安装包失败: " + tessarix::fs::system_error_text("rename", part, ec.value()));
  // Run as a program once the drain is over.
  fs::permissions(installer, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Error("准备安装包失败: " + tessarix::fs::system_error_text("chmod", installer, ec.value()));

  // The expected digest travels with the job because drain_and_install hashes the file again from
  // disk before it starts it.
  InstallJob job{dir, installer, expected, version, request.force_now, got.bytes, got.total};
  return drain_and_install(services, updater.timing(), job);
}

}  // namespace

Status run_update_task(AppUpdater& updater, const UpdateServices& services, const UpdateRequest& request) {
  // A caller turned away here returns without touching the flag, which belongs to the update
  // already running.
  if (!updater.try_begin()) return Error(kUpdateBusyText);
  Status s = run_steps(updater, services, request);
  // Only a failure gets here with the flag to clear; a success has asked
  // the application to exit, and no second update may start meanwhile.
  if (!s.ok()) updater.end();
  return s;
}

}  // namespace tessarix::updater
