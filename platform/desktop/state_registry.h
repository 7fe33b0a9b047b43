// Process-wide states, one value per type, looked up by type from any
// thread. The first value registered for a type wins, so a late duplicate
// can never replace a state that commands already hold.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace tessarix::platform::desktop {

class StateRegistry {
 public:
  // True when the value was stored; false when the type was already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value, or null when the type was never registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::any> states_;
};

}  // namespace tessarix::platform::desktop
