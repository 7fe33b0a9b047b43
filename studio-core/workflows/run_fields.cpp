/*
 * Lists the inputs of a graph that a job may set, each with a kind that later decides how a new
 * value is checked. One pass first finds the helper nodes that feed the music nodes; a second pass
 * then classifies every input that is not a link. The loader table is asked first, then the rules
 * for a node class, then the rules on the input name alone. An input that none of them accepts
 * gets no field.
 */
#include "studio-core/workflows/run_fields.h"

#include <algorithm>

namespace tessarix::studio {

namespace {

struct ResourceRow {
  std::string_view class_type;
  std::string_view input;
  std::string_view kind;
};

// Class and input together are the key, so a node with several files needs one row for each of
// them. The speaker inputs of TessarinVoxCPM2Speech are matched in input_resource_kind instead.
constexpr ResourceRow kResourceRows[] = {
    {"LoadImage", "image", "image"},
    {"LoadImageMask", "image", "image"},
    {"LoadVideo", "file", "video"},
    {"VHS_LoadVideo", "video", "video"},
    {"VHS_LoadVideoFFmpeg", "video", "video"},
    {"LoadAudio", "audio", "audio"},
    {"CheckpointLoaderSimple", "ckpt_name", "checkpoints"},
    {"CheckpointLoader", "ckpt_name", "checkpoints"},
    {"ImageOnlyCheckpointLoader", "ckpt_name", "checkpoints"},
    {"LoraLoader", "lora_name", "loras"},
    {"LoraLoaderModelOnly", "lora_name", "loras"},
    {"VAELoader", "vae_name", "vae"},
    {"UNETLoader", "unet_name", "diffusion_models"},
    {"CLIPLoader", "clip_name", "text_encoders"},
    {"DualCLIPLoader", "clip_name1", "text_encoders"},
    {"DualCLIPLoader", "clip_name2", "text_encoders"},
    {"DualCLIPLoader", "clip_name3", "text_encoders"},
    {"DualCLIPLoader", "clip_name4", "text_encoders"},
    {"TripleCLIPLoader", "clip_name1", "text_encoders"},
    {"TripleCLIPLoader", "clip_name2", "text_encoders"},
    {"TripleCLIPLoader", "clip_name3", "text_encoders"},
    {"TripleCLIPLoader", "clip_name4", "text_encoders"},
    {"QuadrupleCLIPLoader", "clip_name1", "text_encoders"},
    {"QuadrupleCLIPLoader", "clip_name2", "text_encoders"},
    {"QuadrupleCLIPLoader", "clip_name3", "text_encoders"},
    {"QuadrupleCLIPLoader", "clip_name4", "text_encoders"},
    {"CLIPVisionLoader", "clip_name", "clip_vision"},
    {"ControlNetLoader", "control_net_name", "controlnet"},
    {"DiffControlNetLoader", "control_net_name", "controlnet"},
    {"UpscaleModelLoader", "model_name", "upscale_models"},
    {"ModelPreviewOverrideKJ", "tiny_vae", "vae_approx"},
    {"TessarinOmniVoiceSpeech", "checkpoint", "text_encoders"},
    {"TessarinVoxCPM2Speech", "checkpoint", "diffusion_models"},
    {"TessarinOmniVoiceSpeech", "audio_codec", "vae"},
    {"TessarinVoxCPM2Speech", "audio_codec", "vae"},
    {"TessarinOmniVoiceSpeech", "reference_audio", "audio"},
};

bool is_speech_class(std::string_view c) {
  return c == "TessarinOmniVoiceSpeech" || c == "TessarinVoxCPM2Speech";
}

constexpr std::string_view kAceStep = "TextEncodeAceStepAudio1.5";
constexpr std::string_view kYuE = "YuE2GenerateMusic";

// The nodes that the first music nodes take their duration, seed and texts
// from.
struct MusicTargets {
  // These are node ids, not values; unset means that no link was found.
  std::optional<std::string> duration;
  std::optional<std::string> seed;
  // Holds at most two ids, and the same id twice when one node feeds both style and lyrics.
  std::vector<std::string> texts;
};

// A link is an array that starts with the id of its source node: ["12", 0] gives "12". A missing
// input, a direct value or an array of another shape gives none.
std::optional<std::string> link_source(const Node& node, const char* input) {
  auto it = node.inputs.find(input);
  if (it == node.inputs.end() || !it->second.is_array() || it->second.empty() ||
      !it->second[0].is_string()) {
    return std::nullopt;
  }
  return it->second[0].get<std::string>();
}

// "First" means first in the graph's iteration order. The pointers refer into `graph`, but the
// result holds copies of the ids and can outlive it.
MusicTargets music_targets(const ApiGraph& graph) {
  const Node* ace = nullptr;
  const Node* yue = nullptr;
  for (const auto& [id, node] : graph) {
    if (!ace && node.class_type == kAceStep) ace = &node;
    if (!yue && node.class_type == kYuE) yue = &node;
  }
  MusicTargets t;
  if (ace) t.duration = link_source(*ace, "duration");
  // The fallback works per input, so the duration can come from one music node and the seed from
  // the other.
  if (!t.duration && yue) t.duration = link_source(*yue, "max_duration");
  if (ace) t.seed = link_source(*ace, "seed");
  if (!t.seed && yue) t.seed = link_source(*yue, "seed");
  if (yue) {
    for (const char* input : {"style", "lyrics"}) {
      if (auto s = link_source(*yue, input)) t.texts.push_back(*s);
    }
  }
  return t;
}

// get_ref throws on a value of another type, so the string test has to come first.
bool tiny_vae_name(const json::Value& v) {
  return v.is_string() && v.get_ref<const std::string&>().ends_with(".safetensors");
}

// The kind of a class-specific scalar input, or none when no row names it.
// `decided` tells whether a row named the pair (its condition then decides).
std::optional<std::string_view> class_scalar_kind(const std::string& id, const Node& node,
                                                  const std::string& input,
                                                  const json::Value& v, const MusicTargets& m,
                                                  bool& decided) {
  const std::string& c = node.class_type;
  // Set up front so that every early return counts as a decision, even one that returns none. Only
  // falling through to the end clears it and lets name_kind have a say.
  decided = true;
  if (c == "CLIPTextEncode" && input == "text") return "text";
  if (c == kAceStep) {
    if (input == "tags" || input == "lyrics" || input == "keyscale" || input == "language" ||
        input == "timesignature") {
      return "text";
    }
    if (input == "bpm") {
      // A bpm of 120 is an integer field. With 120.5 the input gets no field at all, because the
      // pair counts as decided.
      if (is_unsigned_integer(v)) return "integer";
      return std::nullopt;
    }
  }
  // The media API sets the voice prompt of both speech nodes and the
  // target length of OmniVoice, so they are run fields too.
  if (is_speech_class(c) && (input == "text" || input == "reference_text" || input == "speakers" ||
                             input == "language" || input == "prompt")) {
    return "text";
  }
  // This duration has the kind "number", so validate_field_value holds it to 0–120, not to the
  // 1–1000 of the kind "duration".
  if (c == "TessarinOmniVoiceSpeech" && (input == "speed" || input == "duration")) return "number";
  if (input == "value") {
    // A multiline string is a field only if a music node takes its style or lyrics from it; other
    // such nodes stay hidden.
    if (c == "PrimitiveStringMultiline" &&
        std::find(m.texts.begin(), m.texts.end(), id) != m.texts.end()) {
      return "text";
    }
    // An unset optional equals no id, so without a linked duration no PrimitiveFloat matches.
    if (c == "PrimitiveFloat" && m.duration == id) return "duration";
    if (c == "PrimitiveInt") {
      if (m.seed == id) return "seed";
      // These nodes are known by their id alone, and the value they hold now is not tested. A new
      // value is checked when it is bound.
      if (id == "width" || id == "height" || id == "req_width" || id == "req_height") {
        return "integer";
      }
    }
  }
  decided = false;
  return std::nullopt;
}

// The last resort, for any class. The present value must already have the right type: steps = 20
// is an integer field, while steps = 20.5 or seed = -1 gives none.
std::optional<std::string_view> name_kind(const std::string& input, const json::Value& v) {
  if (input == "width" || input == "height" || input == "steps" || input == "batch_size" ||
      input == "length") {
    if (is_unsigned_integer(v)) return "integer";
    return std::nullopt;
  }
  if (input == "seed" || input == "noise_seed") {
    if (is_unsigned_integer(v)) return "seed";
    return std::nullopt;
  }
  if (input == "cfg" || input == "denoise" || input == "strength_model" ||
      input == "strength_clip") {
    if (v.is_number()) return "number";
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool is_unsigned_integer(const json::Value& value) { return json::as_u64(value).has_value(); }

std::optional<std::string_view> input_resource_kind(std::string_view class_type,
                                                    std::string_view input) {
  for (const auto& row : kResourceRows) {
    if (row.class_type == class_type && row.input == input) return row.kind;
  }
  // Exact names only: "speaker_audio_5" is audio, "speaker_audio_6" is not.
  if (class_type == "TessarinVoxCPM2Speech") {
    if (input == "reference_audio") return "audio";
    for (std::string_view speaker :
         {"speaker_audio_1", "speaker_audio_2", "speaker_audio_3", "speaker_audio_4",
          "speaker_audio_5"}) {
      if (input == speaker) return "audio";
    }
  }
  return std::nullopt;
}

std::vector<Field> workflow_fields(const ApiGraph& graph) {
  MusicTargets music = music_targets(graph);
  std::vector<Field> out;
  for (const auto& [id, node] : graph) {
    for (const auto& [input, value] : node.inputs) {
      // An array is a link to another node's output. Offering it as a field would let a job
      // replace the connection with a plain value.
      if (value.is_array()) continue;
      // The table would call any value here a vae_approx file, so a value that is not a
      // .safetensors name has to be dropped before the lookup.
      if (node.class_type == "ModelPreviewOverrideKJ" && input == "tiny_vae" &&
          !tiny_vae_name(value)) {
        continue;
      }
      std::optional<std::string_view> kind = input_resource_kind(node.class_type, input);
      if (!kind) {
        bool decided = false;
        kind = class_scalar_kind(id, node, input, value, music, decided);
        // Asked only when no class rule named the pair; a deliberate "none" from the class rules
        // must stand.
        if (!decided) kind = name_kind(input, value);
      }
      if (!kind) continue;
      json::Value shown = value;
      if (*kind == "seed") {
        // A seed is held as text: the digits of a direct seed, the JSON text
        // of whatever the seed node holds.
        shown = json::write(value);
      }
      // Node "5" with input "seed" gives the key "5.seed". Overrides and the template code look
      // fields up by this whole string, so its form must not change.
      out.push_back(Field{id + "." + input, id, input, std::string(*kind), std::move(shown)});
    }
  }
  return out;
}

}  // namespace tessarix::studio
