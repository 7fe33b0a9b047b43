// The member checks that several media models share: prompts, the image
// model's ratio and resolution, seeds, output formats, plain and numeric
// text members, and the reference media texts (HTTPS addresses and local
// paths). Each gives the value or the issue that refuses the member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/http/web_url.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "src/local_api/media/issue.h"
#include "studio-core/records/records.h"

namespace tessarix::local_api {

using studio::AudioFormat;

inline constexpr std::size_t kMaxTextChars = 8192;
inline constexpr std::uint64_t kMaxSeed = 9007199254740991ull;  // 2^53 - 1

// Unicode code points of well-formed UTF-8 (the body is checked UTF-8).
std::size_t code_points(std::string_view text);

// The prompt of a music or image request: not blank, at most 8192
// characters counted untrimmed; returned untrimmed.
std::optional<std::string> required_prompt_text(const json::Value* prompt);
// The prompt of a speech request: any string of at most 8192 characters.
std::optional<std::string> optional_prompt_text(const json::Value* prompt);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};
struct Ratio {
  std::string_view name;
  std::uint32_t w, h;
};
struct Resolution {
  std::string_view name;
  std::uint32_t base;
};
inline constexpr Ratio kRatios[] = {{"1:1", 1, 1}, {"4:3", 4, 3},  {"3:4", 3, 4},  {"3:2", 3, 2},
                                    {"2:3", 2, 3}, {"16:9", 16, 9}, {"9:16", 9, 16}};
inline constexpr Resolution kResolutions[] = {{"1K", 1024}, {"2K", 2048}};
// The base divided by the longer side's units, rounded down to a multiple
// of 32, times each side's units.
ImageSize image_size_for(const Ratio& ratio, std::uint32_t base);

// The member's string as sent; the default when absent; "必须是字符串" otherwise.
Checked<std::string> optional_string_field(const json::Value& request, const char* name,
                                           std::string_view fallback);
// The member's text for a ratio or resolution; "请选择支持的档位" for a non-string.
Checked<std::string> optional_choice_field(const json::Value& request, const char* name,
                                           std::string_view fallback);
// Trimmed text of at most `limit` characters; empty when absent.
Checked<std::string> optional_text_field(const json::Value& request, const char* name, std::size_t limit);
// Any JSON number within [minimum, maximum]; the default when absent.
Checked<double> optional_number_field(const json::Value& request, const char* name, double fallback,
                                      double minimum, double maximum);
// A non-negative integer literal up to 2^53 - 1; nothing when absent.
Checked<std::optional<std::uint64_t>> check_seed(const json::Value& request);
// "mp3", "wav" or "flac"; flac when absent.
Checked<AudioFormat> check_audio_format(const json::Value& request);

// An absolute https URL on port 443 with a host and no user information;
// otherwise "网络素材须使用公网 HTTPS 地址" naming `urls`. The host is not
// judged here: the download refuses addresses that are not public.
Checked<::tessarix::http::WebUrl> check_public_https_url(std::string_view text);
// An absolute path in this system's sense.
bool is_local_reference_path(std::string_view text);
// Not empty, no NUL, at most 4096 bytes, and a local path or an https URL.
bool is_reference_source(std::string_view text);
// The music model's `reference_audio`: only from version 1.2.0, a non-empty
// string of at most 4096 characters without NUL, a local path or https URL.
Checked<std::string> check_music_reference_audio(std::string_view version, const json::Value& value);

}  // namespace tessarix::local_api
