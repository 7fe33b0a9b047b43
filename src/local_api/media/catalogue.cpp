/*
 * Answers two questions for media clients: which models can run now, and what one model version
 * takes and gives. Both answers rest on media_model_ready, which checks the stored workflow, then
 * the runtime, then the dependencies. The listing leaves out models that are not ready, while the
 * detail still describes them with ready set to false. Each schema builder fills its properties
 * first and hands them to detail, which wraps them; later additions are written into the wrapped
 * object. Limits such as 8192 characters are literals here and constants in the request checks, so
 * a change has to reach both.
 */
#include "src/local_api/media/catalogue.h"

#include <algorithm>

#include "src/local_api/media/media_request.h"
#include "studio-core/install/dependency_report.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::local_api {

using json::Value;

// Keeps two kinds of "no" apart: false means the lookups worked and something is not in place,
// while an error means a lookup itself failed. Each step returns early, so the dependency analysis
// runs only once the workflow and the runtime are both known to exist.
std::variant<bool, MediaApiError> media_model_ready(studio::Studio& studio, std::string_view model) {
  const std::string id = media_workflow_id(model);
  auto stored = studio::get_record<studio::Workflow>(studio.store(), "workflow", id, studio::read_workflow);
  if (!stored.ok()) return internal_error();
  // The outer result was tested above; this tests the optional inside it. A workflow stored with
  // any other revision counts as not ready, just like a missing one, so changing the pinned digest
  // makes a model unready until the matching workflow is stored.
  if (!*stored || (*stored)->revision != media_bundle_digest(model)) return false;
  auto runtime = studio::resolve_runtime(studio, studio::kEngineComfy);
  if (!runtime.ok()) return internal_error();
  if (!*runtime) return false;
  // Empty run inputs: readiness is judged for the workflow as stored, not for the values of a
  // particular job.
  auto report = studio::analyze_workflow_dependencies(studio, id, studio::RunInputs{});
  if (!report.ok()) return internal_error();
  return studio::dependencies_satisfied(*report);
}

// A single failing readiness check ends the whole listing with that error, so a client never gets
// a partial list that looks complete. With no model ready, data is an empty array.
std::variant<Value, MediaApiError> list_media_models(studio::Studio& studio) {
  Value data = Value::array();
  for (const MediaModel& m : media_models()) {
    auto ready = media_model_ready(studio, m.name);
    if (auto* error = std::get_if<MediaApiError>(&ready)) return *error;
    if (!std::get<bool>(ready)) continue;
    // Only the first entry of versions is listed, so the order of that list matters and it must
    // not be empty. The literal true holds because unready models were skipped above.
    data.push_back({{"model", m.name},
                    {"version", m.versions.front()},
                    {"capability", m.capability},
                    {"output_type", m.output_type},
                    {"ready", true}});
  }
  return Value{{"data", std::move(data)}};
}

namespace {

Value string_array(const auto& items) {
  Value out = Value::array();
  for (const auto& s : items) out.push_back(std::string(s));
  return out;
}

// One permitted value that is also the default. No builder puts version in its required list, so
// the schema tells a client which version applies when the member is left out.
Value version_property(std::string_view version) {
  return {{"const", std::string(version)}, {"default", std::string(version)}};
}

// Wraps the parts that differ per model in the common shape. Because additionalProperties is
// false, a member that a version accepts must appear in properties, or a client validating against
// the schema will refuse it. The three Value arguments are moved from and should not be used by
// the caller afterwards.
Value detail(std::string_view model, std::string_view version, bool ready, std::string_view capability,
             Value properties, Value required, Value output) {
  Value schema = {{"type", "object"},
                  {"required", std::move(required)},
                  {"additionalProperties", false},
                  {"properties", std::move(properties)}};
  return {{"model", std::string(model)},     {"version", std::string(version)},
          {"ready", ready},                  {"capability", std::string(capability)},
          {"input_schema", std::move(schema)}, {"outputs", Value::array({std::move(output)})}};
}

Value audio_output(int rate, int channels) {
  return {{"role", "audio"}, {"media_type", "audio/flac"}, {"count", 1}, {"sample_rate_hz", rate},
          {"channels", channels}};
}

// The output format choice, in the schema and in the output description.
void write_schema_common(Value& detail) {
  // Works on the finished result of detail: the path through input_schema and properties and the
  // first outputs entry must already exist. The single media_type written by audio_output stays
  // audio/flac, which agrees with the default format set here.
  detail["input_schema"]["properties"]["format"] = {
      {"type", "string"}, {"enum", Value::array({"mp3", "wav", "flac"})}, {"default", "flac"}};
  detail["outputs"][0]["media_types"] = Value::array({"audio/mpeg", "audio/wav", "audio/flac"});
}

}  // namespace

