/*
 * Keeps the studio's roots and the earlier models roots as "config" records, and clears leftover
 * temporary files below a models root. Loads fill gaps with defaults worked out from the store's
 * folder, while saves write through the caller's Connection and so join its open transaction.
 */
#include "studio-core/store/roots.h"

#include <system_error>

#include "studio-core/files/file_io.h"

namespace tessarix::studio {

Roots roots_under(const fs::path& base) {
  return {base / "models", base / "runtimes", base / "library"};
}

Result<std::optional<Roots>> load_stored_roots(StudioStore& store) {
  return get_record<Roots>(store, "config", "roots", read_roots);
}

Result<Roots> load_roots(StudioStore& store) {
  // A failed read is returned as an error; only an absent record leads to the defaults.
  TX_ASSIGN_OR_RETURN(std::optional<Roots> stored, load_stored_roots(store));
  if (stored) return *stored;
  return roots_under(store.dir());
}

Result<PathSet> load_previous_model_roots(StudioStore& store) {
  TX_ASSIGN_OR_RETURN(auto stored, get_record<std::vector<fs::path>>(
                                       store, "config", "previous-model-roots", read_path_list));
  PathSet set;
  if (stored)
    for (const auto& p : *stored) set.insert(p);
  set.insert(store.dir() / "models");
  return set;
}

Status save_roots(Connection& conn, const Roots& roots) {
  TX_ASSIGN_OR_RETURN(std::string text, write_roots(roots));
  return conn.upsert("config", "roots", text);
}

Status save_previous_model_roots(Connection& conn, const PathSet& set) {
  TX_ASSIGN_OR_RETURN(std::string text, write_path_list(set.items()));
  return conn.upsert("config", "previous-model-roots", text);
}

fs::path& root_of(Roots& roots, int index) {
  // Same order as kRootFolderNames, so 2 gives results, whose default folder is "library"; any
  // other index lands there too.
  return index == 0 ? roots.models : index == 1 ? roots.runtimes : roots.results;
}

void clear_interrupted_imports(const fs::path& models_root) {
  fs::path objects = models_root / "objects" / "sha256";
  clear_interrupted_copies(objects);
  std::error_code ec;
  fs::directory_iterator it(objects, ec);
  // A missing objects folder sets ec and skips the loop; a failed increment ends it quietly.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a directory is passed over.
    if (fs::symlink_status(it->path(), type_ec).type() == fs::file_type::directory)
      clear_interrupted_copies(it->path());
  }
}

}  // namespace tessarix::studio
