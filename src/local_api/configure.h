// Starting, restarting and stopping the loopback server: the studio action
// `local_api_configure` and the start at launch.
#pragma once

#include <cstdint>
#include <memory>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/host/studio_host.h"

namespace tessarix::local_api {

// Applies the owner's settings and answers the status object. The new port
// is bound and its server started before the old server is told to stop;
// a failure (port 0, a busy port, an unwritable file) changes nothing.
Result<json::Value> configure_local_api(studio::LocalApiState& state, const std::shared_ptr<studio::Studio>& studio,
                                        bool enabled, std::uint16_t port, bool rotate);

// At launch: starts the server when the settings say enabled and none
// runs; a failure to open the studio or to bind is kept as the state's
// error. Then starts an installed ComfyUI; its failure is ignored.
void start_local_api_at_launch(studio::StudioHost& host);

}  // namespace tessarix::local_api
