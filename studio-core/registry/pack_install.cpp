/*
 * Installs one node pack for a runtime, from a bundle copy or from the network, into a folder that
 * appears under its final name by a rename. install_node_packs routes an entry: an id in the
 * pinned table goes to install_pinned, which checks SHA-256 and size; anything else is looked up
 * again in the registry and goes to registry_install_pack, which checks the MD5 the archive host
 * publishes. Both unpack and add Python requirements inside a Staging folder in the runtime
 * directory, so an early return discards the partial work. A registry pack's store record is
 * written only once its folder is in place.
 */
#include "studio-core/registry/pack_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "core/text/text.h"
#include "core/util/base64.h"
#include "core/util/random.h"
#include "core/util/sha256.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/downloads/extract.h"
#include "studio-core/downloads/segmented_download.h"
#include "studio-core/files/archive_reader.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/registry/pack_python.h"
#include "studio-core/registry/registry_api.h"
#include "studio-core/registry/registry_lookup.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// 100 MiB, inclusive: the checks refuse only what lies above it, so 104857600 bytes pass and
// 104857601 do not.
constexpr std::uint64_t kMaxArchive = 104857600;
constexpr std::uint64_t kMaxEntries = 20000;
constexpr std::uint64_t kMaxUnpacked = 536870912;
constexpr std::size_t kChunk = 65536;

// A fresh `.tmp<six letters or digits>` folder inside `dir`, removed again
// unless kept.
class Staging {
 public:
  // create_directory returns false without an error when the folder already exists, so a taken
  // name simply leads to the next attempt, as does a file_exists error. Any other error would
  // repeat on each attempt and is returned at once.
  static Result<Staging> create(const fs::path& dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path p = dir / (".tmp" + util::random_alnum(6));
      std::error_code ec;
      if (fs::create_directory(p, ec)) return Staging(p);
      if (ec && ec != std::errc::file_exists) return system_error(ec, p);
    }
    return Error("无法创建临时目录").because(dir.string());
  }
  // Emptying the source path leaves one owner, so the temporary moved into the Result does not
  // delete the folder when it is destroyed.
  Staging(Staging&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    // After install_pinned has renamed the staging folder itself into place, this path no longer
    // exists and remove_all has nothing to do. Errors are dropped because a destructor has no way
    // to return them.
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }

 private:
  explicit Staging(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// A rename cannot cross file systems, which is why staging folders are created in the runtime
// directory and not in the system's temporary folder.
Status rename_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return system_error(ec, to);
  return {};
}

// Moves `ready` to `target`. Whatever a failed install left at `target` is
// first renamed aside into a fresh staging name and removed, so it can never
// block this or a later rename.
Status place_pack_dir(const fs::path& ready, const fs::path& target) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at `target` counts as present and is
  // itself moved aside. If the status cannot be read, the final rename reports the problem.
  auto st = fs::symlink_status(target, ec);
  if (!ec && st.type() != fs::file_type::not_found) {
    // `old` does not exist in the fresh folder, so the rename works whether `target` is a folder,
    // a file or a link. `aside` is destroyed at the end of this block, which deletes the old
    // content before `ready` moves in.
    TX_ASSIGN_OR_RETURN(Staging aside, Staging::create(target.parent_path()));
    fs::path old = aside.path() / "old";
    TX_TRY(rename_dir(target, old));
  }
  return rename_dir(ready, target);
}

// A symbolic link gives false even when it points to a regular file, and so does a path whose
// status cannot be read.
bool regular_no_link(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_regular_file(st);
}

Status write_text_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Buffered bytes may fail only when they are flushed, so the stream is tested after close. A
  // failed open shows up in the same test, because the stream stays in its failed state.
  out.close();
  if (!out) return errno_error(path);
  return {};
}

// Hashes chunk by chunk, so an archive is checked while it is written and never held in memory
// whole. finish_base64 encodes the raw digest bytes, not their hex text, to compare directly with
// the header's value. It ends the computation, so call it once, after the last update.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string finish_base64() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest, &n);
    return util::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The header may be repeated, with the md5 element in any one of its values. A value with
