// The process-wide performance monitor behind the `system_monitor` command:
// one sampler, made on the first call that samples and kept for the life of
// the process, behind a lock so that samples never overlap.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "core/json/value.h"
#include "core/result.h"
#include "src/system_monitor/sampler.h"

namespace tessarix::system_monitor {

class Monitor {
 public:
  explicit Monitor(SamplerOptions options = {}) : options_(std::move(options)) {}

  // One snapshot, under the lock; fails only once a sample has failed
  // while holding it.
  Result<SystemSnapshot> take_snapshot();

 private:
  std::mutex mu_;
  SamplerOptions options_;
  std::optional<SamplerState> state_;
  bool poisoned_ = false;
};

// Whether the calling window is shown; none when that cannot be told.
using WindowVisible = std::function<std::optional<bool>()>;

// The command: null while the window is hidden (nothing is sampled), else
// the snapshot's JSON form.
Result<json::OrderedValue> system_monitor(Monitor& monitor, const WindowVisible& visible);

}  // namespace tessarix::system_monitor
