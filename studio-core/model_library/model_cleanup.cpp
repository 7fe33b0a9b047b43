/*
 * Lists model files left on earlier models roots and deletes the ones requested. model_cleanup
 * only reads: it looks on each usable old root for files of the recorded digests and lipsync
 * weights, gathers them into removal sets and compares the current files by size.
 * clean_model_backups first shuts out other work, then builds that report afresh, matches the ids
 * against it and hashes the current files of an entry before deleting its old ones.
 * contained_file_metadata guards both ends, when a path is collected and again when it is deleted.
 */
#include "studio-core/model_library/model_cleanup.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include "core/errors/system_error.h"
#include "core/util/numbers.h"
#include "core/util/sha256.h"
#include "studio-core/files/file_io.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/store/roots.h"
#include "studio-core/downloads/segment_cache.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio {
namespace {

constexpr const char* kBusy = "下载或工作流正在运行，请在任务结束后清理旧盘副本";
constexpr const char* kListChanged = "清理列表已变化，请重新检查旧盘文件";
constexpr const char* kNoCopy = "当前目录尚无完整副本，已保留旧文件";
constexpr const char* kCheckFailed = "当前目录的模型校验失败，已保留旧文件";

// symlink_status does not follow links, so a link to a folder fails here, as does a missing path.
bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory && !ec;
}

// "+"? digits, fitting 64 bits, then ".done": a segment marker.
bool segment_marker_name(const std::string& name) {
  // "+16777216.done" passes: the suffix and the sign come off and "16777216" parses. A bare
  // ".done" has no digits and is stopped by the length test.
  constexpr std::string_view kDone = ".done";
  if (name.size() <= kDone.size() || !name.ends_with(kDone)) return false;
  std::string_view digits(name.data(), name.size() - kDone.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return util::parse_u64(digits).has_value();
}

// Missing files, links and folders are passed over without an error, so callers can offer every
// path a model might have had.
void add_if_plain(const fs::path& root, const fs::path& path, RemovalSet& removal) {
  auto meta = contained_file_metadata(root, path);
  if (meta && meta->type == fs::file_type::regular) removal.insert(path);
}

// Compares sizes without reading contents, which keeps the preview quick; verify_current_copy does
// the hashing before a deletion. An empty list would count as complete, so callers must name at
// least one current file.
bool current_copy_complete(const fs::path& current_root, const CleanupEntry& e) {
  for (const auto& f : e.current_files) {
    auto meta = contained_file_metadata(current_root, f);
    if (!meta || meta->type != fs::file_type::regular || meta->size != e.expected_size) return false;
  }
  return true;
}

// Needs a non-empty current_files, since the id uses its first element. The id leaves out the
// removal set, so it stays the same between preview and clean even if some old files have gone
// meanwhile.
void finish_entry(const fs::path& current_root, CleanupEntry e, std::vector<CleanupEntry>& out) {
  if (e.removal.empty()) return;
  e.can_clean = current_copy_complete(current_root, e);
  e.id = util::sha256_hex(e.old_root.string() + "\n" + e.kind + "\n" + e.current_files.front().string());
  out.push_back(std::move(e));
}

// The usable old roots: canonical, real folders, disjoint from the current
// root, sorted and without repeats.
std::vector<fs::path> usable_old_roots(const PathSet& previous, const fs::path& current) {
  PathSet usable;
  for (const auto& p : previous.items()) {
    auto canonical = canonical_path(p);
    // The link test looks at the path as stored: the canonical form has its links resolved and
    // would pass.
    if (!canonical || !is_real_folder(p)) continue;
    // With one root inside the other, a file could be both the old copy to delete and the current
    // copy that justifies deleting it.
    if (path_within(*canonical, current) || path_within(current, *canonical)) continue;
    usable.insert(*canonical);
  }
  return usable.items();
}

// Holds the download bookkeeping's mark for the clean, so no download
// starts and no second clean runs meanwhile.
class DownloadHold {
 public:
  // Test and mark happen under one lock, so two cleans can't both see the gate open. When refused,
  // held_ stays false and the destructor leaves the other holder's mark alone.
  explicit DownloadHold(Studio& studio) : studio_(studio) {
    std::lock_guard lock(studio_.download_gate.lock);
    if (studio_.download_gate.active != 0 || studio_.download_gate.closed) return;
    studio_.download_gate.closed = true;
    held_ = true;
  }
  ~DownloadHold() {
    if (!held_) return;
    std::lock_guard lock(studio_.download_gate.lock);
    studio_.download_gate.closed = false;
  }
  DownloadHold(const DownloadHold&) = delete;
  DownloadHold& operator=(const DownloadHold&) = delete;
  bool held() const { return held_; }

 private:
  Studio& studio_;
  bool held_ = false;
};

// Why an entry was left: the message and its causes.
Status verify_current_copy(const fs::path& current_root, const CleanupEntry& e) {
  // One bad file fails the entry. The containment test comes before the hash, so a link is refused
  // rather than read through; a read error keeps its own message instead of kCheckFailed.
  for (const auto& f : e.current_files) {
    if (!contained_file_metadata(current_root, f)) return Error(kCheckFailed);
    TX_ASSIGN_OR_RETURN(util::FileDigest d, sha256_file(f));
    if (d.hex != e.expected_sha || d.size != e.expected_size) return Error(kCheckFailed);
  }
  return {};
}

Status delete_entry_files(const CleanupEntry& e) {
  // Each path is tested again because the disk may have changed since the report. A file already
  // gone is no failure, but the first one that can't be removed stops the entry, and those deleted
  // before it stay deleted.
  for (const auto& p : e.removal) {
    auto meta = contained_file_metadata(e.old_root, p);
    if (!meta || meta->type != fs::file_type::regular) continue;
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return Error("无法清理 " + p.string()).because(tessarix::system_error(ec));
  }
  // Segment folders go once they are empty; anything else in them stays.
  PathSet folders;
  // The extension test keeps the parents of ordinary model files out, so those folders stay even
  // when empty.
  for (const auto& p : e.removal)
    if (p.parent_path().extension() == ".segments") folders.insert(p.parent_path());
  for (const auto& dir : folders.items()) {
    auto meta = contained_file_metadata(e.old_root, dir);
    if (!meta || meta->type != fs::file_type::directory) continue;
    std::error_code ec;
    // A folder that can't be read or removed does not fail the entry, as its collected files are
    // already gone.
    if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
  }
  return {};
}

}  // namespace