// unprintable bytes is skipped, not treated as a failure, and the first md5 found wins.
std::optional<std::string> published_md5(const http::Headers& headers) {
  for (const auto& value : headers.get_all("x-goog-hash")) {
    if (!visible_ascii(value)) continue;
    if (auto md5 = goog_hash_md5(value)) return md5;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop cannot
  // overflow. "+12" gives 12; "", "+" and "1 2" give nothing.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Step 3 of the registry install: a bundle copy whose size and MD5 match
// what the archive host publishes for the official archive.
bool copy_bundle_archive(const RegistryPack& pack, const fs::path& bundle, const fs::path& release) {
  // A false return means "download instead", never a failed install. A partly written `release`
  // does no harm, because download_release opens the same path with trunc.
  std::error_code ec;
  if (!regular_no_link(bundle)) return false;
  std::uintmax_t size = fs::file_size(bundle, ec);
  // Checked before the HEAD request, so a missing, empty or oversized bundle costs no network
  // traffic.
  if (ec || size < 1 || size > kMaxArchive) return false;
  std::ifstream in(bundle, std::ios::binary);
  if (!in) return false;
  auto client = http::Client(registry_client_options());
  http::Request head;
  head.method = "HEAD";
  head.url = pack.url;
  head.total_timeout = 12s;
  auto reply = client.send(head);
  if (!reply.ok() || reply->status < 200 || reply->status > 299) return false;
  auto length = reply->headers.get("content-length");
  // parse_length returns an optional, and an empty optional compares unequal to any number, so an
  // unreadable length is refused here too.
  if (!length || parse_length(*length) != size) return false;
  auto expected = published_md5(reply->headers);
  if (!expected) return false;
  std::ofstream out(release, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  Md5 md5;
  std::uint64_t copied = 0;
  std::string buffer(kChunk, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    copied += static_cast<std::uint64_t>(got);
    // The file may change while it is read: this stops one that grew past the measured size, and
    // `copied == size` below catches one that shrank.
    if (copied > size) return false;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    md5.update(chunk);
    out.write(chunk.data(), got);
    if (!out) return false;
  }
  // Reaching the end of the file sets eofbit and failbit, which is normal here; only badbit means
  // that reading broke.
  if (in.bad()) return false;
  out.close();
  return out && copied == size && md5.finish_base64() == *expected;
}

// Step 4: the official archive, checked against the MD5 its host publishes.
Status download_release(const RegistryPack& pack, const fs::path& release, const NodeInstallStop& stop) {
  auto client = http::Client(registry_client_options());
  std::ofstream out(release, std::ios::binary | std::ios::trunc);
  if (!out) return errno_error(release);
  Md5 md5;
  // Set by the header callback and read after send returns. `total`, `md5` and `out` are likewise
  // captured by reference, so these locals must outlive the send call.
  std::optional<std::string> expected;
  std::uint64_t total = 0;
  http::Request get;
  get.url = pack.url;
  get.total_timeout = 180s;
  // Above the limit, so that the checks below tell an announced length from
  // a body that grows past it.
  get.max_body_bytes = 2 * kMaxArchive;
  get.max_error_body_bytes = 4096;
  get.sink = http::CallbackSink{
      [&](int status, const http::Headers& headers) -> Status {
        if (status >= 400 && status <= 599) return {};  // reported below with the status
        if (status < 200 || status > 299) return Error(kTextRegistryDownloadInvalid);
        // The length is optional, since a chunked reply has none; such a body is bounded by
        // `total` in the chunk callback. An announced 104857601 is refused here, before any of the
        // body is written.
        if (auto length = headers.get("content-length")) {
          auto n = parse_length(*length);
          if (!n || *n > kMaxArchive) return Error(kTextRegistryDownloadInvalid);
        }
        expected = published_md5(headers);
        // An archive without a published digest cannot be checked: refused
        // before a byte of it is kept.
        if (!expected) return Error(kTextRegistryNoPublishedHash);
        return {};
      },
      [&](std::string_view chunk) -> Status {
        // Asked again for each chunk, so a cancel, shutdown or deadline ends a long transfer
        // midway.
        if (stop.should_stop()) return Error(kTextNodeInstallPaused);
        total += chunk.size();
        if (total > kMaxArchive) return Error(kTextRegistryDownloadTooLarge);
        md5.update(chunk);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) return errno_error(release);
        return {};
      }};
  if (stop.should_stop()) return Error(kTextNodeInstallPaused);
  auto reply = client.send(get);
  if (!reply.ok()) {
    // The client's own body limit, twice kMaxArchive, gives the same message as the limit in the
    // chunk callback.
    if (http::kind_of(reply.error()) == http::ErrorKind::kTooLarge) return Error(kTextRegistryDownloadTooLarge);
    return std::move(reply).error();
  }
  if (reply->status >= 400 && reply->status <= 599) return http_status_error(reply->status, reply->reason, pack.url);
  if (reply->status < 200 || reply->status > 299) return Error(kTextRegistryDownloadInvalid);
  out.close();
  if (!out) return errno_error(release);
  if (!expected || md5.finish_base64() != *expected) return Error(kTextRegistryHashMismatch);
  return {};
}

// Step 5: size, entry count and declared unpacked size, from the central
// directory, before anything is unpacked.
Status check_release(const fs::path& release) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(release, ec);
  if (ec) return system_error(ec, release);
  if (size > kMaxArchive) return Error(kTextPackTooLarge);
  // The ZIP reader refuses an archive of no entries at all (a bare
  // end-of-central-directory record): it has no content.
  if (size == 22) {
    std::ifstream in(release, std::ios::binary);
    char head[4] = {};
    if (in.read(head, 4) && std::string_view(head, 4) == std::string_view("PK\x05\x06", 4)) return Error(kTextPackEmpty);
  }
  ArchiveReader reader;
  if (!reader.open(release, ArchiveReader::Format::zip)) return Error("无法读取节点包 ZIP").because(reader.message());
  std::uint64_t entries = 0, declared = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so only worse results end the check.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Error("无法读取节点包 ZIP").because(reader.message());
    // Folder entries count as well. Entry 20000 passes and entry 20001 is refused.
    if (++entries > kMaxEntries) return Error(kTextPackTooManyFiles);
    // An entry that states no size counts as 0 here; the byte cap during extraction covers what it
    // really holds.
    la_int64_t s = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (s < 0) s = 0;
    // `declared` never exceeds kMaxUnpacked, so the subtraction cannot wrap, and comparing with
    // the remainder avoids overflowing the sum. A first entry claiming 600 MiB gives 629145600 >
    // 536870912 - 0 and is refused.
    if (static_cast<std::uint64_t>(s) > kMaxUnpacked - declared) return Error(kTextPackUnpackedTooLarge);
    declared += static_cast<std::uint64_t>(s);
    archive_read_data_skip(reader.a);
  }
  return {};
}

