// The studio's three data roots and the set of models roots that moves left
// behind. Defaults follow the studio folder: models, runtimes, library.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"
#include "studio-core/files/paths.h"
#include "studio-core/records/records.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

inline constexpr const char* kRootFolderNames[3] = {"models", "runtimes", "library"};

Roots roots_under(const fs::path& base);
// The stored roots, or the defaults under the store's folder. Never writes.
Result<Roots> load_roots(StudioStore& store);
// The stored roots only.
Result<std::optional<Roots>> load_stored_roots(StudioStore& store);
// The stored set plus, always, the default models folder.
Result<PathSet> load_previous_model_roots(StudioStore& store);

// Inside the caller's transaction.
Status save_roots(Connection& conn, const Roots& roots);
Status save_previous_model_roots(Connection& conn, const PathSet& set);

fs::path& root_of(Roots& roots, int index);

// Removes the temporary files that killed imports and library moves left
// among the model objects; opening the store does it first. Callers hold
// the import lock, or run before any import.
void clear_interrupted_imports(const fs::path& models_root);

}  // namespace tessarix::studio
