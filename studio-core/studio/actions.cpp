/*
 * Implements the theme and data-folder actions: arguments come through ActionCall, the store does
 * the work, and failures return early as errors.
 */
#include "studio-core/studio/actions.h"

#include "studio-core/store/studio_records.h"

namespace tessarix::studio {
namespace fs = std::filesystem;

Error action_not_available(std::string_view action) {
  return Error("此功能尚未在本版本中提供：studio/" + std::string(action));
}

// Refuses a bare name, which has no parent, and a root such as "/", which is its own parent.
// Without a desktop hook the caller gets the not-available error.
Status open_folder_of(const ActionCall& c, const fs::path& path, const char* no_parent) {
  if (!path.has_parent_path() || path.parent_path() == path) return Error(no_parent);
  if (!c.desk.open_in_explorer) return c.later();
  return c.desk.open_in_explorer(path.parent_path());
}

Result<json::Value> act_theme(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string theme, c.str("theme"));
  TX_TRY(save_theme(c.studio.store(), theme));
  return empty_reply();
}

Result<json::Value> act_theme_get(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string theme, load_theme(c.studio.store()));
  return json::Value(theme);
}

Result<json::Value> act_open_data(ActionCall& c) {
  TX_TRY(open_folder_of(c, c.studio.data_dir(), "无法找到Tessarin数据目录"));
  return empty_reply();
}

}  // namespace tessarix::studio
