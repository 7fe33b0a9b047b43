/*
 * Turns a case's three lists of links into local files and returns their paths, with counts of
 * downloads and cache hits, as ordered JSON. benchmark_prepare_assets makes the case folder,
 * builds one HTTP client and hands it to download_benchmark_asset list by list. There an entry is
 * either answered from the cache or fetched into a part file, checked against its digest if it has
 * one, and renamed into place. The address is written beside the file last, so a download broken
 * off earlier is not taken for a cached file on the next run.
 */
#include "src/benchmark/assets.h"

#include <algorithm>

#include "core/errors/owner_text.h"
#include "core/errors/system_error.h"
#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/json/members.h"
#include "core/http/address_rule.h"
#include "core/http/web_url.h"
#include "core/util/random.h"
#include "core/util/sha256.h"
#include "src/benchmark/platform_calls.h"
#include "src/wire/url.h"

namespace tessarix::benchmark {
namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;

namespace {

// `prefix` starts both the file name and the label in messages, `member` is the key read from the
// assets and written to the result, and `extension` stands in when the address has no usable one.
struct Kind {
  std::string_view prefix;
  const char* member;
  std::string_view extension;
};
// The row order is the order of downloading and also the key order of the result, because
// ordered_json keeps insertion order.
constexpr Kind kKinds[] = {{"img", "ref_images", "png"}, {"vid", "ref_videos", "mp4"}, {"aud", "ref_audios", "wav"}};

// ASCII only and independent of the locale; bytes of multi-byte characters pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same_digest(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// "img #3": how an entry is named in messages.
std::string entry_label(std::string_view prefix, std::size_t number) {
  return std::string(prefix) + " #" + std::to_string(number);
}

// The address a cached file came from, kept beside it.
fs::path source_file(const fs::path& file) { return file.parent_path() / ("." + file.filename().string() + ".source"); }

// A source file that cannot be read counts as a mismatch, which costs a download instead of
// failing the run. The comparison is byte for byte, query included, so a link whose signature was
// renewed is fetched again.
bool cached_from(const fs::path& file, const std::string& url) {
  auto r = tessarix::fs::read_file_prefix(source_file(file), 64 * 1024);
  return r.ok() && *r && **r == url;
}

}  // namespace

Result<util::FileDigest> file_sha256_and_size(const fs::path& path) {
  util::FileHashFailure why;
  auto d = util::sha256_file(path, &why);
  if (d.ok()) return d;
  switch (why.step) {
    case util::FileHashFailure::Step::kNotRegularFile:
      return system_failure_text("读取文件失败（不是普通文件）：", why.err);
    case util::FileHashFailure::Step::kRead:
      return system_failure_text("读取文件内容失败：", why.err);
    // Shares the general message after the switch.
    case util::FileHashFailure::Step::kOpen:
      break;
  }
  return system_failure_text("读取文件失败：", why.err);
}

// Dots and slashes become "_" too, so a code cannot name a parent folder or add a path level.
// Different codes may share a folder, as "a b" and "a_b" do; a cached file there is still reused
// only for its own address.
std::string case_folder_name(std::string_view code) {
  if (code.empty()) return "default";
  std::string out;
  for (std::size_t i = 0; i < code.size();) {
    unsigned char c = static_cast<unsigned char>(code[i]);
    // One "_" per character, a multi-byte one included.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // The range test stands beside isalnum because a locale may count a high byte as a letter.
    bool keep = n == 1 && (std::isalnum(c) != 0 || c == '-') && c < 0x80;
    out += keep ? static_cast<char>(c) : '_';
    // A multi-byte character cut off at the end has fewer bytes than its lead byte announces; the
    // minimum keeps i within the code.
    i += std::min(n, code.size() - i);
  }
  return out;
}

fs::path case_cache_dir(const fs::path& local_data_dir, std::string_view case_code) {
  return local_data_dir / "benchmarks" / case_folder_name(case_code) / "assets";
}

std::string asset_file_name(std::string_view prefix, std::size_t number, std::string_view url,
                            std::string_view default_extension) {
  std::string_view path = url.substr(0, url.find('?'));
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto sep = path.find_last_of("/\\");
  std::string_view segment = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::string ext;
  auto dot = segment.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && segment != "..") ext = lower(segment.substr(dot + 1));
  // Whatever the address holds, it adds at most six letters or digits to the file name.
  bool usable = !ext.empty() && ext.size() <= 6 &&
                std::all_of(ext.begin(), ext.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) && c > 0; });
  std::string n = std::to_string(number);
  if (n.size() < 2) n = "0" + n;
  return std::string(prefix) + "_" + n + "." + (usable ? ext : std::string(default_extension));
}