// Computes the sizes with image_size_for instead of listing them, so the published presets follow
// the ratio and resolution tables, in table order. For 16:9 at 1K the unit is 1024 / 16 = 64,
// giving 1024 x 576. Two resolutions with seven ratios each give 14 sizes.
Value image_size_presets() {
  Value presets = Value::array();
  for (const Resolution& res : kResolutions) {
    Value sizes = Value::array();
    for (const Ratio& ratio : kRatios) {
      ImageSize size = image_size_for(ratio, res.base);
      sizes.push_back({{"ratio", ratio.name}, {"width", size.width}, {"height", size.height}});
    }
    presets.push_back({{"resolution", res.name}, {"size", std::move(sizes)}});
  }
  return presets;
}

// Version 1.1.0 is matched exactly. For any other version ratio and resolution stay out of
// properties, and geometry only reports selectable as false with the fixed rules.
Value image_input_schema(std::string_view version, bool ready) {
  bool selectable = version == "1.1.0";
  Value props = {{"model", {{"const", "ideogram-46-dev"}}},
                 {"version", version_property(version)},
                 {"prompt", {{"type", "string"}, {"minLength", 1}, {"maxLength", 8192}}},
                 {"urls",
                  {{"type", "array"},
                   {"items", {{"type", "string"}, {"format", "uri"}}},
                   {"maxItems", 10},
                   {"default", Value::array()},
                   {"description", "HTTPS 参考图片，按顺序传入"}}}};
  // The pixel limit binds before the side limit does: 16777216 is 4096 x 4096, so an image 8192
  // wide can be at most 2048 high. The 1024 x 1024 text size equals the preset for the defaults
  // 1:1 and 1K given below.
  Value geometry = {{"selectable", selectable},
                    {"text_to_image", {{"width", 1024}, {"height", 1024}, {"ratio", "1:1"}}},
                    {"image_to_image",
                     {{"size_source", "first_reference"},
                      {"alignment", 32},
                      {"min_side", 256},
                      {"max_side", 8192},
                      {"max_pixels", 16777216}}}};
  if (selectable) {
    Value ratios = Value::array();
    for (const Ratio& r : kRatios) ratios.push_back(r.name);
    props["ratio"] = {{"type", "string"}, {"enum", std::move(ratios)}};
    // The ratio choices come from kRatios, but these names are written by hand while the presets
    // loop over kResolutions. A new resolution has to be added in both places.
    props["resolution"] = {{"type", "string"}, {"enum", Value::array({"1K", "2K"})}};
    geometry["presets"] = image_size_presets();
    geometry["preset_defaults"] = {{"ratio", "1:1"}, {"resolution", "1K"}};
  }
  Value output = {{"role", "image"}, {"media_type", "image/png"}, {"count", 1}, {"geometry", std::move(geometry)}};
  return detail("ideogram-46-dev", version, ready, "image_generation", std::move(props), Value::array({"model", "prompt"}),
                std::move(output));
}

// One builder for the speech models: omnivoice gets speed, duration and language, and every other
// name gets the speakers list. The version is fixed at 1.0.0, so serving another one means passing
// it in.
Value speech_input_schema(std::string_view model, bool ready) {
  Value props = {{"model", {{"const", std::string(model)}}},
                 {"version", version_property("1.0.0")},
                 {"text", {{"type", "string"}, {"minLength", 1}, {"maxLength", 8192}}},
                 {"prompt", {{"type", "string"}, {"maxLength", 8192}}},
                 {"reference_audio", {{"type", "string"}, {"maxLength", 4096}}},
                 {"reference_text", {{"type", "string"}, {"maxLength", 8192}}},
                 {"seed", {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxSeed}}}};
  bool omni = model == "omnivoice";
  if (omni) {
    props["speed"] = {{"type", "number"}, {"minimum", 0.5}, {"maximum", 1.5}, {"default", 1.0}};
    props["duration"] = {{"type", "number"},
                         {"minimum", 0},
                         {"maximum", 120},
                         {"default", 0},
                         {"description", "目标秒数。0 为自动，正数优先于 speed"}};
    props["language"] = {{"type", "string"}, {"maxLength", 64}, {"default", "auto"}};
  } else {
    // Copies the top-level entries so that each speaker has the same limits as the single-voice
    // members. They must already be in props, since indexing a missing key would add a null entry,
    // and this has to happen before props is moved into detail.
    Value item_props = {{"id", {{"enum", Value::array({"spk1", "spk2", "spk3", "spk4", "spk5"})}}},
                        {"prompt", props["prompt"]},
                        {"reference_audio", props["reference_audio"]},
                        {"reference_text", props["reference_text"]}};
    props["speakers"] = {{"type", "array"},
                         {"minItems", 2},
                         {"maxItems", 5},
                         {"items",
                          {{"type", "object"},
                           {"additionalProperties", false},
                           {"required", Value::array({"id"})},
                           {"properties", std::move(item_props)}}}};
  }
  Value d = detail(model, "1.0.0", ready, "speech_synthesis", std::move(props), Value::array({"model", "text"}),
                   audio_output(omni ? 24000 : 48000, 1));
  write_schema_common(d);
  return d;
}

