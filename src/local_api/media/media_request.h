// The five served models and a job body checked against them: the
// validated `MediaRequest`, its canonical text and the digest that tells a
// repeated submission from a conflicting one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/local_api/media/music_request.h"
#include "src/local_api/media/speech_request.h"

namespace tessarix::local_api {

enum class MediaKind { image, music, speech };

struct MediaModel {
  std::string_view name;
  MediaKind kind;
  std::string_view capability;
  std::string_view output_type;
  std::span<const std::string_view> versions;  // the default first
  std::span<const std::string_view> keys;      // besides model, version and prompt
  // SHA-256 of the model's workflow bundle; its workflow is
  // "local-" + the first 20 digits.
  std::string_view bundle_digest;
};

// In catalogue order: ideogram-46-dev, ace-step-1.5-turbo, yue2-3b,
// omnivoice, voxcpm2.
std::span<const MediaModel> media_models();
const MediaModel* find_media_model(std::string_view name);
// The model's workflow; every unknown name gets the image model's.
std::string media_workflow_id(std::string_view model);
std::string_view media_bundle_digest(std::string_view model);

struct MediaRequest {
  std::string model;
  std::string version;
  std::string prompt;
  std::vector<std::string> urls;
  std::optional<ImageSize> image_size;
  std::optional<MusicRequest> music;
  std::optional<std::string> reference_audio;
  std::optional<Yue2Request> yue2;
  std::optional<SpeechRequest> speech;
};

// The first refusal of the body, with its status (422, or 404 for a model
// or version that is not served), or the validated request.
std::variant<MediaRequest, MediaApiError> validate_media_job(const json::Value& body);

// The canonical text (compact, fixed key order) and its SHA-256 in hex.
std::string canonical_media_text(const MediaRequest& request);
std::string canonical_media_request(const MediaRequest& request);

}  // namespace tessarix::local_api
