#include "src/system_monitor/monitor.h"

#include <exception>

namespace tessarix::system_monitor {

Result<SystemSnapshot> Monitor::take_snapshot() {
  std::lock_guard lock(mu_);
  if (poisoned_) return Error("无法读取性能监测状态。");
  try {
    if (!state_) state_.emplace(options_);
    return sample_system(*state_);
  } catch (const std::exception& e) {
    // Only memory running out gets here; the half-updated state is not
    // trusted again.
    poisoned_ = true;
    return Error(e.what());
  }
}

Result<json::OrderedValue> system_monitor(Monitor& monitor, const WindowVisible& visible) {
  auto shown = visible ? visible() : std::nullopt;
  if (!shown || !*shown) return json::OrderedValue(nullptr);
  TX_ASSIGN_OR_RETURN(auto snapshot, monitor.take_snapshot());
  return to_json(snapshot);
}

}  // namespace tessarix::system_monitor