// Step 7: the folder holding the pack's `__init__.py`.
Result<fs::path> find_pack_source(const fs::path& unpacked) {
  // The pack's files may lie at the top of the archive or inside one single folder. In the second
  // case any further top-level entry, even a stray file, makes the choice ambiguous and is
  // refused.
  if (regular_no_link(unpacked / "__init__.py")) return unpacked;
  std::error_code ec;
  fs::directory_iterator it(unpacked, ec), end;
  if (ec) return system_error(ec, unpacked);
  std::optional<fs::path> only;
  for (; it != end; it.increment(ec)) {
    if (ec) return system_error(ec, unpacked);
    if (only) return Error(kTextRegistryNoEntry);
    only = it->path();
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and its error
  // is only seen here.
  if (ec) return system_error(ec, unpacked);
  if (!only) return Error(kTextPackEmpty);
  if (!regular_no_link(*only / "__init__.py")) return Error(kTextRegistryNoEntry);
  return *only;
}

Status put_pack_record(Studio& studio, const RuntimeSpec& runtime, const RegistryPack& pack) {
  return studio.store().put_text(runtime_scoped_name(studio, runtime), pack.id, serialize_registry_pack(pack));
}

Result<bool> install_pinned(Studio& studio, const RuntimeSpec& runtime, const PinnedNodePack& pack,
                            const fs::path& bundle_archive, const NodeInstallStop& stop) {
  // False here means "already installed", the same value as for a downloaded pack; the bundle is
  // not opened.
  if (pinned_pack_state(studio, pack, runtime)) return false;
  const fs::path runtime_dir = node_pack_runtime_dir(studio, runtime);
  TX_TRY(create_dirs(runtime_dir));
  // Lies outside the staging folder, so archives stay here after the install, whether it succeeds
  // or fails.
  const fs::path downloads = runtime_dir / "downloads";
  TX_ASSIGN_OR_RETURN(Staging staging, Staging::create(runtime_dir));

  fs::path archive;
  bool from_bundle = false;
  // A bundle that is present decides the outcome: if it does not match, the install fails and does
  // not turn to GitHub, unlike the registry path.
  if (is_plain_file(bundle_archive)) {
    TX_TRY(create_dirs(downloads));
    archive = downloads / "bundled.zip";
    std::error_code ec;
    fs::copy_file(bundle_archive, archive, fs::copy_options::overwrite_existing, ec);
    if (ec) return system_error(ec, archive);
    // The copy is hashed, not the source, so the bytes that were checked are the bytes unpacked
    // below.
    TX_ASSIGN_OR_RETURN(util::FileDigest digest, util::sha256_file(archive));
    if (digest.hex != pack.sha256 || digest.size != pack.size) return Error(bundle_pack_mismatch(pack.title));
    from_bundle = true;
  } else {
    TX_ASSIGN_OR_RETURN(DownloadSettings settings, load_download_settings(studio.store()));
    // A pack without a repository is built in and has no download address.
    if (!pack.repository) return Error(kTextBuiltInPackNeedsBundle);
    const std::string url =
        registry_endpoints().github_archive_origin + "/" + *pack.repository + "/zip/" + pack.revision;
    TX_ASSIGN_OR_RETURN(http::Client client,
                        build_download_client(settings.connect_timeout_secs, settings.single_timeout_minutes));
    TX_TRY(create_dirs(downloads));
    TX_ASSIGN_OR_RETURN(archive, segmented_download(client, {url}, downloads / (pack.sha256 + "-" + pack.name + ".zip"),
                                                    pack.sha256, pack.size, settings, stop.probe(),
                                                    [](std::uint64_t, std::uint64_t) {}));
  }

  const fs::path extract = staging.path() / "extract";
  TX_TRY(extract_package(archive, "extension.zip", extract));
  // GitHub archives hold one top folder named after the repository and commit. For
  // "kijai/ComfyUI-KJNodes" the prefix is "ComfyUI-KJNodes", and `top` ends in
  // "ComfyUI-KJNodes-<revision>". A built-in pack uses its name, as in "tessarin-tts-1.0.0".
  const std::string prefix = pack.repository ? pack.repository->substr(pack.repository->find('/') + 1) : pack.name;
  const fs::path top = extract / (prefix + "-" + pack.revision);
  const std::string folder = pinned_pack_folder(pack);
  TX_TRY(create_dirs(staging.path() / "nodes"));
  TX_TRY(create_dirs(staging.path() / "python"));
  const fs::path source = staging.path() / "nodes" / folder;
  TX_TRY(rename_dir(top, source));
  const bool built_in = !pack.repository;
  TX_TRY(install_pack_requirements(studio, runtime, pack.name, source / "requirements.txt",
                                   staging.path() / "python", !built_in, stop.probe()));
  // Runs against the staged `python` folder before the final rename, so a pack that fails the
  // check never appears under its real name.
  if (built_in) TX_TRY(tts_import_check(studio, runtime, pack, staging.path() / "python", stop.probe()));
  // The marker files come after the requirements and the import check, so a folder that carries
  // them has passed both.
  TX_TRY(write_text_file(staging.path() / "installed", pack.revision));
  TX_TRY(write_text_file(staging.path() / "deps-version", "verified-v3"));
  TX_TRY(place_pack_dir(staging.path(), pinned_pack_dir(studio, pack, runtime)));
  return from_bundle;
}

}  // namespace

