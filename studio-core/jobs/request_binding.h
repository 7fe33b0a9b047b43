// The local media API's requests on its built-in workflows: the picture
// size and the speaker voices are written into the job's own copy of the
// graph (never the stored workflow) before the job is enqueued under the
// API job's id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/jobs/enqueue.h"

namespace tessarix::studio {

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using JobUuid = std::array<std::uint8_t, 16>;

// Hyphenated lower-case text.
std::string job_uuid_text(const JobUuid& id);

// Sets width and height of node "15" (Ideogram4Scheduler) and "17"
// (EmptyFlux2LatentImage) when a size is given.
Result<Job> bind_media_api_request(Studio& studio, const std::string& workflow_id, RunInputs inputs,
                                   const JobUuid& job_id, const std::optional<OutputSize>& size,
                                   const EnqueueOptions& options = {});

// Adds each named "speaker_audio_N" input, empty, to node "1"
// (TessarinVoxCPM2Speech), which makes its audio run field exist.
Result<Job> bind_speech_api_request(Studio& studio, const std::string& workflow_id, RunInputs inputs,
                                    const JobUuid& job_id, const std::vector<std::string>& speakers,
                                    const EnqueueOptions& options = {});

}  // namespace tessarix::studio
