// Keeps stored paths pointing into the studio folder after the folder itself
// has moved. The folder a store was last opened in is remembered in the
// record config/"studio-folder"; paths are rewritten only from that folder,
// so a root on an unplugged disk is never mistaken for a moved studio.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "studio-core/records/records.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

// Rewrites, in one transaction, every stored path under `old_dir` to the same
// place under `new_dir` (jobs' outputs and media inputs, stored set-up inputs,
// workflow folders, runtime records), moves the roots that sat at their
// defaults along, and brings the previous-models set up to date.
Status rewrite_record_paths(StudioStore& store, const std::filesystem::path& old_dir,
                            const std::filesystem::path& new_dir, Roots roots);

// Run at every opening: rewrites once from the remembered folder when it is
// gone. Never fails the opening.
void check_relocation(StudioStore& store);

}  // namespace tessarix::studio
