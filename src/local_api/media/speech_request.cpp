/*
 * Turns the JSON body of a speech request into a checked SpeechRequest, or into an issue naming
 * the field at fault. The fields are checked in a fixed order, so a request with several faults
 * reports the first. Speakers are first read for their shape alone; their count, ids and
 * references are judged afterwards, and only then are the tags in the text matched against them,
 * because that match needs the lower-cased ids. The writer at the end puts speakers back into the
 * object form that the reader accepts.
 */
#include "src/local_api/media/speech_request.h"

#include <algorithm>

#include "core/text/text.h"

namespace tessarix::local_api {

namespace {

// Null means that the member is absent; a member holding JSON null still gives a pointer. The
// pointer refers into the request and lasts no longer than it does.
const json::Value* member(const json::Value& request, const char* name) {
  auto it = request.find(name);
  return it == request.end() ? nullptr : &*it;
}

// The index follows the order of kNames in read_speaker, and anything above 2 lands in
// reference_text. Only reference_audio may be null, which leaves it unset.
bool set_speaker_member(Speaker& s, std::size_t index, const json::Value& v) {
  if (index == 2) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    s.reference_audio = v.get<std::string>();
    return true;
  }
  if (!v.is_string()) return false;
  std::string text = v.get<std::string>();
  if (index == 0) s.id = std::move(text);
  else if (index == 1) s.prompt = std::move(text);
  else s.reference_text = std::move(text);
  return true;
}

// Accepts an object or a positional array, so ["spk1", "calm"] equals {"id": "spk1", "prompt":
// "calm"}. Both need an id; unknown keys and a fifth element are refused.
std::optional<Speaker> read_speaker(const json::Value& v) {
  static constexpr const char* kNames[] = {"id", "prompt", "reference_audio", "reference_text"};
  Speaker s;
  if (v.is_array()) {
    if (v.empty() || v.size() > 4) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!set_speaker_member(s, i, v[i])) return std::nullopt;
    return s;
  }
  if (!v.is_object() || !v.contains("id")) return std::nullopt;
  for (const auto& [key, value] : v.items()) {
    auto name = std::find(std::begin(kNames), std::end(kNames), key);
    if (name == std::end(kNames)) return std::nullopt;
    if (!set_speaker_member(s, static_cast<std::size_t>(name - std::begin(kNames)), value)) return std::nullopt;
  }
  return s;
}

using text::ascii_lower;

}  // namespace

