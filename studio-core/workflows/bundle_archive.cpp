/*
 * Lists the entries of a workflow bundle's ZIP through libarchive, checks them, parses or extracts
 * single entries, and reads and checks the manifest. BundleArchive::open walks the archive once
 * and keeps only a description of each entry; read_json and extract open the stored path again and
 * search from the start, because the reader only moves forward. Neither of them runs
 * check_entries, so a caller who needs the name, folder and total size rules must call it first.
 * unpacked_ carries the extracted total from one extract call to the next. For the manifest,
 * read_manifest settles the JSON shape and check_manifest the limits.
 */
#include "studio-core/workflows/bundle_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <unicode/uchar.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/util/numbers.h"
#include "studio-core/files/archive_reader.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/files/text.h"

namespace tessarix::studio {

namespace {

constexpr const char* kNotZip = "工作流包不是有效 ZIP";
constexpr const char* kUnpackedTooLarge = "工作流包解压后超过 512 MiB";

// The bundle's reads over one archive handle.
class Reader {
 public:
  struct archive* get() const { return r_.a; }

  Status open(const fs::path& path) {
    if (!r_.open(path, ArchiveReader::Format::zip)) return Error(kNotZip).because(message());
    return {};
  }
  std::string message() const { return r_.message(); }
  // Positions the reader at the entry named exactly `name`; false when the
  // archive has none.
  Result<struct archive_entry*> seek(std::string_view name) {
    struct archive_entry* e = nullptr;
    int rc;
    // A header read with ARCHIVE_WARN is still usable, so the search goes on. It starts at the
    // current position, which is why callers seek once on a freshly opened Reader; with duplicate
    // names the first entry wins.
    while ((rc = archive_read_next_header(get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      const char* p = archive_entry_pathname(e);
      if (p && name == p) return e;
    }
    if (rc != ARCHIVE_EOF) return Error(message());
    // A null pointer inside a successful result means "no such entry", which callers can tell from
    // a read failure.
    return static_cast<struct archive_entry*>(nullptr);
  }
  // Up to `limit` decompressed bytes handed to `sink`, in the blocks the
  // reader decompresses into (no copy); gives the count.
  template <class Sink>
  Result<std::uint64_t> copy(std::uint64_t limit, Sink&& sink) {
    std::uint64_t total = 0;
    while (total < limit) {
      // The block belongs to libarchive and is valid only until the next read, so the sink must
      // use or copy it before returning.
      const void* data = nullptr;
      std::size_t n = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(get(), &data, &n, &offset);
      if (rc == ARCHIVE_EOF) break;
      // ARCHIVE_FAILED and ARCHIVE_FATAL are the codes below ARCHIVE_WARN; a block that comes with
      // a mere warning is kept.
      if (rc < ARCHIVE_WARN) return Error(message());
      // Entries are written whole, without holes.
      if (offset != static_cast<la_int64_t>(total)) return Error("archive entry is not contiguous");
      // Cuts the last block at the limit. Callers pass their cap plus one: for a cap of 100 at
      // most 101 bytes are handed on, and a count of 101 proves the entry too long without reading
      // the rest.
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, limit - total));
      TX_TRY(sink(static_cast<const char*>(data), take));
      total += take;
    }
    return total;
  }

