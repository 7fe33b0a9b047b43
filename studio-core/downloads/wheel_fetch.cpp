/*
 * Brings one pinned wheel to a local path and hands back its file URL. The wheel moves through
 * three places: an entry in pip's cache, a store file whose name starts with the digest, and the
 * final name in the destination directory. Each step fills the next by hard link where it can, so
 * the bytes need not be duplicated. The store file goes through segmented_download even when it
 * already exists, and only after that succeeds is the destination touched.
 */
#include "studio-core/downloads/wheel_fetch.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "core/util/sha256.h"
#include "studio-core/downloads/segmented_download.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"

namespace tessarix::studio {
namespace {

std::string sha224_hex(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, EVP_sha224(), nullptr);
  return util::to_hex(out, n);
}

// A hard link fails when the two paths are on different filesystems or the name is taken; the copy
// is the fallback. Its bytes are hashed while being written and compared before the commit, so a
// damaged copy never gets the final name. A recorded size of 0 means unknown and skips the size
// check.
Status link_or_verified_copy(const fs::path& from, const fs::path& to, const WheelRecord& w) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  fs::path temp = to.parent_path() / ("." + to.filename().string() + ".copy");
  TempFile guard(temp);
  std::error_code ec;
  fs::remove(temp, ec);
  TX_ASSIGN_OR_RETURN(util::FileDigest d, copy_hashing(from, temp));
  if (d.hex != w.sha256 || (w.size != 0 && d.size != w.size))
    return Error("复制 Python 安装包后校验失败").because(to.string());
  TX_TRY(commit_file(temp, to));
  guard.release();
  return {};
}

}  // namespace

fs::path pip_cache_entry(const fs::path& cache_dir, const std::string& url) {
  std::string k = sha224_hex(url);
  fs::path p = cache_dir / "http-v2";
  // The first five hex digits become five nested directories: a key starting "3fa9c" gives
  // http-v2/3/f/a/9/c/.
  for (int i = 0; i < 5; ++i) p /= std::string(1, k[static_cast<std::size_t>(i)]);
  return p / (k + ".body");
}

Result<std::string> file_url(const fs::path& path) {
  if (!path.is_absolute()) return Error("无法引用本地 Python 安装包");
  std::string text = path.generic_string();
  if (!valid_utf8(text)) return Error("无法引用本地 Python 安装包");
  std::string out = "file://";
  static const char* hex = "0123456789ABCDEF";
  // The unsigned type keeps bytes above 0x7F positive, so c >> 4 stays a valid index from 0 to 15.
  // Each byte of a multi-byte character is escaped on its own.
  for (unsigned char c : text) {
    bool plain = std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<std::string> fetch_python_wheel(const fs::path& cache_dir, const WheelRecord& wheel, const fs::path& dst,
                                       const std::string& label_prefix, const http::Client& client,
                                       const DownloadSettings& settings, const CancelProbe& stop,
                                       const WheelProgressSink& sink) {
  if (stop()) return Error(kTextPaused);
  const std::string label = label_prefix + " · " + wheel.file_name;
  TX_TRY(sink(label, 0, wheel.size, 0));
  // The file name becomes a path part: only as a plain name.
  if (!plain_name(wheel.file_name) || wheel.file_name.size() > 255)
    return Error("Python 依赖文件名无效").because(wheel.file_name);
  const fs::path store = cache_dir / "files";
  const fs::path target = store / (wheel.sha256 + "-" + wheel.file_name);
  if (!is_plain_file(target)) {
    fs::path entry = pip_cache_entry(cache_dir, wheel.url);
    if (is_plain_file(entry)) {
      auto d = util::sha256_file(entry);
      if (d && d->hex == wheel.sha256) {
        // The link result is ignored because a missing target only means the download below
        // fetches the wheel.
        TX_TRY(create_dirs(store));
        (void)::link(entry.c_str(), target.c_str());
      }
    }
  }
  auto wrap = [&](const Error& e) {
    return Error("下载 Python 依赖 " + wheel.file_name + " 失败").because(e);
  };
  if (auto s = create_dirs(store); !s.ok()) return wrap(s.error());

  using Clock = std::chrono::steady_clock;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> sample;
  std::uint64_t rate = 0;
  std::optional<Error> sink_error;
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    auto now = Clock::now();
    if (!sample) {
      // The first call only sets the baseline. Later the rate is renewed at most every 400 ms and
      // repeated in between: 2,000,000 bytes in 0.5 s gives 4,000,000. A count that went backwards
      // gives 0 instead of an unsigned wraparound.
      sample = {now, done};
      rate = 0;
    } else if (now - sample->first >= std::chrono::milliseconds(400)) {
      double secs = std::chrono::duration<double>(now - sample->first).count();
      rate = done > sample->second ? static_cast<std::uint64_t>(static_cast<double>(done - sample->second) / secs) : 0;
      sample = {now, done};
    }
    if (auto s = sink(label, done, total, rate); !s.ok()) sink_error = s.error();
  };
  // A file already in the store is hashed again here before it is used.
  auto got = segmented_download(client, {wheel.url}, target, wheel.sha256, wheel.size, settings, stop, progress);
  if (!got) return wrap(got.error());
  // Reached only after a successful download, so a download error takes precedence over a sink
  // error.
  if (sink_error) return *sink_error;

  const fs::path final_file = dst / wheel.file_name;
  if (is_plain_file(final_file)) {
    // An existing copy is used only when it is the pinned file.
    auto d = util::sha256_file(final_file);
    // A copy that can't be hashed counts as a wrong one. It has to be removed, since link()
    // refuses an existing name.
    if (!d || d->hex != wheel.sha256) {
      std::error_code ec;
      fs::remove(final_file, ec);
      if (ec) return system_error(ec, final_file);
    }
  }
  if (!is_plain_file(final_file)) TX_TRY(link_or_verified_copy(target, final_file, wheel));
  std::error_code ec;
  fs::path absolute = fs::absolute(final_file, ec);
  if (ec) return system_error(ec, final_file);
  return file_url(absolute);
}

}  // namespace tessarix::studio