// One bad element refuses the whole list. An empty array is a valid empty list here; the minimum
// of two is the caller's rule.
std::optional<std::vector<Speaker>> read_speakers(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Speaker> out;
  for (const json::Value& element : value) {
    auto s = read_speaker(element);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// Tags and speakers must match both ways. In "[spk1]Hi[spk2]Yo" the tags stand at 0 and 8, so the
// lines are bytes 6 to 8 and 14 to 16. Positions found in the lowered copy are applied to the
// original text, so lowering must not change its length.
bool check_speaker_tags(std::string_view text, const std::vector<Speaker>& speakers) {
  const std::string lower = ascii_lower(text);
  struct Tag {
    std::size_t at;
    std::string id;
  };
  std::vector<Tag> tags;
  for (std::size_t p = lower.find("[spk"); p != std::string::npos;) {
    if (p + 5 < lower.size() && lower[p + 4] >= '1' && lower[p + 4] <= '5' && lower[p + 5] == ']') {
      tags.push_back({p, "spk" + std::string(1, lower[p + 4])});
      p = lower.find("[spk", p + 6);
    } else {
      // Something like "[spk6]" is no tag and stays ordinary text.
      p = lower.find("[spk", p + 4);
    }
  }
  // Without speakers, the text passes only if it has no tags.
  if (speakers.empty()) return tags.empty();
  if (tags.empty() || tags[0].at != 0 || tags.size() > 40) return false;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    std::size_t start = tags[i].at + 6;
    std::size_t end = i + 1 < tags.size() ? tags[i + 1].at : text.size();
    if (tessarix::text::trim_unicode_space(text.substr(start, end - start)).empty()) return false;
    if (std::none_of(speakers.begin(), speakers.end(), [&](const Speaker& s) { return s.id == tags[i].id; }))
      return false;
  }
  for (const Speaker& s : speakers)
    if (std::none_of(tags.begin(), tags.end(), [&](const Tag& t) { return t.id == s.id; })) return false;
  return true;
}

Checked<SpeechRequest> validate_speech_fields(std::string_view model, const json::Value& request) {
  SpeechRequest r;
  TX_MEDIA_ASSIGN(r.text, optional_text_field(request, "text", kMaxTextChars));
  if (r.text.empty()) return invalid_parameter("text", "请输入要朗读的台词");
  if (const json::Value* v = member(request, "reference_audio")) {
    // The view points into the request's own string, so the accepted value is copied below.
    std::string_view trimmed = v->is_string() ? tessarix::text::trim_unicode_space(v->get_ref<const std::string&>()) : "";
    if (!v->is_string() || !is_reference_source(trimmed))
      return invalid_parameter("reference_audio", "请使用公网 HTTPS 地址或素材目录内的绝对路径");
    r.reference = std::string(trimmed);
  }
  TX_MEDIA_ASSIGN(r.reference_text, optional_text_field(request, "reference_text", kMaxTextChars));
  // A transcript needs a recording for every model, while a recording needs a transcript only for
  // omnivoice.
  if ((!r.reference_text.empty() && !r.reference) ||
      (model == "omnivoice" && r.reference && r.reference_text.empty()))
    return invalid_parameter("reference_text", "参考录音和逐字稿须按当前模式配对提交");
  if (const json::Value* v = member(request, "speakers")) {
    auto speakers = read_speakers(*v);
    if (!speakers) return invalid_parameter("speakers", "角色配置须为 JSON 对象数组");
    // The mere presence of a top-level reference_audio is refused here, since each speaker carries
    // its own.
    if (speakers->size() < 2 || speakers->size() > 5 || member(request, "reference_audio"))
      return invalid_parameter("speakers", "请配置 2–5 个角色，并把参考音频放到相应角色中");
    for (std::size_t i = 0; i < speakers->size(); ++i) {
      Speaker& s = (*speakers)[i];
      // Lowering comes first so that "SPK1" and "spk1" count as repeated and the ids match the
      // lowered tags. Comparing with earlier entries is enough, as those are already lowered.
      s.id = ascii_lower(s.id);
      bool known = s.id.size() == 4 && s.id.starts_with("spk") && s.id[3] >= '1' && s.id[3] <= '5';
      bool repeated = std::any_of(speakers->begin(), speakers->begin() + static_cast<std::ptrdiff_t>(i),
                                  [&](const Speaker& earlier) { return earlier.id == s.id; });
      if (!known || repeated) return invalid_parameter("speakers", "角色 id 须为互不重复的 spk1–spk5");
      if (code_points(s.prompt) > kMaxTextChars || code_points(s.reference_text) > kMaxTextChars ||
          (s.reference_audio && !is_reference_source(*s.reference_audio)) ||
          (!tessarix::text::trim_unicode_space(s.reference_text).empty() && !s.reference_audio))
        return invalid_parameter("speakers", "角色的音频地址、提示词或逐字稿无效");
    }
    r.speakers = std::move(*speakers);
  }
  // Runs with an empty speaker list too, which refuses stray tags in single-voice text for this
  // model.
  if (model == "voxcpm2" && !check_speaker_tags(r.text, r.speakers))
    return invalid_parameter("text", "多人台词请逐句添加 [spk1]–[spk5] 标签，并与角色配置对应");
  TX_MEDIA_ASSIGN(r.language, optional_text_field(request, "language", 64));
  TX_MEDIA_ASSIGN(r.speed, optional_number_field(request, "speed", 1.0, 0.5, 1.5));
  TX_MEDIA_ASSIGN(r.duration, optional_number_field(request, "duration", 0, 0, 120));
  if (r.language.empty()) r.language = "auto";
  TX_MEDIA_ASSIGN(r.seed, check_seed(request));
  TX_MEDIA_ASSIGN(r.format, check_audio_format(request));
  return r;
}

// Empty texts and an unset recording are left out, and read_speakers takes their absence as the
// same empty values.
void write_speakers_json(json::Writer& w, const std::vector<Speaker>& speakers) {
  w.begin_array();
  for (const Speaker& s : speakers) {
    w.begin_object();
    json::write_member(w, "id", s.id);
    if (!s.prompt.empty()) json::write_member(w, "prompt", s.prompt);
    if (s.reference_audio) json::write_member(w, "reference_audio", *s.reference_audio);
    if (!s.reference_text.empty()) json::write_member(w, "reference_text", s.reference_text);
    w.end_object();
  }
  w.end_array();
}

}  // namespace tessarix::local_api
