#include "studio-core/install/install_actions.h"

#include "studio-core/install/studio_tasks.h"
#include "studio-core/studio/actions.h"

namespace tessarix::studio {

void active_task_request_cancel(Studio& studio, const std::string& key) {
  std::lock_guard lock(studio.active_tasks.lock);
  auto it = studio.active_tasks.tasks.find(active_task_key(key));
  if (it != studio.active_tasks.tasks.end() && it->second) *it->second = true;
}

Result<json::Value> act_prepare(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  // The lip-sync environment arrives with its own installer, not yet in
  // this version.
  if (id == "lipsync-environment") return c.later();
  TX_TRY(start_install_item(c.shared, id));
  return empty_reply();
}

Result<json::Value> act_pause(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string key, c.str("id"));
  active_task_request_cancel(c.studio, key);
  return empty_reply();
}

Result<json::Value> act_lipsync_download(ActionCall& c) {
  const json::Value& retry = studio_arg(c.args, "retry_files");
  if (!retry.is_null()) TX_TRY(json_string_list(retry));
  TX_TRY(c.str("id"));
  return c.later();
}

}  // namespace tessarix::studio
