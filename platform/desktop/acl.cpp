/*
 * Decides whether a page's command may run, from grants keyed by command name. Denials are looked
 * at first, then the allowed grants that fit the window and origin are collected; a check passes
 * when at least one is left. The manifest builder stands apart and only names permissions.
 */
#include "platform/desktop/acl.h"

#include <algorithm>

namespace tessarix::platform::desktop {
namespace {

// Labels compare exactly, letter case included; an empty list matches no window.
bool window_matches(const Grant& g, const std::string& window) {
  return std::any_of(g.windows.begin(), g.windows.end(),
                     [&](const std::string& p) { return p == "*" || p == window; });
}

}  // namespace

std::vector<Grant> CommandAuthority::resolve(const std::string& command, const std::string& window,
                                             ExecutionContext origin) const {
  std::vector<Grant> out;
  if (denied.count(command)) {
    // One matching denial outweighs every allowed grant.
    for (const auto& g : denied.at(command))
      if (g.context == origin && window_matches(g, window)) return {};
  }
  auto it = allowed.find(command);
  if (it == allowed.end()) return out;
  for (const auto& g : it->second)
    if (g.context == origin && window_matches(g, window)) out.push_back(g);
  return out;
}

Status CommandAuthority::check(const std::string& command, const std::string& window,
                               ExecutionContext origin) const {
  if (resolve(command, window, origin).empty())
    return Error("Command " + command + " not allowed by ACL");
  return ok_status();
}

Manifest app_manifest(const std::vector<std::string>& commands) {
  Manifest m;
  for (const auto& c : commands) {
    std::string dashed = c;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    // emplace keeps the first entry, so a command listed twice changes nothing.
    m.permissions.emplace("allow-" + dashed, Permission{"allow-" + dashed, {c}, {}});
    m.permissions.emplace("deny-" + dashed, Permission{"deny-" + dashed, {}, {c}});
  }
  return m;
}

}  // namespace tessarix::platform::desktop
