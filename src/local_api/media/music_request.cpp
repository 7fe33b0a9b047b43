/*
 * Turns a JSON request into a checked MusicRequest or Yue2Request, or into an issue about the
 * first field that fails. Both validators start from the struct defaults and return at the first
 * refusal, so the order of the checks decides which problem the caller sees. Key and language are
 * looked up in lists that are built once and are also handed out to callers.
 */
#include "src/local_api/media/music_request.h"

#include <algorithm>

#include "core/text/text.h"

namespace tessarix::local_api {

namespace {

// Null means the member is absent. A JSON null still gives a pointer, so "bpm": null is refused by
// the type check instead of taking the default.
const json::Value* member(const json::Value& request, const char* name) {
  auto it = request.find(name);
  return it == request.end() ? nullptr : &*it;
}

using text::iequals;

struct TimeSignature {
  std::string_view text, stored;
};
// Only the upper number is stored: "6/8" becomes "6". No two entries share it, so the stored digit
// still tells them apart.
constexpr TimeSignature kTimeSignatures[] = {{"2/4", "2"}, {"3/4", "3"}, {"4/4", "4"}, {"6/8", "6"}};

}  // namespace

const std::vector<std::string>& key_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    // Mode is the outer loop, so the 17 major keys precede the 17 minor ones. Enharmonic names are
    // separate entries: "C# major" and "Db major" both pass.
    for (const char* mode : {"major", "minor"})
      for (const char* key : {"C", "C#", "Db", "D", "D#", "Eb", "E", "F", "F#", "Gb", "G", "G#", "Ab", "A", "A#",
                              "Bb", "B"})
        out.push_back(std::string(key) + " " + mode);
    return out;
  }();
  return names;
}

const std::vector<std::string_view>& music_languages() {
  static const std::vector<std::string_view> codes = {
      "ar", "az", "bg", "bn", "ca", "cs", "da", "de", "el", "en", "es", "fa", "fi", "fr", "he", "hi", "hr",
      "ht", "hu", "id", "is", "it", "ja", "ko", "la", "lt", "ms", "ne", "nl", "no", "pa", "pl", "pt", "ro",
      "ru", "sa", "sk", "sr", "sv", "sw", "ta", "te", "th", "tl", "tr", "uk", "ur", "vi", "yue", "zh", "unknown"};
  return codes;
}

Checked<MusicRequest> validate_music_fields(const json::Value& request) {
  MusicRequest m;
  bool instrumental = true;
  m.lyrics = std::string(kInstrumental);
  if (const json::Value* v = member(request, "lyrics")) {
    if (!v->is_string()) return invalid_parameter("lyrics", "必须是字符串");
    std::string_view trimmed = tessarix::text::trim_unicode_space(v->get_ref<const std::string&>());
    if (code_points(trimmed) > kMaxTextChars) return invalid_parameter("lyrics", "歌词最多 8192 字符");
    // Blank lyrics and the marker in any letter case count as instrumental, which leaves the
    // spelling set above in place.
    if (!trimmed.empty() && !iequals(trimmed, kInstrumental)) {
      m.lyrics = std::string(trimmed);
      instrumental = false;
    }
  }
  if (const json::Value* v = member(request, "duration")) {
    // A value that is not a number becomes -1 and fails the range test, so one message covers both
    // cases.
    double d = v->is_number() ? v->get<double>() : -1;
    if (!(d >= 10 && d <= 600)) return invalid_parameter("duration", "时长须为 10 至 600 秒");
    m.duration = d;
  }
  if (const json::Value* v = member(request, "bpm")) {
    // A negative number or a float such as 96.0 is not an unsigned integer and is refused before
    // its value is read.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() < 30 || v->get<std::uint64_t>() > 300)
      return invalid_parameter("bpm", "每分钟拍数须为 30 至 300 的整数");
    m.bpm = v->get<std::uint64_t>();
  }
  if (const json::Value* v = member(request, "time_signature")) {
    if (!v->is_string()) return invalid_parameter("time_signature", "必须是字符串");
    const auto& text = v->get_ref<const std::string&>();
    auto it = std::find_if(std::begin(kTimeSignatures), std::end(kTimeSignatures),
                           [&](const TimeSignature& t) { return t.text == text; });
    if (it == std::end(kTimeSignatures)) return invalid_parameter("time_signature", "支持 2/4、3/4、4/4 和 6/8");
    m.time_signature = std::string(it->stored);
  }
  TX_MEDIA_ASSIGN(m.key, optional_string_field(request, "key", "G major"));
  const auto& keys = key_names();
  if (std::find(keys.begin(), keys.end(), m.key) == keys.end())
    return invalid_parameter("key", "请选择支持的大调或小调");
  TX_MEDIA_ASSIGN(m.language, optional_string_field(request, "language", "zh"));
  const auto& languages = music_languages();
  if (std::find(languages.begin(), languages.end(), m.language) == languages.end())
    return invalid_parameter("language", "不支持该演唱语言");
  // The language is overwritten only after its check, so an unsupported code is refused even for
  // an instrumental piece.
  if (instrumental) m.language = "unknown";
  TX_MEDIA_ASSIGN(m.seed, check_seed(request));
  TX_MEDIA_ASSIGN(m.format, check_audio_format(request));
  return m;
}

Checked<Yue2Request> validate_yue_fields(const json::Value& request) {
  Yue2Request y;
  const json::Value* lyrics = member(request, "lyrics");
  // Missing, non-string and blank lyrics all end as an empty view, so this model has no
  // instrumental fallback.
  std::string_view trimmed = lyrics && lyrics->is_string() ? tessarix::text::trim_unicode_space(lyrics->get_ref<const std::string&>())
                                                           : std::string_view();
  if (trimmed.empty() || code_points(trimmed) > kMaxTextChars)
    return invalid_parameter("lyrics", "请输入 1 至 8192 字符的歌词");
  y.lyrics = std::string(trimmed);
  if (const json::Value* v = member(request, "duration")) {
    double d = v->is_number() ? v->get<double>() : -1;
    if (!(d >= 10 && d <= 360)) return invalid_parameter("duration", "生成时长预算须为 10 至 360 秒");
    y.duration = d;
  }
  TX_MEDIA_ASSIGN(y.seed, check_seed(request));
  TX_MEDIA_ASSIGN(y.format, check_audio_format(request));
  return y;
}

}  // namespace tessarix::local_api
