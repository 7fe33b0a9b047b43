/*
 * Deletes abandoned staging folders and trims old history, working from entry names, modification
 * times and the store's records. `sweep_leftovers` runs the steps in turn, and each ignores its
 * own failures so that the later ones still run. Listings are read completely before anything is
 * deleted, and names must match a strict pattern, so entries of another shape stay. Runtime
 * folders need most care: the active runtimes are looked up first, then old folders are removed,
 * then the records that pointed into them.
 */
#include "studio-core/host/leftovers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/text.h"
#include "core/util/uuid.h"
#include "studio-core/lipsync/environment_install.h"
#include "studio-core/records/records.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kEngines = {kEngineComfy, kEngineLlama, kEngineTela};

// `remove_all` deletes a symbolic link itself and not what it points to. Errors are dropped, so an
// entry that cannot be deleted simply stays.
void remove_entry(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The entries of `dir` (not following links), without failing.
std::vector<fs::directory_entry> entries(const fs::path& dir) {
  // Collected up front because callers delete while they loop, and changing a folder under a live
  // `directory_iterator` gives unspecified results. A missing folder yields an empty list, and an
  // error midway ends the list early.
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  // `symlink_status` looks at the entry itself, so a link to a folder is not a real folder and the
  // sweeps do not descend into it.
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

// A time that cannot be read becomes the oldest possible one, so such an entry sorts last and is
// the first to go.
fs::file_time_type written(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  return ec ? fs::file_time_type::min() : t;
}

// Removes what `doomed` names among the entries of `dir`.
template <typename Pred>
void remove_matching(const fs::path& dir, Pred doomed) {
  for (const auto& e : entries(dir))
    if (doomed(e.path().filename().string())) remove_entry(e.path());
}

// `.bundle-<uuid>` from an import, `.cloud-workflow-…` from a platform
// install: the user workflows folder holds no other dot names.
void sweep_workflow_staging(const fs::path& data_dir) {
  remove_matching(data_dir / "workflows" / "user", [](const std::string& name) {
    return name.starts_with(".bundle-") || name.starts_with(kCloudStagingPrefix);
  });
}

// `.tmp<six>` staging of node-pack installs, one folder per runtime.
void sweep_node_pack_staging(const fs::path& data_dir) {
  for (const auto& runtime : entries(data_dir / "state" / "comfy-node-packs")) {
    if (!is_real_dir(runtime)) continue;
    // Ten characters are the four of ".tmp" and the six that follow.
    remove_matching(runtime.path(),
                    [](const std::string& name) { return name.size() == 10 && name.starts_with(".tmp"); });
  }
}

// `media-input-<six>` and `tts-input-<six>` of a media API job whose
// preparation a kill cut short.
void sweep_media_staging(const fs::path& data_dir) {
  remove_matching(data_dir / "state", [](const std::string& name) {
    for (std::string_view prefix : {"media-input-", "tts-input-"}) {
      if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
      // The six characters after the prefix must be letters or digits: "tts-input-a1B2c3" is
      // removed, "tts-input-a1-2c3" stays. The `unsigned char` parameter is needed because
      // `isalnum` is undefined for negative values.
      return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](unsigned char c) { return std::isalnum(c) != 0; });
    }
    return false;
  });
}

// Matches a dot, at least one more character, ".extract-" and a UUID. In ".pkg.extract-<uuid>" the
// marker is found at 4 and the UUID starts 9 characters later, at 13. `at > 1` rejects a name with
// nothing between the leading dot and the marker.
bool is_extraction_staging(const std::string& name) {
  const auto at = name.rfind(".extract-");
  return name.starts_with(".") && at != std::string::npos && at > 1 &&
         util::is_uuid_text(std::string_view(name).substr(at + 9));
}