std::string bundle_pack_mismatch(std::string_view title) {
  return "工作流包内的 " + std::string(title) + " 与客户端锁定版本不匹配";
}

Error install_error(std::string_view name, const Error& cause) {
  return Error("无法安装 " + std::string(name)).because(cause);
}

// An empty probe and a null shutdown flag are skipped, and the default deadline is never reached.
// A deadline equal to the current time already stops. probe() captures `this`, so the object must
// outlive every probe taken from it.
bool NodeInstallStop::should_stop() const {
  if (cancel && cancel()) return true;
  if (shutdown != nullptr && shutdown->load()) return true;
  return std::chrono::steady_clock::now() >= deadline;
}

// Splits at commas and trims each element. "crc32c=AAAAAA==, md5=abc==" gives "abc==": only the
// four-character prefix is cut, so base64 padding stays. The match is case-sensitive.
std::optional<std::string> goog_hash_md5(std::string_view value) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view element = text::trim(value.substr(0, comma));
    if (element.starts_with("md5=")) return std::string(element.substr(4));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

Result<bool> registry_install_pack(Studio& studio, const RuntimeSpec& runtime, const RegistryPack& pack,
                                   const fs::path& bundle_archive, const NodeInstallStop& stop) {
  // Id and version become part of a folder name, so this must precede any path built from them; a
  // version such as "1/../../../elsewhere" would otherwise lead out of the runtime folder.
  if (!registry_pack_names_safe(pack)) return Error(kTextNoPackInstallRecord).because("pack id or version is not a folder name");
  const std::string folder = registry_pack_folder(pack);
  const fs::path runtime_dir = node_pack_runtime_dir(studio, runtime);
  const fs::path pack_dir = runtime_dir / folder;
  bool from_bundle = false;
  if (!node_pack_state(pack_dir, folder)) {
    TX_TRY(create_dirs(runtime_dir));
    TX_ASSIGN_OR_RETURN(Staging staging, Staging::create(runtime_dir));
    // `transport` holds the archive and its unpacked files, `installation` the future pack folder.
    // Only the latter is renamed into place; the rest goes when `staging` is destroyed.
    const fs::path transport = staging.path() / "transport";
    const fs::path installation = staging.path() / "installation";
    TX_TRY(create_dirs(transport));
    const fs::path release = transport / "release.zip";
    from_bundle = copy_bundle_archive(pack, bundle_archive, release);
    if (!from_bundle) TX_TRY(download_release(pack, release, stop));
    TX_TRY(check_release(release));
    // The extraction counts the bytes it writes against the same caps.
    TX_TRY(extract_package(release, "release.zip", transport / "unpacked", nullptr,
                           ExtractLimits{.max_bytes = kMaxUnpacked, .max_entries = kMaxEntries}));
    TX_ASSIGN_OR_RETURN(fs::path source, find_pack_source(transport / "unpacked"));
    TX_TRY(create_dirs(installation / "nodes"));
    TX_TRY(create_dirs(installation / "python"));
    TX_TRY(rename_dir(source, installation / "nodes" / folder));
    // The requirements come from the registry's record, not from a file in the archive. The
    // `python` folder is created above even when there are none.
    if (!pack.dependencies.empty()) {
      TX_TRY(install_requirement_lines(studio, runtime, pack.id, pack.dependencies, installation / "python",
                                       stop.probe()));
    }
    TX_TRY(write_text_file(installation / "installed", pack.version));
    TX_TRY(place_pack_dir(installation, pack_dir));
  }
  // Also reached when the pack was already installed, which restores a lost record. If this write
  // fails, the next call finds the folder in place and only has to write the record.
  TX_TRY(put_pack_record(studio, runtime, pack));
  return from_bundle;
}

