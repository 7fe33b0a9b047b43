// The claimable workflows the owner switched on, as the worker reads them.
#include "src/agent/claimable_workflows.h"

#include <set>

#include "core/fs/atomic_write.h"
#include "core/json/writer.h"
#include "core/util/time.h"
#include "platform/secret/secret.h"
#include "src/wire/url.h"

namespace tessarix::desktop_agent {

// Cleans a list of workflow slugs, saves it with a timestamp as JSON in the state directory and
// returns what was saved. The set sorts and removes duplicates, and the caller gets the list only
// after the file write succeeded.
Result<std::vector<std::string>> write_claimable_workflows(const DesktopAgent& agent,
                                                           const std::vector<std::string>& slugs) {
  std::set<std::string> kept;
  for (const auto& s : slugs) {
    std::string_view t = wire::trim_space(s);
    // Blank and over-long slugs are dropped without an error: " b ", "a", "b" and "" store as "a",
    // "b".
    if (!t.empty() && t.size() <= 64) kept.emplace(t);
  }
  std::vector<std::string> list(kept.begin(), kept.end());
  std::int64_t now = util::unix_seconds(agent.clock().now());
  json::Writer w;
  w.begin_object();
  w.key("slugs");
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
  w.key("updated_at");
  w.number(static_cast<std::uint64_t>(now < 0 ? 0 : now));
  w.end_object();
  std::string bytes = w.take();
  Status written = fs::write_file_atomic(agent.state_dir() / "claimable-workflows.json", bytes);
  platform::secure_wipe(bytes);
  if (!written.ok()) return written.error();
  return list;
}

}  // namespace tessarix::desktop_agent
