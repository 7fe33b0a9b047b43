// The engine a studio slot holds, as tests look at it.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "studio-core/studio/studio.h"

namespace tessarix::studio::testing {

// The process id of the engine running in `slot`; 0 when there is none.
inline pid_t engine_pid(EngineSlot& slot) {
  std::lock_guard lock(slot.lock);
  return slot.process ? slot.process->child.pid() : 0;
}

}  // namespace tessarix::studio::testing
