// What a client asks before posting a job: which served models can run now
// (GET /v1/workflows) and what one model version accepts and produces
// (GET /v1/workflows/{model}/versions/{version}).
#pragma once

#include <string_view>
#include <variant>

#include "core/json/json.h"
#include "src/local_api/media/issue.h"
#include "studio-core/studio/studio.h"

namespace tessarix::local_api {

// Ready when the model's workflow is stored under its pinned digest, a
// ComfyUI runtime is there and the workflow's dependencies are satisfied;
// a store, runtime or analysis failure is a 500.
std::variant<bool, MediaApiError> media_model_ready(studio::Studio& studio, std::string_view model);

// {"data": [entries of the ready models]}.
std::variant<json::Value, MediaApiError> list_media_models(studio::Studio& studio);
// The detail object; 404 for a model or version that is not served.
std::variant<json::Value, MediaApiError> workflow_version_detail(studio::Studio& studio, std::string_view model,
                                                                 std::string_view version);

// The detail builders; they cannot fail.
json::Value image_input_schema(std::string_view version, bool ready);
json::Value speech_input_schema(std::string_view model, bool ready);
json::Value yue_input_schema(bool ready);
json::Value music_input_schema(std::string_view version, bool ready);
json::Value image_size_presets();

}  // namespace tessarix::local_api