Result<bool> install_node_packs(Studio& studio, const RuntimeSpec& runtime, const NodePackEntry& entry,
                                const RegistryClassMap& classes, const fs::path& bundle_archive,
                                const NodeInstallStop& stop) {
  if (stop.should_stop()) return Error(kTextNodeInstallPaused);
  for (const auto& pinned : pinned_node_packs()) {
    // Pinned packs match on id alone and are handled before the registry, so neither the entry's
    // classes nor the class map matter for them.
    if (pinned.name == entry.id) return install_pinned(studio, runtime, pinned, bundle_archive, stop);
  }
  const RegistryPack* recorded = nullptr;
  // The first class with a record picks the pack; whether that pack provides the remaining classes
  // is checked against the fresh lookup below.
  for (const auto& c : entry.classes) {
    if (auto it = classes.find(c); it != classes.end()) {
      recorded = &it->second;
      break;
    }
  }
  if (recorded == nullptr || !registry_pack_names_safe(*recorded)) return Error(kTextNoPackInstallRecord);
  if (node_pack_state_for(studio, runtime, *recorded)) {
    TX_TRY(put_pack_record(studio, runtime, *recorded));
    return false;
  }
  http::Client client(registry_client_options());
  TX_ASSIGN_OR_RETURN(RegistryLookup fresh, registry_lookup(client, recorded->id, recorded->version, std::nullopt));
  // An empty class index counts as not covered, even for an entry without classes.
  bool covered = !fresh.classes.empty();
  for (const auto& c : entry.classes) covered = covered && fresh.classes.contains(c);
  if (!covered) return Error(kTextRegistryIndexChanged);
  // Installs the pack the registry has just returned, not the recorded one, so URL and
  // dependencies are current.
  return registry_install_pack(studio, runtime, fresh.pack, bundle_archive, stop);
}

}  // namespace tessarix::studio
