// The members of the two speech models: the text read aloud, an optional
// voice recording with its transcript, two to five tagged speakers
// (voxcpm2), language, speed, duration, seed and format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/local_api/media/field_checks.h"

namespace tessarix::local_api {

struct Speaker {
  std::string id;
  std::string prompt;
  std::optional<std::string> reference_audio;
  std::string reference_text;
  bool operator==(const Speaker&) const = default;
};

struct SpeechRequest {
  std::string text;
  std::optional<std::string> reference;
  std::string reference_text;
  std::vector<Speaker> speakers;
  std::string language = "auto";
  double speed = 1.0;
  double duration = 0;
  std::optional<std::uint64_t> seed;
  AudioFormat format = AudioFormat::flac;
};

// `model` is "omnivoice" or "voxcpm2".
Checked<SpeechRequest> validate_speech_fields(std::string_view model, const json::Value& request);

// Objects of only id, prompt, reference_audio (string or null) and
// reference_text, or arrays of one to four of them in that order.
std::optional<std::vector<Speaker>> read_speakers(const json::Value& value);
// Every tag "[spk1]"…"[spk5]" (letter case ignored) starts a non-empty
// line of one of the speakers, the first at byte 0, at most 40, and each
// speaker is named; without speakers no tag at all.
bool check_speaker_tags(std::string_view text, const std::vector<Speaker>& speakers);

// The compact speaker list: "id" always, "prompt", "reference_audio" and
// "reference_text" only when set.
void write_speakers_json(json::Writer& w, const std::vector<Speaker>& speakers);

}  // namespace tessarix::local_api
