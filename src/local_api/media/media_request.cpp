#include "src/local_api/media/media_request.h"

#include <algorithm>

#include "core/util/sha256.h"

namespace tessarix::local_api {

namespace {

constexpr std::string_view kImageVersions[] = {"1.1.0", "1.0.0"};
constexpr std::string_view kAceVersions[] = {"1.2.0", "1.1.0", "1.0.0"};
constexpr std::string_view kFirstVersion[] = {"1.0.0"};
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
      if (!entry.is_string() || entry.get_ref<const std::string&>().size() > 4096)
        return invalid_parameter(field, "参考图地址必须是字符串且不超过 4096 字节");
      auto url = check_public_https_url(entry.get_ref<const std::string&>());
      if (!url.ok()) {
        Issue issue = url.issue();
        issue.field = field;
        return issue;
      }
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
    if (r.version == "1.0.0" && body.contains("format"))
      return invalid_parameter("format", "自 1.1.0 起可选输出格式");
    if (auto ref = body.find("reference_audio"); ref != body.end()) {
      TX_MEDIA_ASSIGN(r.reference_audio, check_music_reference_audio(r.version, *ref));
    }
    TX_MEDIA_ASSIGN(r.music, validate_music_fields(body));
  } else {
    return check_image_fields(body, r);
  }
  return std::nullopt;
}

void write_seed(std::string& out, const std::optional<std::uint64_t>& seed) {
  out += seed ? std::to_string(*seed) : "null";
}

void write_format(std::string& out, AudioFormat format) {
  if (format == AudioFormat::mp3) out += ",\"format\":\"mp3\"";
  if (format == AudioFormat::wav) out += ",\"format\":\"wav\"";
}

}  // namespace

std::span<const MediaModel> media_models() { return kModels; }

const MediaModel* find_media_model(std::string_view name) {
  for (const MediaModel& m : kModels)
    if (m.name == name) return &m;
  return nullptr;
}

std::string_view media_bundle_digest(std::string_view model) {
  const MediaModel* m = find_media_model(model);
  return (m ? *m : kModels[0]).bundle_digest;
}

std::string media_workflow_id(std::string_view model) {
  return "local-" + std::string(media_bundle_digest(model).substr(0, 20));
}

Validated validate_media_job(const json::Value& body) {
  if (!body.is_object()) return refuse(invalid_parameter("body", "请求必须是 JSON 对象"));
  auto model_member = body.find("model");
  if (model_member == body.end() || !model_member->is_string() || model_member->get_ref<const std::string&>().empty())
    return refuse(invalid_parameter("model", "请填写模型标识"));
  const MediaModel* model = find_media_model(model_member->get_ref<const std::string&>());
  if (!model) return not_found();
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
    if (std::find(model->versions.begin(), model->versions.end(), r.version) == model->versions.end())
      return not_found();
  } else {
    r.version = std::string(model->versions.front());
  }
  auto prompt = body.find("prompt");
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
  if (Check issue = check_model_fields(body, r)) return refuse(std::move(*issue));
  return r;
}

std::string canonical_media_text(const MediaRequest& r) {
  std::string out = "{\"model\":";
  write_json_string(out, r.model);
  out += ",\"version\":";
  write_json_string(out, r.version);
  out += ",\"prompt\":";
  write_json_string(out, r.prompt);
  out += ",\"urls\":[";
  for (std::size_t i = 0; i < r.urls.size(); ++i) {
    if (i) out += ',';
    write_json_string(out, r.urls[i]);
  }
  out += ']';
  if (r.image_size)
    out += ",\"image_size\":[" + std::to_string(r.image_size->width) + "," + std::to_string(r.image_size->height) + "]";
  if (r.music && r.model == "ace-step-1.5-turbo") {
    const MusicRequest& m = *r.music;
    out += ",\"music\":{\"lyrics\":";
    write_json_string(out, m.lyrics);
    out += ",\"duration\":";
    write_json_number(out, m.duration);
    out += ",\"bpm\":" + std::to_string(m.bpm) + ",\"time_signature\":";
    write_json_string(out, m.time_signature);
    out += ",\"key\":";
    write_json_string(out, m.key);
    out += ",\"language\":";
    write_json_string(out, m.language);
    out += ",\"seed\":";
    write_seed(out, m.seed);
    write_format(out, m.format);
    out += '}';
  }
  if (r.reference_audio) {
    out += ",\"reference_audio\":";
    write_json_string(out, *r.reference_audio);
  }
  if (r.yue2) {
    out += ",\"yue2\":{\"lyrics\":";
    write_json_string(out, r.yue2->lyrics);
    out += ",\"duration\":";
    write_json_number(out, r.yue2->duration);
    out += ",\"seed\":";
    write_seed(out, r.yue2->seed);
    write_format(out, r.yue2->format);
    out += '}';
  }
  if (r.speech) {
    const SpeechRequest& s = *r.speech;
    out += ",\"speech\":{\"text\":";
    write_json_string(out, s.text);
    out += ",\"reference\":";
    if (s.reference) write_json_string(out, *s.reference);
    else out += "null";
    out += ",\"reference_text\":";
    write_json_string(out, s.reference_text);
    out += ",\"speakers\":";
    write_speakers_json(out, s.speakers);
    out += ",\"speed\":";
    write_json_number(out, s.speed);
    out += ",\"duration\":";
    write_json_number(out, s.duration);
    out += ",\"language\":";
    write_json_string(out, s.language);
    out += ",\"seed\":";
    write_seed(out, s.seed);
    write_format(out, s.format);
    out += '}';
  }
  out += '}';
  return out;
}

std::string canonical_media_request(const MediaRequest& r) { return util::sha256_hex(canonical_media_text(r)); }

}  // namespace tessarix::local_api