// `root` must be canonical itself. If it ran through a link, every path below would resolve to
// something else and be refused.
std::optional<FileMeta> contained_file_metadata(const fs::path& root, const fs::path& path) {
  auto rest = path_rest(path, root);
  if (!rest || !plain_relative(*rest)) return std::nullopt;
  // Only ordinary names below the root: no "." or ".." anywhere.
  for (size_t i = 0; i <= rest->size();) {
    // For "a/f", size 3, the parts end at 1 and 3; the last search finds no slash, min gives the
    // size, and i becomes 4, which ends the loop.
    size_t end = std::min(rest->find('/', i), rest->size());
    std::string_view part = std::string_view(*rest).substr(i, end - i);
    if (part == "." || part == "..") return std::nullopt;
    i = end + 1;
  }
  // Catches a link in a parent folder, which the symlink_status test below can't see because it
  // looks at the last name only.
  auto resolved = canonical_path(path);
  if (!resolved || !same_path(*resolved, path)) return std::nullopt;
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::symlink || st.type() == fs::file_type::not_found)
    return std::nullopt;
  FileMeta meta{st.type(), 0};
  if (st.type() == fs::file_type::regular) {
    meta.size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
  }
  return meta;
}

Status collect_download_leftovers(const fs::path& old_root, const fs::path& target,
                                  RemovalSet& removal) {
  add_if_plain(old_root, target, removal);
  add_if_plain(old_root, partial_file(target), removal);
  fs::path segments = segments_folder(target);
  // No segments folder is a normal case: the target and its partial file may already have been
  // added.
  auto meta = contained_file_metadata(old_root, segments);
  if (!meta || meta->type != fs::file_type::directory) return {};
  std::error_code ec;
  fs::directory_iterator it(segments, ec);
  if (ec) return system_error(ec, segments);
  // The non-throwing increment leaves a read error in ec. It is checked after the loop, so a
  // half-read folder fails the call instead of passing as a short list.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == "segment-mib" || name == "data" || segment_marker_name(name))
      add_if_plain(old_root, it->path(), removal);
  }
  if (ec) return system_error(ec, segments);
  return {};
}

