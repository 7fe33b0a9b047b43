// The command authority: which commands a page may call, per window label
// and page origin. Built once at start; checked on every call before any
// handler sees it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tessarix::platform::desktop {

enum class ExecutionContext { kLocal, kRemote };

struct Grant {
  ExecutionContext context = ExecutionContext::kLocal;
  std::string remote_url_pattern;  // only for kRemote
  std::vector<std::string> windows;   // exact labels, or "*" for any
  std::vector<std::string> webviews;  // empty: not matched on web-view labels
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Manifest {
  std::optional<std::vector<std::string>> default_set;
  std::map<std::string, Permission> permissions;
};

struct CommandAuthority {
  std::map<std::string, Manifest> manifests;
  std::map<std::string, std::vector<Grant>> allowed;
  std::map<std::string, std::vector<Grant>> denied;

  // The grants that let `command` run from window `window` on a page of
  // the given kind; empty when the call is refused.
  std::vector<Grant> resolve(const std::string& command, const std::string& window,
                             ExecutionContext origin) const;

  // Ok, or the refusal the page receives: "Command <name> not allowed by ACL".
  Status check(const std::string& command, const std::string& window,
               ExecutionContext origin) const;
};

// An app manifest with an allow and a deny permission per command:
// "allow-" / "deny-" + the name with "_" replaced by "-".
Manifest app_manifest(const std::vector<std::string>& commands);

}  // namespace tessarix::platform::desktop
