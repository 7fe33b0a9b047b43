// A studio job on the Tela engine: its run settings, the GPU freed, a Tela
// server with those settings (kept for the next job with the same ones),
// then one of three roads: pictures from the server's image endpoint, a
// video over its HTTP API, or a storyboard through the command line.
#pragma once

#include <string>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

// Called by the job execution with the engine lock held, the job marked
// `preparing`. Success: the job is `succeeded`, or `canceled` when the owner
// cancelled. An error leaves the job for the runner to record.
Status execute_tela_job(Studio& studio, const Job& job);

// The body of the image request, keys in their wire order.
json::OrderedValue tela_image_request(const Job& job, const std::optional<std::string>& checkpoint);

// Whether the Tela slot's server can serve a job with these settings.
bool tela_server_matches(const json::Value& info, const std::optional<std::string>& checkpoint,
                         const std::optional<std::string>& lora, const std::optional<std::string>& vram_budget);

}  // namespace tessarix::studio
