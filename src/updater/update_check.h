// The release check: asks the compute platform whether a newer desktop
// release exists and hands its release record to the caller. Whether there
// is an update is the platform's word (`has_update`); nothing here compares
// versions or changes the machine.
//
//   auto info = tessarix::updater::fetch_app_update_info(base_url, agent);
//   if (info && info->has_update) start_update(info->download_url, info->sha256, info->latest_version);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "src/agent/desktop_agent.h"

namespace tessarix::updater {

// The platform's release record, in the order the reply lists it.
struct AppUpdateInfo {
  bool has_update = false;
  std::string current_version;
  std::string latest_version;
  std::string update_mode;
  std::string min_supported_version;
  std::string release_notes;
  std::string download_url;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t published_at = 0;
};

json::OrderedValue to_json(const AppUpdateInfo& info);

// The reply when no platform address is known anywhere: no update, this
// version on both sides, mode "optional".
AppUpdateInfo no_update_info();

// The reply body: the envelope {code, msg, data} with the release record
// as data, strictly read. `current_version` becomes this program's version.
Result<AppUpdateInfo> read_update_reply(std::string_view body);

// Trimmed of white space at both ends, then of every final "/"; empty
// counts as absent.
std::optional<std::string> clean_origin(std::string_view text);

// The address checks of every updater request: https, or plain http to a
// loopback host; each redirect is put to the same rule.
Status check_update_url(std::string_view url);
// The client options the check and the download share.
http::ClientOptions update_client_options();

struct UpdateCheckOptions {
  std::chrono::milliseconds timeout{15000};
  // The platform address of the application's stored settings; none here.
  std::function<std::string()> stored_origin;
};

// The origin to ask: the given address, the worker's bound platform, the
// saved cloud connection, the stored settings; the first that is not empty.
std::optional<std::string> resolve_update_origin(std::optional<std::string_view> given,
                                                 desktop_agent::DesktopAgent& agent,
                                                 const UpdateCheckOptions& options = {});

Result<AppUpdateInfo> fetch_app_update_info(std::optional<std::string_view> base_url,
                                            desktop_agent::DesktopAgent& agent,
                                            const UpdateCheckOptions& options = {});

}  // namespace tessarix::updater