Result<ListResult> download_benchmark_asset(const fs::path& dir, std::string_view prefix,
                                            std::string_view default_extension, const nlohmann::json& list,
                                            const http::Client& client, bool allow_loopback) {
  ListResult out;
  // A missing or malformed list is an empty one, not a failure.
  if (!list.is_array()) return out;
  std::size_t number = 0;
  for (const auto& entry : list) {
    // Counted before any entry is skipped, so names and messages follow the position in the list:
    // if entries 2 and 3 are empty, the fourth is still img_04.
    ++number;
    std::string url, digest;
    if (entry.is_string()) {
      url = entry.get<std::string>();
    } else if (entry.is_object()) {
      url = json::text_or_empty(entry, "url");
      digest = json::text_or_empty(entry, "sha256");
    }
    url = std::string(wire::trim_space(url));
    digest = lower(wire::trim_space(digest));
    // Entries that are neither string nor object arrive here with an empty address as well.
    if (url.empty()) continue;

    fs::path file = dir / asset_file_name(prefix, number, url, default_extension);
    std::error_code ec;
    // The address is compared before hashing, so a file from another address is not read through
    // for nothing.
    if (fs::exists(file, ec) && cached_from(file, url)) {
      auto d = file_sha256_and_size(file);
      if (d.ok() && d->size != 0 && (digest.empty() || same_digest(d->hex, digest))) {
        out.paths.push_back(file.string());
        ++out.cached;
        continue;
      }
    }

    std::string label = entry_label(prefix, number);
    if (!http::is_https_or_loopback(url))
      return Error("下载评估素材失败（" + label + "）：只允许 HTTPS 下载地址");
    // A part file of this download's own, so two preparations never write
    // into one file.
    fs::path part = dir / (file.filename().string() + "." + util::random_alnum(12) + ".part");
    http::Request req;
    req.url = url;
    req.sink = http::FileSink{part};
    // 64 GiB; the 64-bit operand matters, since the shift would overflow a 32-bit int.
    req.max_body_bytes = std::uint64_t{64} << 30;
    req.max_error_body_bytes = 64 * 1024;
    // The link is the platform's word, judged at every connection it makes.
    req.address_filter = http::public_address_filter(allow_loopback);
    auto res = client.send(req);
    auto drop_part = [&] { fs::remove(part, ec); };
    if (!res.ok()) {
      drop_part();
      auto kind = http::kind_of(res.error());
      // The client marks a file it could not write with the system's number.
      if (kind == http::ErrorKind::kWriteFailed || system_error_number(res.error()) != 0)
        return Error("写入素材缓存文件失败：" + res.error().chain());
      if (kind == http::ErrorKind::kNotAllowed)
        return Error("下载评估素材失败（" + label + "）：素材地址不在允许的公网范围：" + res.error().chain());
      // These two kinds mean that a body was already arriving, so the message speaks of reading
      // instead of downloading.
      bool began = kind == http::ErrorKind::kInterrupted || kind == http::ErrorKind::kTooLarge;
      return Error((began ? "读取评估素材失败（" : "下载评估素材失败（") + label + "）：" + res.error().chain());
    }
    if (res->status < 200 || res->status > 299) {
      drop_part();
      std::string_view reason = http::reason_phrase(res->status);
      return Error("下载评估素材失败（" + label + "）：HTTP " + std::to_string(res->status) + " " +
                   (reason.empty() ? std::string("<unknown status code>") : std::string(reason)));
    }
    // Hashed while still a part file, so wrong content does not get the cache name or replace an
    // earlier file.
    if (!digest.empty()) {
      auto d = file_sha256_and_size(part);
      if (!d.ok()) {
        drop_part();
        return d.error();
      }
      if (!same_digest(d->hex, digest)) {
        drop_part();
        return Error("评估素材校验失败（" + label + "）：SHA-256 不一致");
      }
    }
    // The old source goes first: a crash between the two steps leaves a
    // file that is downloaded again, never one taken for the wrong address.
    fs::remove(source_file(file), ec);
    // The part file lies in the same folder, so this replaces the old file without copying data.
    fs::rename(part, file, ec);
    if (ec) {
      drop_part();
      return Error("保存素材缓存文件失败：" + ec.message()).with_kind(tessarix::system_kind(ec));
    }
    // If this fails, the file stays without a source and is downloaded again next time.
    if (Status s = tessarix::fs::write_file_atomic(source_file(file), url); !s.ok())
      return Error("保存素材缓存文件失败：" + s.error().chain());
    out.paths.push_back(file.string());
    ++out.downloaded;
  }
  return out;
}

Result<OJ> benchmark_prepare_assets(const fs::path& local_data_dir, std::string_view case_code,
                                    const nlohmann::json& assets, std::string_view platform_origin) {
  fs::path dir = case_cache_dir(local_data_dir, case_code);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("创建素材缓存目录失败：" + ec.message()).with_kind(tessarix::system_kind(ec));
  TX_ASSIGN_OR_RETURN(auto client, benchmark_http_client(180));
  // Loopback only for a platform the owner put on loopback himself.
  auto platform = http::parse_web_url(platform_origin);
  // An origin that cannot be parsed counts as not loopback.
  const bool loopback_platform = platform && http::is_loopback_host(platform->host);
  OJ out = OJ::object();
  std::uint64_t downloaded = 0, cached = 0;
  // A null value that stands in for an absent list.
  static const nlohmann::json kNone;
  for (const auto& kind : kKinds) {
    const nlohmann::json* list = &kNone;
    if (assets.is_object())
      if (auto it = assets.find(kind.member); it != assets.end()) list = &*it;
    TX_ASSIGN_OR_RETURN(auto r, download_benchmark_asset(dir, kind.prefix, kind.extension, *list, client, loopback_platform));
    // Set even when no path was found, so the result has an array for each kind.
    out[kind.member] = r.paths;
    downloaded += r.downloaded;
    cached += r.cached;
  }
  out["downloaded_count"] = downloaded;
  out["cached_count"] = cached;
  return out;
}

}  // namespace tessarix::benchmark