// Compares path text only, without touching the disk, so it still works for folders already
// deleted. A folder counts as inside itself (the relative path is "."), a sibling starts with
// "..", and paths with no common root give an empty result.
bool inside(const fs::path& p, const fs::path& folder) {
  auto rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// runtimes/<engine>/<package>/<eight hex>: each install unpacks into a new
// folder. Kept: the one an engine runs from and the newest few others;
// records of runtimes in removed folders go with them.
void sweep_runtime_folders(StudioStore& store, const fs::path& runtimes) {
  std::vector<RuntimeSpec> active;
  for (std::string_view engine : kEngines)
    if (auto spec = get_record<RuntimeSpec>(store, kRuntimeActiveKind, engine, read_runtime_spec); spec.ok() && *spec)
      active.push_back(**spec);
  // Checks the root and the program separately, since either one inside the folder is enough to
  // keep it.
  auto in_use = [&](const fs::path& folder) {
    return std::any_of(active.begin(), active.end(), [&](const RuntimeSpec& s) {
      return inside(s.root, folder) || inside(s.program, folder);
    });
  };

  std::vector<fs::path> removed;
  for (std::string_view engine : kEngines) {
    for (const auto& package : entries(runtimes / engine)) {
      if (!is_real_dir(package)) continue;
      std::vector<std::pair<fs::file_time_type, fs::path>> installs;
      for (const auto& e : entries(package.path())) {
        const std::string name = e.path().filename().string();
        if (is_extraction_staging(name)) {
          // Extraction staging is removed at once, whatever its age, and does not count towards
          // the folders kept.
          remove_entry(e.path());
        } else if (is_real_dir(e) && name.size() == 8 && text::is_hex(name) && !in_use(e.path())) {
          installs.emplace_back(written(e.path()), e.path());
        }
      }
      std::sort(installs.begin(), installs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      // `installs` is sorted newest first and leaves out folders in use. With five unused
      // installs, indices 2, 3 and 4 are removed, and the active one stays in addition to the two
      // kept.
      for (std::size_t i = kKeptInstallFolders; i < installs.size(); ++i) {
        remove_entry(installs[i].second);
        removed.push_back(installs[i].second);
      }
    }
  }
  if (removed.empty()) return;
  for (std::string_view engine : kEngines) {
    // Runs after all folders are handled, because a record is dropped when its root lies in any
    // removed folder, whichever engine listed that folder.
    auto specs = list_records<RuntimeSpec>(store, runtime_kind(engine), read_runtime_spec);
    if (!specs.ok()) continue;
    for (const auto& s : *specs)
      if (std::any_of(removed.begin(), removed.end(), [&](const fs::path& f) { return inside(s.root, f); }))
        (void)store.remove(runtime_kind(engine), s.id);
  }
}

// Finished model downloads leave a record each; the newest stay for the
// downloads list, unfinished ones all stay so they can be resumed.
void prune_finished_downloads(StudioStore& store) {
  // Filled in the order `list_entries` reports, which the trimming below relies on. Ids are only
  // collected during the listing and removed afterwards, so the store is not changed while it is
  // being read.
  std::vector<std::string> finished;  // newest first
  (void)store.list_entries("download", [&](std::string_view id, std::string_view data) -> Status {
    if (!id.starts_with("workflow-model-")) return {};
    // A record that cannot be parsed is not counted as finished and therefore stays.
    if (auto t = read_transfer(data); t.ok() && t->status == "done") finished.emplace_back(id);
    return {};
  });
  for (std::size_t i = kKeptFinishedDownloads; i < finished.size(); ++i) (void)store.remove("download", finished[i]);
}

// logs/<engine>-<uuid>.log, one per engine start.
void prune_engine_logs(const fs::path& logs) {
  std::vector<fs::directory_entry> all = entries(logs);
  for (std::string_view engine : kEngines) {
    const std::string prefix = std::string(engine) + "-";
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    for (const auto& e : all) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
      // Cuts out what lies between the prefix and the four characters of ".log". The prefix ends
      // in "-" and the suffix starts with ".", so they cannot overlap and the length cannot drop
      // below zero.
      if (!util::is_uuid_text(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4))) continue;
      found.emplace_back(written(e.path()), e.path());
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // The limit applies to each engine separately, so frequent starts of one do not push out the
    // logs of another.
    for (std::size_t i = kKeptEngineLogs; i < found.size(); ++i) remove_entry(found[i].second);
  }
}

}  // namespace

void sweep_leftovers(StudioStore& store, const fs::path& data_dir) {
  sweep_workflow_staging(data_dir);
  sweep_node_pack_staging(data_dir);
  sweep_media_staging(data_dir);
  // The runtimes folder is configurable, so its place comes from the store. If the roots cannot be
  // loaded, both sweeps that need it are skipped and the rest still run.
  if (auto roots = load_roots(store); roots.ok()) {
    sweep_runtime_folders(store, roots->runtimes);
    sweep_lipsync_staging(data_dir, roots->runtimes);
  }
  prune_finished_downloads(store);
  prune_engine_logs(data_dir / "logs");
}

}  // namespace tessarix::studio