 private:
  ArchiveReader r_;
};

// A size that is unset or negative counts as 0 and so passes every comparison with a cap. The
// callers that read data therefore also check the count copy returns.
std::uint64_t declared_size(struct archive_entry* e) {
  if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0) return 0;
  return static_cast<std::uint64_t>(archive_entry_size(e));
}

// The code point at text[i] (valid UTF-8 assumed) and its length.
char32_t code_point(std::string_view s, std::size_t i, std::size_t& len) {
  // char may be signed; without the cast a byte such as 0xC3 would become negative and spoil the
  // shifts.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  len = utf8_length(s, i);
  // Example: the bytes C3 84 give (0x03 << 6) | 0x04 = 0xC4, "Ä".
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Covers NUL to 0x1F, DEL and 0x80 to 0x9F. It must be given decoded code points, since bytes from
// 0x80 to 0x9F are ordinary continuation bytes in UTF-8.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Windows reserves these names whatever the extension, so only the text before the first dot
// counts: "con.tar.gz" gives "CON". "COM0" and "LPT10" are not device names and pass.
bool device_stem(std::string_view component) {
  std::string stem = ascii_upper(component.substr(0, component.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  std::string_view rest = std::string_view(stem).substr(3);
  if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
  // The superscript digits are reserved as well. Each takes two bytes in UTF-8, so the one-byte
  // test above cannot catch them.
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

// The inverse of code_point. Folding can change the encoded length, so bytes cannot be replaced in
// place: U+017F takes two bytes and folds to the single byte "s".
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Case-insensitive file systems compare names one code point at a time,
// so a name is folded the same way: Unicode's simple case folding (ICU),
// which pairs "Ａ" with "ａ" as well as "A" with "a". Names are valid UTF-8
// by the time they are compared.
std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    // Simple folding maps one code point to exactly one, so "ß" stays "ß" and does not clash with
    // "ss".
    const UChar32 c = static_cast<UChar32>(code_point(s, i, len));
    append_utf8(out, static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
    i += len;
  }
  return out;
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  // Validity is settled first because code_point reads continuation bytes without checking that
  // they are there.
  if (name.empty() || !valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 1;
    char32_t c = code_point(name, i, len);
    if (is_control(c)) return false;
    switch (c) {
      case ':': case '\\': case '<': case '>': case '"': case '*': case '?': case '|':
        return false;
      default:
        break;
    }
    i += len;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading, doubled or trailing "/" shows up here as an empty part. Folder entries therefore
    // have to be passed without their final slash. The test also guards the back() calls below.
    if (part.empty() || part == "." || part == "..") return false;
    // Windows drops trailing dots and spaces, so "a.png." would land on "a.png".
    if (part.back() == ' ' || part.back() == '.') return false;
    if (device_stem(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<BundleArchive> BundleArchive::open(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return system_error(ec, path);
  if (size > kMaxBundleBytes) return Error("工作流包超过 512 MiB，请把大文件放到下载清单");
  Reader r;
  TX_TRY(r.open(path));
  BundleArchive out(path);
  struct archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    // Checked before adding: 512 entries fit, and the header of the 513th is refused.
    if (out.entries_.size() == kMaxBundleEntries) return Error("工作流包内文件过多");
    BundleEntry entry;
    const char* p = archive_entry_pathname(e);
    // A name libarchive cannot give becomes empty, which check_entries refuses as unsafe.
    entry.name = p ? p : "";
    entry.directory = entry.name.ends_with('/') || entry.name.ends_with('\\');
    // "nodes/" becomes "nodes". For a name of slashes only, find_last_not_of gives npos, npos + 1
    // wraps to 0, and the result is empty. A trailing backslash stays, so is_safe_entry_name
    // refuses that name.
    entry.trimmed = entry.name.substr(0, entry.name.find_last_not_of('/') + 1);
    entry.symlink = archive_entry_filetype(e) == AE_IFLNK;
    entry.encrypted = archive_entry_is_encrypted(e) != 0;
    entry.declared = declared_size(e);
    out.entries_.push_back(std::move(entry));
  }
  // The loop also ends at a damaged header; only ARCHIVE_EOF means that the list is complete.
  if (rc != ARCHIVE_EOF) return Error(kNotZip).because(r.message());
  return out;
}

Result<std::set<std::string>> BundleArchive::check_entries() const {
  std::set<std::string> files;
  std::set<std::string> seen;  // letter case ignored: one file on Windows and macOS
  std::uint64_t declared = 0;
  for (const auto& e : entries_) {
    if (e.encrypted) return Error("工作流包条目已加密，无法读取：" + e.trimmed);
    // The insert comes last and uses the folded name without its slash, so a file "inputs" and a
    // folder "inputs/" collide, as do "A.png" and "a.png".
    if (!is_safe_entry_name(e.trimmed) || e.symlink || !seen.insert(fold_case(e.trimmed)).second) {
      return Error("工作流包包含不安全、重复或冲突的文件名");
    }
    if (e.directory) {
      if (e.trimmed != "nodes" && e.trimmed != "inputs" && !e.trimmed.starts_with("inputs/")) {
        return Error("工作流包包含未知目录：" + e.trimmed);
      }
      continue;
    }
    // Saturating, so that huge declared sizes stick at the maximum and cannot wrap round to a
    // small sum.
    declared = util::saturating_add(declared, e.declared);
    if (declared > kMaxBundleBytes) return Error(kUnpackedTooLarge);
    files.insert(e.trimmed);
  }
  return files;
}

Result<json::Value> BundleArchive::read_json(std::string_view name) const {
  Reader r;
  TX_TRY(r.open(path_));
  TX_ASSIGN_OR_RETURN(struct archive_entry* e, r.seek(name));
  std::string shown(name);
  if (!e) return Error("工作流包缺少 " + shown);
  Error too_large("工作流包中的 " + shown + " 过大");
  if (declared_size(e) > kMaxBundleJson) return too_large;
  std::string bytes;
  // The one extra byte separates an entry of exactly 16 MiB, which is fine, from a longer one.
  auto copied = r.copy(kMaxBundleJson + 1, [&](const char* data, std::size_t n) -> Status {
    bytes.append(data, n);
    return {};
  });
  if (!copied.ok()) return Error(shown + " 不是有效 JSON").because(copied.error());
  // The data may be longer than the entry declares; what was read counts.
  if (*copied > kMaxBundleJson) return too_large;
  auto value = json::parse(bytes);
  if (!value.ok()) return Error(shown + " 不是有效 JSON").because(value.error());
  return std::move(value).value();
}

Status BundleArchive::extract(std::string_view name, const fs::path& target, std::uint64_t cap) {
  Reader r;
  TX_TRY(r.open(path_));
  TX_ASSIGN_OR_RETURN(struct archive_entry* e, r.seek(name));
  std::string shown(name);
  if (!e) return Error("file not found").because(shown);
  Error too_large("工作流包文件过大：" + shown);
  if (declared_size(e) > cap) return too_large;
  // A bare file name such as "a.png" has an empty parent path and is refused.
  if (target.parent_path().empty() || !target.has_filename()) return Error("文件目录无效");
  TX_TRY(create_dirs(target.parent_path()));
  // An existing target is emptied here. Errors from here on leave the file in place with whatever
  // was written.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error(target);
  // unpacked_ can end one byte past the limit, and min keeps the unsigned subtraction from
  // wrapping then. With 500 MiB unpacked and a cap of 100 MiB, room is 12 MiB, so copying stops 12
  // MiB and one byte in and the total check below refuses the entry.
  std::uint64_t room = kMaxBundleBytes - std::min(unpacked_, kMaxBundleBytes);
  auto copied = r.copy(std::min(cap, room) + 1, [&](const char* data, std::size_t n) -> Status {
    if (int err = tessarix::fs::write_fully(fd, {data, n})) return errno_error(target, err);
    return {};
  });
  ::close(fd);
  if (!copied.ok()) return std::move(copied).error();
  // Added before the checks, so the bytes of an entry refused for its size count towards the total
  // too.
  unpacked_ += *copied;
  if (*copied > cap) return too_large;
  if (unpacked_ > kMaxBundleBytes) return Error(kUnpackedTooLarge);
  return {};
}

}  // namespace tessarix::studio

namespace tessarix::studio {
namespace {

const json::Record<BundleModel>& bundle_model_record() {
  // The order of the members matters: a record may also arrive as an array, which is read by
  // position. The two defaulted members may be absent and then stay "" and 0.
  static const auto r = json::Record<BundleModel>("Model")
                            .required("key", &BundleModel::key)
                            .required("kind", &BundleModel::kind)
                            .required("name", &BundleModel::name)
                            .required("urls", &BundleModel::urls)
                            .defaulted("sha256", &BundleModel::sha256)
                            .defaulted("size_bytes", &BundleModel::size_bytes);
  return r;
}

const json::Record<BundlePack>& bundle_pack_record() {
  static const auto r = json::Record<BundlePack>("Node")
                            .required("version", &BundlePack::version)
                            .required("sha256", &BundlePack::sha256)
                            .required("classes", &BundlePack::classes);
  return r;
}

// Declared ahead because the codec below takes this function as a template argument, while its
// body needs the codecs of BundleModel and BundlePack to be specialized first.
const json::Record<BundleManifest>& bundle_manifest_record();

}  // namespace
}  // namespace tessarix::studio

namespace tessarix::json {
template <>
struct Codec<studio::BundleModel> : RecordCodec<studio::BundleModel, &studio::bundle_model_record> {};
template <>
struct Codec<studio::BundlePack> : RecordCodec<studio::BundlePack, &studio::bundle_pack_record> {};
template <>
struct Codec<studio::BundleManifest>
    : RecordCodec<studio::BundleManifest, &studio::bundle_manifest_record> {};
}  // namespace tessarix::json

namespace tessarix::studio {

namespace {

const json::Record<BundleManifest>& bundle_manifest_record() {
  static const auto r = json::Record<BundleManifest>("Manifest")
                            .required("format", &BundleManifest::format)
                            .required("name", &BundleManifest::name)
                            .required("models", &BundleManifest::models)
                            .required("nodes", &BundleManifest::nodes)
                            .required("verification", &BundleManifest::verification);
  return r;
}

}  // namespace

Result<BundleManifest> read_manifest(const json::Value& value) {
  auto m = json::read_json<BundleManifest>(value);
  if (!m.ok()) return Error("工作流包清单格式无效").because(m.error());
  return std::move(m).value();
}

Status check_manifest(const BundleManifest& m) {
  Error bad("工作流包版本、名称、依赖数量或测试记录无效");
  if (m.format != kBundleFormat || m.verification.empty() || m.models.size() > 128 ||
      m.nodes.size() > 32) {
    return bad;
  }
  // Has to precede the loop, which decodes the name with code_point.
  if (!valid_utf8(m.name)) return bad;
  // Counts code points, not bytes: 120 times "名" is 360 bytes and still passes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < m.name.size();) {
    std::size_t len = 1;
    if (is_control(code_point(m.name, i, len))) return bad;
    i += len;
    ++chars;
  }
  // An empty name gives npos as well, so it is refused together with blank ones.
  if (chars > 120 || m.name.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return bad;
  return {};
}

}  // namespace tessarix::studio