Result<CleanupReport> model_cleanup(Studio& studio) {
  StudioStore& store = studio.store();
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(store));
  CleanupReport report;
  auto current = canonical_path(roots.models);
  // A current root that can't be resolved gives a report without entries, so nothing can be
  // offered for deletion.
  if (!current) {
    report.current_root = roots.models;
    return report;
  }
  const fs::path& c = *current;
  report.current_root = c;
  TX_ASSIGN_OR_RETURN(PathSet previous, load_previous_model_roots(store));
  std::vector<fs::path> old_roots = usable_old_roots(previous, c);

  TX_ASSIGN_OR_RETURN(std::vector<Model> models, list_records<Model>(store, "model", read_model));
  std::map<std::string, std::vector<Model>> groups;  // ascending digest, newest first inside
  for (auto& m : models) groups[m.sha].push_back(std::move(m));
  TX_ASSIGN_OR_RETURN(std::optional<Profile> profile, get_lipsync_profile(store, kLipsyncProfile));
  std::vector<Weight> weights;
  // A weight's path is joined to both roots below, so those that fail the path check are dropped
  // first.
  if (profile)
    for (const auto& w : profile->models)
      if (weight_paths_safe(w)) weights.push_back(w);

  // Entries come out by old root, then by ascending digest, then the weights; the preview and the
  // skipped list keep this order.
  for (const auto& r : old_roots) {
    for (const auto& [sha, group] : groups) {
      CleanupEntry e;
      e.name = group.front().name;
      e.old_root = r;
      e.kind = kLibraryCopyKind;
      e.expected_sha = sha;
      e.expected_size = group.front().bytes;
      std::vector<fs::path> candidates{model_object_path(r, sha)};
      // The object path has to come first, because finish_entry builds the id from it.
      e.current_files.push_back(model_object_path(c, sha));
      for (const auto& m : group) {
        candidates.push_back(model_index_path(r, m));
        // For "gguf" models no view path is looked for on the old root or demanded on the current
        // one.
        if (m.role != "gguf") {
          candidates.push_back(comfy_view_path(r, m));
          e.current_files.push_back(comfy_view_path(c, m));
        }
        // Records with the same digest can differ in name, so leftovers are looked up once per
        // record; the set absorbs repeats.
        std::string staged = sha + "-" + m.name;
        TX_TRY(collect_download_leftovers(r, r / ".incoming" / staged, e.removal));
        TX_TRY(collect_download_leftovers(r, r / ".incoming" / "workflow-models" / staged, e.removal));
      }
      for (const auto& p : candidates) add_if_plain(r, p, e.removal);
      finish_entry(c, std::move(e), report.entries);
    }
    for (const auto& w : weights) {
      fs::path bundle = r / "workflow-bundles" / kLipsyncProfile;
      CleanupEntry e;
      e.name = w.name;
      e.old_root = r;
      e.kind = kWorkflowModelKind;
      e.current_files = {c / "workflow-bundles" / kLipsyncProfile / w.path};
      e.expected_sha = w.sha256;
      e.expected_size = w.size;
      add_if_plain(r, bundle / w.path, e.removal);
      TX_TRY(collect_download_leftovers(r, bundle / "downloads" / (w.sha256 + "-" + w.name), e.removal));
      finish_entry(c, std::move(e), report.entries);
    }
  }
  return report;
}

Result<json::Value> model_cleanup_preview(Studio& studio) {
  TX_ASSIGN_OR_RETURN(CleanupReport report, model_cleanup(studio));
  json::Value entries = json::Value::array();
  for (const auto& e : report.entries)
    entries.push_back({{"id", e.id},
                       {"name", e.name},
                       {"old_root", e.old_root.string()},
                       {"kind", e.kind},
                       {"can_clean", e.can_clean}});
  return json::Value{{"current_root", report.current_root.string()}, {"entries", std::move(entries)}};
}

Result<json::Value> clean_model_backups(Studio& studio, const json::Value& ids_arg) {
  TX_ASSIGN_OR_RETURN(std::vector<std::string> ids, json_string_list(ids_arg));

  // None of these locks is waited for except the two short-lived inner ones: a busy engine or gate
  // refuses at once. All the holds last until the function returns, so they cover the deletions
  // too.
  std::unique_lock engine(studio.operation_lock, std::try_to_lock);
  if (!engine.owns_lock()) return Error(kBusy);
  DownloadHold hold(studio);
  if (!hold.held()) return Error(kBusy);
  std::lock_guard tasks(studio.active_tasks.lock);
  if (studio.install_hold.load()) return Error(kBusy);
  TX_ASSIGN_OR_RETURN(bool jobs, has_active_jobs(studio.store()));
  if (jobs || !studio.active_tasks.tasks.empty()) return Error(kBusy);

  // Built only after the holds are taken, so the ids are matched against the disk as it is now and
  // not as the preview saw it.
  TX_ASSIGN_OR_RETURN(CleanupReport report, model_cleanup(studio));
  std::set<std::string> requested(ids.begin(), ids.end());
  if (requested.empty()) return Error(kListChanged);
  // All ids are checked before the first deletion: one unknown id refuses the whole request.
  for (const auto& id : requested) {
    bool known = false;
    for (const auto& e : report.entries) known = known || e.id == id;
    if (!known) return Error(kListChanged);
  }

  std::uint64_t cleaned = 0;
  json::Value skipped = json::Value::array();
  // Walks the report, not the ids, so duplicates in the request have no effect. A failed entry is
  // noted and the next one still runs.
  for (const auto& e : report.entries) {
    if (!requested.contains(e.id)) continue;
    Status outcome = e.can_clean ? verify_current_copy(report.current_root, e) : Status(Error(kNoCopy));
    if (outcome.ok()) outcome = delete_entry_files(e);
    if (!outcome.ok()) {
      // This also takes in an entry whose deletion stopped halfway, so a skipped entry may have
      // lost some of its old files.
      skipped.push_back(e.name + " · " + outcome.error().chain());
      continue;
    }
    ++cleaned;
  }
  return json::Value{{"cleaned", cleaned}, {"skipped", std::move(skipped)}};
}

}  // namespace tessarix::studio
