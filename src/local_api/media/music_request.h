// The members of the two music models: ACE-Step (lyrics, duration, tempo,
// time signature, key, singing language, seed, format) and YuE (lyrics,
// duration, seed, format), with the vocabulary the ACE-Step schema lists.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/local_api/media/field_checks.h"

namespace tessarix::local_api {

inline constexpr std::string_view kInstrumental = "[Instrumental]";

struct MusicRequest {
  std::string lyrics;
  double duration = 24.0;
  std::uint64_t bpm = 96;
  std::string time_signature = "4";  // the stored digit
  std::string key = "G major";
  std::string language = "zh";
  std::optional<std::uint64_t> seed;
  AudioFormat format = AudioFormat::flac;
};

struct Yue2Request {
  std::string lyrics;
  double duration = 60.0;
  std::optional<std::uint64_t> seed;
  AudioFormat format = AudioFormat::flac;
};

// "C major" … "B major", then "C minor" … "B minor".
const std::vector<std::string>& key_names();
// The 51 singing languages in schema order, "unknown" last.
const std::vector<std::string_view>& music_languages();

Checked<MusicRequest> validate_music_fields(const json::Value& request);
Checked<Yue2Request> validate_yue_fields(const json::Value& request);

}  // namespace tessarix::local_api
