// A full disk in the owner's words, whichever layer met it.
#pragma once

#include <cerrno>
#include <string>

#include "core/result.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

// A file system error for a full disk (its kind says so) said as the store
// says it; any other error as it is.
inline Error as_disk_full(Error e) {
  if (!is_disk_full(e) || e.text() == kTextDiskFull) return e;
  return Error(kTextDiskFull).because(e).with_kind(kDiskFullKind);
}

}  // namespace tessarix::studio
