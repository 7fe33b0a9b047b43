/*
 * Takes in a package file only if its SHA-256 is on the accepted list, then reads its models.json
 * and stores the results. Nothing is written until the digest has matched and the weight list has
 * parsed. After that come the zip itself, the weight list and, last, the workflow record, so an
 * error in an earlier step returns before any workflow is registered.
 */
#include "studio-core/workflows/lipsync_import.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/fs/atomic_write.h"
#include "core/text/text.h"
#include "core/util/sha256.h"
#include "core/util/test_switches.h"
#include "studio-core/files/file_io.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/bundle_archive.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {

Result<Profile> read_lipsync_package_profile(const std::string& bytes) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return Error("archive reader unavailable");
  archive_read_support_format_zip(a.get());
  // libarchive reads straight from this buffer without copying it, so `bytes` must stay alive and
  // unchanged until the reader is freed.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "invalid archive");
  }
  auto reader_error = [&] {
    const char* m = archive_error_string(a.get());
    return Error(m ? m : "archive read error");
  };
  struct archive_entry* e = nullptr;
  int rc;
  // ARCHIVE_WARN still gives a usable entry, so the walk goes on. Any other code ends it, and `rc`
  // is kept to tell the end of the archive from a read error.
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname(e);
    // Only the exact top-level name matches: "pkg/models.json" is passed over. The first match
    // returns, so a later duplicate is not looked at.
    if (!name || std::string_view(name) != "models.json") continue;
    std::string text;
    char block[8192];
    la_ssize_t n;
    // The package is verified as a whole; the cap only keeps memory bounded.
    while ((n = archive_read_data(a.get(), block, sizeof block)) > 0) {
      text.append(block, static_cast<std::size_t>(n));
      // Tested after each append, so `text` can pass the cap by at most one block of 8192 bytes.
      if (text.size() > kMaxBundleJson) return Error("models.json 过大");
    }
    // Zero is the normal end of the entry. A negative count is an error, and the part read so far
    // is not parsed.
    if (n < 0) return reader_error();
    return read_profile(text);
  }
  if (rc != ARCHIVE_EOF) return reader_error();
  return Error("file not found").because("models.json");
}

std::vector<std::string> lipsync_package_digests() {
  // Release data: the digests of the two published packages are filled in
  // when a build is cut from them. Until then only the first package's known
  // leading digits stand (they name the workflow id) and no real package
  // matches, so none is taken unverified.
  std::vector<std::string> digests = {
      "8d54e0b7fcb65d766788e0000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000000",
  };
  // Test-only: the packages the tests build, as 64-digit lower-case
  // digests separated by commas.
  if (auto extra = util::test_switch("TESSARIX_LIPSYNC_TEST_DIGESTS")) {
    std::string_view rest(*extra);
    while (!rest.empty()) {
      std::string_view one = rest.substr(0, rest.find(','));
      // The extra 1 skips the comma, and min covers the last item, which has none. For two digests
      // (129 characters) the first pass removes 65 and the second min(64, 65) = 64.
      rest.remove_prefix(std::min(rest.size(), one.size() + 1));
      if (text::is_sha256_hex(one)) digests.emplace_back(one);
    }
  }
  return digests;
}

bool is_lipsync_package_digest(std::string_view digest) {
  auto digests = lipsync_package_digests();
  return digest.size() == 64 && std::find(digests.begin(), digests.end(), digest) != digests.end();
}

Result<Workflow> import_lipsync_bundle(Studio& studio, const fs::path& path,
                                       const std::vector<std::string>& accepted) {
  TX_ASSIGN_OR_RETURN(std::string bytes, read_file_capped(path, kMaxLipsyncPackage + 1));
  std::string digest = util::sha256_hex(bytes);
  if (bytes.size() > kMaxLipsyncPackage ||
      std::find(accepted.begin(), accepted.end(), digest) == accepted.end()) {
    return Error("此 Lipsync 包的校验值与客户端已核验版本不匹配");
  }
  TX_ASSIGN_OR_RETURN(Profile profile, read_lipsync_package_profile(bytes));

  fs::path folder = user_workflow_path(studio.data_dir(), kLipsyncProfile, digest);
  TX_TRY(create_dirs(folder));
  tessarix::fs::AtomicWriteOptions options;
  options.mode = 0644;
  TX_TRY(tessarix::fs::write_atomic(folder / "lipsync.zip", bytes, options));
  TX_TRY(studio.store().put_text(kLipsyncBundleFormat, kLipsyncProfile, write_profile(profile)));

  // The graph stays empty; the revision is the package digest, which ties the record to the exact
  // file.
  Workflow workflow;
  workflow.id = kLipsyncProfile;
  workflow.name = "Lipsync 数字人";
  workflow.revision = digest;
  workflow.engine = WorkflowEngine::comfyui;
  TX_ASSIGN_OR_RETURN(std::string record, write_workflow(workflow));
  TX_TRY(studio.store().put_text("workflow", workflow.id, record));
  return workflow;
}

}  // namespace tessarix::studio
