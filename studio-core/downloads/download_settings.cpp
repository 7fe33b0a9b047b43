/*
 * Turns the owner's download settings into JSON and handles the action that replaces them: the
 * value is read, stored, then sent back from the parsed record, so the reply shows defaults for
 * fields the caller left out.
 */
#include "studio-core/downloads/download_settings.h"

#include "core/json/record.h"
#include "studio-core/studio/actions.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio {

json::Value download_settings_json(const DownloadSettings& s) {
  auto v = json::to_value(s);
  TX_CHECK(v.ok(), "download settings hold only numbers, a boolean and a name");
  return std::move(v).value();
}

Result<json::Value> download_settings_save(StudioStore& store, const json::Value& args) {
  json::Value settings;
  // With no settings key the value stays default-constructed and the read below refuses it.
  if (args.is_object() && args.contains("settings")) settings = args["settings"];
  auto read = read_download_settings_json(settings);
  if (!read) return Error(kTextBadSettings).because(read.error());
  TX_TRY(save_download_settings(store, *read));
  return download_settings_json(*read);
}

Result<json::Value> act_download_settings_save(ActionCall& c) { return download_settings_save(c.studio.store(), c.args); }

}  // namespace tessarix::studio
