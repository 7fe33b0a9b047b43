/*
 * Turns single members of a JSON request into typed values or into the issue that refuses them.
 * Most checks fetch the member through one lookup that separates absent from present: absent
 * usually yields a default, while a present value of the wrong type is refused. Text limits are
 * mostly counted in code points, not bytes. The reference checks build on the same path and URL
 * tests but report under their own field.
 */
#include "src/local_api/media/field_checks.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/text/text.h"

namespace tessarix::local_api {

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts once
  // at its lead byte. The bytes C3 A9 (é) count as 1. The unsigned type keeps the mask independent
  // of whether char is signed.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::optional<std::string> required_prompt_text(const json::Value* prompt) {
  if (!prompt || !prompt->is_string()) return std::nullopt;
  const auto& text = prompt->get_ref<const std::string&>();
  if (tessarix::text::trim_unicode_space(text).empty() || code_points(text) > kMaxTextChars) return std::nullopt;
  return text;
}

// Here nullopt means refused, not absent: an absent prompt gives an empty string, the same as one
// sent empty. Blank text is accepted, unlike in required_prompt_text.
std::optional<std::string> optional_prompt_text(const json::Value* prompt) {
  if (!prompt) return std::string();
  if (!prompt->is_string()) return std::nullopt;
  const auto& text = prompt->get_ref<const std::string&>();
  if (code_points(text) > kMaxTextChars) return std::nullopt;
  return text;
}

ImageSize image_size_for(const Ratio& ratio, std::uint32_t base) {
  // Clearing the low five bits rounds the unit down to a multiple of 32, so both sides are
  // multiples of 32 and the ratio stays exact. For 3:2 at 1024: 1024 / 3 = 341, rounded to 320,
  // gives 960 x 640. A base below 32 times the longer side's units would give 0 x 0.
  std::uint32_t unit = (base / std::max(ratio.w, ratio.h)) & ~std::uint32_t{31};
  return {unit * ratio.w, unit * ratio.h};
}

namespace {

// Null only when the key is missing. A key sent as JSON null is found, and the type tests of the
// callers then refuse it. The pointer refers into request and lives no longer than it.
const json::Value* member(const json::Value& request, const char* name) {
  auto it = request.find(name);
  return it == request.end() ? nullptr : &*it;
}

}  // namespace

namespace {

Checked<std::string> string_member_or(const json::Value& request, const char* name, std::string_view fallback,
                                      const char* refusal) {
  const json::Value* v = member(request, name);
  if (!v) return std::string(fallback);
  if (!v->is_string()) return invalid_parameter(name, refusal);
  return v->get<std::string>();
}

}  // namespace

Checked<std::string> optional_string_field(const json::Value& request, const char* name,
                                           std::string_view fallback) {
  return string_member_or(request, name, fallback, "必须是字符串");
}

// Checks the type only; a string that names no known ratio or resolution comes back unchanged, so
// the caller still has to look it up.
Checked<std::string> optional_choice_field(const json::Value& request, const char* name,
                                           std::string_view fallback) {
  return string_member_or(request, name, fallback, "请选择支持的档位");
}

Checked<std::string> optional_text_field(const json::Value& request, const char* name, std::size_t limit) {
  const json::Value* v = member(request, name);
  if (!v) return std::string();
  if (v->is_string()) {
    std::string_view trimmed = tessarix::text::trim_unicode_space(v->get_ref<const std::string&>());
    // The limit applies after trimming, unlike the prompt checks, so surrounding spaces do not
    // count. A string that is too long falls through to the same refusal as a non-string.
    if (code_points(trimmed) <= limit) return std::string(trimmed);
  }
  return invalid_parameter(name, "须为有效文本，且长度不能超过字段上限");
}

// Both bounds are inclusive, and integers are accepted as well as fractions. The fallback is
// returned without a range test, so callers must pass one that fits.
Checked<double> optional_number_field(const json::Value& request, const char* name, double fallback,
                                      double minimum, double maximum) {
  const json::Value* v = member(request, name);
  if (!v) return fallback;
  if (v->is_number()) {
    double d = v->get<double>();
    if (d >= minimum && d <= maximum) return d;
  }
  return invalid_parameter(name, "超出字段支持范围");
}

Checked<std::optional<std::uint64_t>> check_seed(const json::Value& request) {
  const json::Value* v = member(request, "seed");
  if (!v) return std::optional<std::uint64_t>();
  // Tests the stored number type before reading it, so -1 and 7.0 are both refused. The upper
  // bound keeps seeds exact for clients that hold numbers as doubles.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= kMaxSeed)
    return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  return invalid_parameter("seed", "种子须为 0 至 9007199254740991 的整数");
}

Checked<AudioFormat> check_audio_format(const json::Value& request) {
  const json::Value* v = member(request, "format");
  if (!v) return AudioFormat::flac;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s == "mp3") return AudioFormat::mp3;
    if (s == "wav") return AudioFormat::wav;
    if (s == "flac") return AudioFormat::flac;
  }
  return invalid_parameter("format", "支持 mp3、wav 和 flac");
}

Checked<::tessarix::http::WebUrl> check_public_https_url(std::string_view text) {
  auto url = http::parse_web_url(text);
  // An absent port and an explicit 443 both pass, while 8443 does not. The password is tested for
  // presence, so even an empty one is refused.
  if (url && url->scheme == "https" && !url->host.empty() && url->username.empty() && !url->password &&
      (!url->port || *url->port == 443))
    return std::move(*url);
  return invalid_parameter("urls", "网络素材须使用公网 HTTPS 地址");
}

// Judges the text alone and touches no file, so true does not mean that the file exists or where
// it may lie.
bool is_local_reference_path(std::string_view text) { return std::filesystem::path(text).is_absolute(); }

bool is_reference_source(std::string_view text) {
  // This limit is in bytes, whereas check_music_reference_audio counts characters: 2000 three-byte
  // characters make 6000 bytes and fail here but pass the length test there.
  if (text.empty() || text.size() > 4096 || text.find('\0') != std::string_view::npos) return false;
  return is_local_reference_path(text) || check_public_https_url(text).ok();
}

Checked<std::string> check_music_reference_audio(std::string_view version, const json::Value& value) {
  if (version != "1.2.0") return invalid_parameter("reference_audio", "自 1.2.0 起支持参考音频");
  // The string test must stay first, because the later conditions read the value as a string.
  if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
      code_points(value.get_ref<const std::string&>()) > 4096 ||
      value.get_ref<const std::string&>().find('\0') != std::string::npos)
    return invalid_parameter("reference_audio", "参考音频地址必须是非空字符串");
  const auto& text = value.get_ref<const std::string&>();
  // Only ok() is used from the URL check; its own issue names urls, so a new one naming
  // reference_audio is returned instead.
  if (!is_local_reference_path(text) && !check_public_https_url(text).ok())
    return invalid_parameter("reference_audio", "请使用公网 HTTPS 地址或素材目录内的绝对路径");
  return text;
}

}  // namespace tessarix::local_api
