// The updater's commands and what the update task is lent of the
// application: its events, the worker supervisor, the studio host, the
// assistant and the exit.
#pragma once

#include "core/json/value.h"
#include "core/result.h"
#include "platform/desktop/app.h"
#include "src/shell/neighbours.h"
#include "src/shell/router.h"
#include "src/updater/update_check.h"
#include "src/updater/update_task.h"

namespace tessarix::desktop {

// Sends one "app-update://state" event to every page; a failed send is
// nobody's concern.
void emit_update_state(platform::desktop::App& app, const updater::AppUpdateState& state);

// The application's states as the update task uses them; the states must
// be registered (start-up does it before any command runs).
updater::UpdateServices app_update_services(platform::desktop::App& app);

// The handlers of check_app_update and download_and_install_update.
Result<json::OrderedValue> check_app_update(CommandCall& c);
Result<json::OrderedValue> download_and_install_update(CommandCall& c);

}  // namespace tessarix::desktop
