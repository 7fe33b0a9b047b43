// The owner's download settings as the studio command sees them.
#pragma once

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

class StudioStore;

inline constexpr const char* kTextBadSettings = "下载设置格式无效";

json::Value download_settings_json(const DownloadSettings& s);
// The action `download_settings_save`: reads args.settings, checks the
// bounds, stores the record and replies with it, defaults filled in.
Result<json::Value> download_settings_save(StudioStore& store, const json::Value& args);

struct ActionCall;
// The same, as the table calls it.
Result<json::Value> act_download_settings_save(ActionCall& c);

}  // namespace tessarix::studio