// Unlike the ACE-Step schema, lyrics are required here and may not be empty. The duration is an
// upper bound from 10 to 360 seconds, not a promised length.
Value yue_input_schema(bool ready) {
  Value props = {
      {"model", {{"const", "yue2-3b"}}},
      {"version", version_property("1.0.0")},
      {"prompt", {{"type", "string"}, {"minLength", 1}, {"maxLength", 8192}}},
      {"lyrics",
       {{"type", "string"}, {"minLength", 1}, {"maxLength", 8192}, {"description", "支持 [Verse]、[Chorus] 等段落标记"}}},
      {"duration",
       {{"type", "number"},
        {"minimum", 10.0},
        {"maximum", 360.0},
        {"default", 60.0},
        {"description", "生成时长上限，单位秒。模型可提前结束，实际时长见任务查询"}}},
      {"seed", {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxSeed}}}};
  Value d = detail("yue2-3b", "1.0.0", ready, "music_generation", std::move(props), Value::array({"model", "prompt", "lyrics"}),
                   audio_output(48000, 2));
  write_schema_common(d);
  return d;
}

// Starts from the members that every version shares and adds the later ones after detail has built
// the object. Version 1.0.0 gets neither addition, 1.1.0 gets format, and 1.2.0 gets format and
// reference_audio.
Value music_input_schema(std::string_view version, bool ready) {
  Value props = {
      {"model", {{"const", "ace-step-1.5-turbo"}}},
      {"version", version_property(version)},
      {"prompt", {{"type", "string"}, {"minLength", 1}, {"maxLength", 8192}}},
      {"lyrics",
       {{"type", "string"}, {"maxLength", 8192}, {"description", "支持段落标记。省略、留空或传 [Instrumental] 时生成纯音乐"}}},
      {"duration",
       {{"type", "number"},
        {"minimum", 10.0},
        {"maximum", 600.0},
        {"default", 24.0},
        {"description", "目标时长，单位秒。已实测 24 秒"}}},
      {"bpm", {{"type", "integer"}, {"minimum", 30}, {"maximum", 300}, {"default", 96}}},
      {"time_signature", {{"type", "string"}, {"enum", Value::array({"2/4", "3/4", "4/4", "6/8"})}, {"default", "4/4"}}},
      {"key", {{"type", "string"}, {"enum", string_array(key_names())}, {"default", "G major"}}},
      {"language",
       {{"type", "string"},
        {"enum", string_array(music_languages())},
        {"default", "zh"},
        {"description", "纯音乐使用 unknown"}}},
      {"seed",
       {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxSeed}, {"description", "省略时为新任务生成随机种子"}}}};
  Value d = detail("ace-step-1.5-turbo", version, ready, "music_generation", std::move(props), Value::array({"model", "prompt"}),
                   audio_output(48000, 2));
  if (version != "1.0.0") write_schema_common(d);
  // An exact match, as in check_music_reference_audio; a later version that keeps this member
  // needs both comparisons extended. The 4096 limit is the one that check applies, and max_bytes
  // is 32 MiB (32 x 1024 x 1024).
  if (version == "1.2.0") {
    d["input_schema"]["properties"]["reference_audio"] = {
        {"type", "string"},
        {"maxLength", 4096},
        {"description", "用于引导演唱音色的音频。公网 HTTPS 地址或Tessarin素材目录内的绝对路径"},
        {"x-media",
         {{"type", "audio"},
          {"formats", Value::array({"wav", "flac", "mp3", "m4a"})},
          {"max_bytes", 33554432},
          {"min_duration", 1},
          {"max_duration", 30}}}};
  }
  return d;
}

std::variant<Value, MediaApiError> workflow_version_detail(studio::Studio& studio, std::string_view model,
                                                           std::string_view version) {
  const MediaModel* m = find_media_model(model);
  // The null test must come first, as the version search reads through m. Doing this before the
  // readiness check means an unknown model or version gives 404 even when the store cannot be
  // read.
  if (!m || std::find(m->versions.begin(), m->versions.end(), version) == m->versions.end()) return not_found();
  auto ready = media_model_ready(studio, m->name);
  if (auto* error = std::get_if<MediaApiError>(&ready)) return *error;
  bool r = std::get<bool>(ready);
  if (m->name == "ideogram-46-dev") return image_input_schema(version, r);
  if (m->name == "ace-step-1.5-turbo") return music_input_schema(version, r);
  if (m->name == "yue2-3b") return yue_input_schema(r);
  // Everything not named above is treated as a speech model, so a new model of another kind needs
  // its own branch before this line.
  return speech_input_schema(m->name, r);
}

}  // namespace tessarix::local_api
