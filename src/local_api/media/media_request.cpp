/*
 * Checks a job body against a fixed table of models and turns it into the text whose SHA-256
 * identifies the request. Validation stops at the first refusal and goes through model, unknown
 * members, version, prompt and then the model's own members, which are checked with model and
 * version already decided. The canonical text is written from the validated values rather than
 * from the body, so member order, spacing and spelled-out defaults do not change the digest.
 */
#include "src/local_api/media/media_request.h"

#include <algorithm>

#include "core/util/sha256.h"

namespace tessarix::local_api {

namespace {

// The first entry is the version a body without one gets, so a new default goes in front.
constexpr std::string_view kImageVersions[] = {"1.1.0", "1.0.0"};
constexpr std::string_view kAceVersions[] = {"1.2.0", "1.1.0", "1.0.0"};
constexpr std::string_view kFirstVersion[] = {"1.0.0"};
// These lists hold for all versions of a model; members that a particular version refuses are
// caught later, in check_model_fields and check_image_fields.
constexpr std::string_view kImageKeys[] = {"urls", "ratio", "resolution"};
constexpr std::string_view kAceKeys[] = {"lyrics", "duration", "bpm",  "time_signature", "key",
                                         "language", "seed",   "format", "reference_audio"};
constexpr std::string_view kYueKeys[] = {"lyrics", "duration", "seed", "format"};
constexpr std::string_view kOmniKeys[] = {"text",     "reference_audio", "reference_text", "speed",
                                          "duration", "language",        "seed",           "format"};
constexpr std::string_view kVoxKeys[] = {"text", "reference_audio", "reference_text", "speakers", "seed", "format"};

// Pinned digests of the bundles this release serves.
constexpr MediaModel kModels[] = {
    {"ideogram-46-dev", MediaKind::image, "image_generation", "image", kImageVersions, kImageKeys,
     "5de30f7781349d5bafdac1b34499fb3d88a7cd7a706c97fb934a268ac08f525d"},
    {"ace-step-1.5-turbo", MediaKind::music, "music_generation", "audio", kAceVersions, kAceKeys,
     "ae122f8f9a4758e2b4929f4f45fc82f4c456d03afc8c79a2070f71738c37370e"},
    {"yue2-3b", MediaKind::music, "music_generation", "audio", kFirstVersion, kYueKeys,
     "3ee50f9762d762e2b68ba6218b4d516f29d82dbcc72606d966021b89050273b7"},
    {"omnivoice", MediaKind::speech, "speech_synthesis", "audio", kFirstVersion, kOmniKeys,
     "33826357c0905ec7edfd2d6afc87a066dafcb97370d052bfc44bc0f267085c9a"},
    {"voxcpm2", MediaKind::speech, "speech_synthesis", "audio", kFirstVersion, kVoxKeys,
     "6efcab61e7fa170bfd4ed7a04dc1428c731f094275c9b055b3bf4e5e50a48c72"},
};

MediaApiError refuse(Issue issue) { return rejected(std::move(issue)); }

using Validated = std::variant<MediaRequest, MediaApiError>;

Check check_image_fields(const json::Value& body, MediaRequest& r) {
  if (r.version == "1.0.0") {
    for (const char* key : {"ratio", "resolution"})
      if (body.contains(key)) return invalid_parameter(key, "此版本使用自动画幅");
  }
  // With neither member the size stays empty and is left out of the canonical text. With one, the
  // other takes its default: a "resolution" of "2K" alone means 1:1 and so 2048 by 2048.
  if (body.contains("ratio") || body.contains("resolution")) {
    TX_MEDIA_ASSIGN(std::string ratio_name, optional_choice_field(body, "ratio", "1:1"));
    TX_MEDIA_ASSIGN(std::string resolution_name, optional_choice_field(body, "resolution", "1K"));
    auto ratio = std::find_if(std::begin(kRatios), std::end(kRatios),
                              [&](const Ratio& x) { return x.name == ratio_name; });
    if (ratio == std::end(kRatios)) return invalid_parameter("ratio", "该比例不受支持");
    auto resolution = std::find_if(std::begin(kResolutions), std::end(kResolutions),
                                   [&](const Resolution& x) { return x.name == resolution_name; });
    if (resolution == std::end(kResolutions)) return invalid_parameter("resolution", "当前支持 1K、2K");
    r.image_size = image_size_for(*ratio, resolution->base);
  }
  if (auto urls = body.find("urls"); urls != body.end()) {
    if (!urls->is_array()) return invalid_parameter("urls", "urls 必须是图片地址数组");
    if (urls->size() > 10) return invalid_parameter("urls", "最多支持 10 张参考图");
    for (std::size_t i = 0; i < urls->size(); ++i) {
      const json::Value& entry = (*urls)[i];
      std::string field = "urls[" + std::to_string(i) + "]";
      // The limit counts bytes: 1365 three-byte characters (4095 bytes) fit, 1366 do not.
      if (!entry.is_string() || entry.get_ref<const std::string&>().size() > 4096)
        return invalid_parameter(field, "参考图地址必须是字符串且不超过 4096 字节");
      auto url = check_public_https_url(entry.get_ref<const std::string&>());
      if (!url.ok()) {
        Issue issue = url.issue();
        // The URL check sees only the string, not its place in the array, so the indexed name goes
        // in here, as in "urls[0]".
        issue.field = field;
        return issue;
      }
      // Stored as sent, so two spellings of one address give different digests.
      r.urls.push_back(entry.get<std::string>());
    }
  }
  return std::nullopt;
}

Check check_model_fields(const json::Value& body, MediaRequest& r) {
  if (r.model == "omnivoice" || r.model == "voxcpm2") {
    TX_MEDIA_ASSIGN(r.speech, validate_speech_fields(r.model, body));
  } else if (r.model == "yue2-3b") {
    TX_MEDIA_ASSIGN(r.yue2, validate_yue_fields(body));
  } else if (r.model == "ace-step-1.5-turbo") {
    // The key list lets "format" through for 1.0.0 too, so it is refused here before the music
    // fields are read.
    if (r.version == "1.0.0" && body.contains("format"))
      return invalid_parameter("format", "自 1.1.0 起可选输出格式");
    if (auto ref = body.find("reference_audio"); ref != body.end()) {
      TX_MEDIA_ASSIGN(r.reference_audio, check_music_reference_audio(r.version, *ref));
    }
    TX_MEDIA_ASSIGN(r.music, validate_music_fields(body));
  } else {
    // Any model not named above ends up here; a new audio model needs a branch of its own.
    return check_image_fields(body, r);
  }
  return std::nullopt;
}

// Every audio model's last members; flac, the default, is left out.
void write_seed_and_format(json::Writer& w, const std::optional<std::uint64_t>& seed, AudioFormat format) {
  // A missing seed is written as null and so differs from seed 0.
  json::write_member(w, "seed", seed);
  if (format != AudioFormat::flac) json::write_member(w, "format", format);
}

}  // namespace

std::span<const MediaModel> media_models() { return kModels; }

// Exact, case-sensitive match. The pointer leads into the static table and stays valid for the
// whole run.
const MediaModel* find_media_model(std::string_view name) {
  for (const MediaModel& m : kModels)
    if (m.name == name) return &m;
  return nullptr;
}

std::string_view media_bundle_digest(std::string_view model) {
  const MediaModel* m = find_media_model(model);
  // The fallback is the first row, so the image model has to stay on top of the table.
  return (m ? *m : kModels[0]).bundle_digest;
}

std::string media_workflow_id(std::string_view model) {
  // For ideogram-46-dev this gives "local-5de30f7781349d5bafda".
  return "local-" + std::string(media_bundle_digest(model).substr(0, 20));
}

Validated validate_media_job(const json::Value& body) {
  if (!body.is_object()) return refuse(invalid_parameter("body", "请求必须是 JSON 对象"));
  auto model_member = body.find("model");
  // Tested in this order because the text may only be read once the member is known to be a
  // string.
  if (model_member == body.end() || !model_member->is_string() || model_member->get_ref<const std::string&>().empty())
    return refuse(invalid_parameter("model", "请填写模型标识"));
  const MediaModel* model = find_media_model(model_member->get_ref<const std::string&>());
  if (!model) return not_found();
  // With both "foo" and "bar" unknown, "bar" is the one named, whatever their order in the body.
  for (const auto& [key, value] : body.items()) {  // ascending byte order
    if (key == "model" || key == "prompt" || key == "version") continue;
    if (std::find(model->keys.begin(), model->keys.end(), key) == model->keys.end())
      return refuse(invalid_parameter(key, "未知参数"));
  }
  MediaRequest r;
  r.model = std::string(model->name);
  if (auto v = body.find("version"); v != body.end()) {
    if (!v->is_string()) return refuse(invalid_parameter("version", "version 必须是字符串"));
    r.version = v->get<std::string>();
    // Whole strings are compared: "1.2" does not find "1.2.0".
    if (std::find(model->versions.begin(), model->versions.end(), r.version) == model->versions.end())
      return not_found();
  } else {
    r.version = std::string(model->versions.front());
  }
  auto prompt = body.find("prompt");
  // A null pointer stands for a missing prompt, which speech models accept and the others refuse.
  const json::Value* prompt_value = prompt == body.end() ? nullptr : &*prompt;
  if (model->kind == MediaKind::speech) {
    auto text = optional_prompt_text(prompt_value);
    if (!text) return refuse(invalid_parameter("prompt", "提示词须为最多 8192 字符的文本"));
    r.prompt = std::move(*text);
  } else {
    auto text = required_prompt_text(prompt_value);
    if (!text) return refuse(invalid_parameter("prompt", "请输入 1 至 8192 字符的提示词"));
    r.prompt = std::move(*text);
  }
  // Runs last because it reads r.version, which may have been filled in above.
  if (Check issue = check_model_fields(body, r)) return refuse(std::move(*issue));
  return r;
}

// The members and their order are fixed: a stored digest must keep matching.
std::string canonical_media_text(const MediaRequest& r) {
  json::Writer w;
  w.begin_object();
  json::write_member(w, "model", r.model);
  json::write_member(w, "version", r.version);
  json::write_member(w, "prompt", r.prompt);
  json::write_member(w, "urls", r.urls);
  // Unlike urls, which is written even when empty, the optional parts leave no member behind when
  // they are not set.
  if (r.image_size) {
    w.key("image_size");
    w.begin_array();
    w.number(std::uint64_t{r.image_size->width});
    w.number(std::uint64_t{r.image_size->height});
    w.end_array();
  }
  if (r.music && r.model == "ace-step-1.5-turbo") {
    const MusicRequest& m = *r.music;
    w.key("music");
    w.begin_object();
    json::write_member(w, "lyrics", m.lyrics);
    json::write_member(w, "duration", m.duration);
    json::write_member(w, "bpm", m.bpm);
    json::write_member(w, "time_signature", m.time_signature);
    json::write_member(w, "key", m.key);
    json::write_member(w, "language", m.language);
    write_seed_and_format(w, m.seed, m.format);
    w.end_object();
  }
  // Written beside "music" and after it, not inside; stored digests depend on that place.
  if (r.reference_audio) json::write_member(w, "reference_audio", *r.reference_audio);
  if (r.yue2) {
    w.key("yue2");
    w.begin_object();
    json::write_member(w, "lyrics", r.yue2->lyrics);
    json::write_member(w, "duration", r.yue2->duration);
    write_seed_and_format(w, r.yue2->seed, r.yue2->format);
    w.end_object();
  }
  if (r.speech) {
    // Both speech models write the same members, so fields one of them does not take show up with
    // their defaults, such as an empty "speakers" array for omnivoice.
    const SpeechRequest& s = *r.speech;
    w.key("speech");
    w.begin_object();
    json::write_member(w, "text", s.text);
    json::write_member(w, "reference", s.reference);
    json::write_member(w, "reference_text", s.reference_text);
    w.key("speakers");
    write_speakers_json(w, s.speakers);
    json::write_member(w, "speed", s.speed);
    json::write_member(w, "duration", s.duration);
    json::write_member(w, "language", s.language);
    write_seed_and_format(w, s.seed, s.format);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

std::string canonical_media_request(const MediaRequest& r) { return util::sha256_hex(canonical_media_text(r)); }

}  // namespace tessarix::local_api
