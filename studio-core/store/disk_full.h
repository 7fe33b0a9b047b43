// A full disk in the owner's words, whichever layer met it.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "core/result.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

// A file system error for a full disk ("No space left on device") said as
// the store says it; any other error as it is.
inline Error as_disk_full(Error e) {
  if (is_disk_full(e)) return e;
  const std::string enospc = std::strerror(ENOSPC);
  bool full = e.text().find(enospc) != std::string::npos;
  for (const auto& cause : e.causes()) full = full || cause.find(enospc) != std::string::npos;
  if (!full) return e;
  return Error(kTextDiskFull).because(e).with_kind(kDiskFullKind);
}

}  // namespace tessarix::studio
