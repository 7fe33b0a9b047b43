/*
 * Starts background installs and asks running ones to stop. Pausing only sets the task's shared
 * flag under the table lock and replies at once, without waiting for the task to end.
 */
#include "studio-core/install/install_actions.h"

#include "studio-core/install/studio_tasks.h"
#include "studio-core/studio/actions.h"

namespace tessarix::studio {

void active_task_request_cancel(Studio& studio, const std::string& key) {
  std::lock_guard lock(studio.active_tasks.lock);
  auto it = studio.active_tasks.tasks.find(active_task_key(key));
  // The entry stays in the table, and one without a flag is skipped.
  if (it != studio.active_tasks.tasks.end() && it->second) *it->second = true;
}

Result<json::Value> act_prepare(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_TRY(start_install_item(c.shared, id));
  return empty_reply();
}

Result<json::Value> act_pause(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string key, c.str("id"));
  active_task_request_cancel(c.studio, key);
  return empty_reply();
}

}  // namespace tessarix::studio
