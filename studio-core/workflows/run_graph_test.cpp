// Run fields of a graph and the run graph a job posts.
#include "studio-core/workflows/run_graph.h"

#include <gtest/gtest.h>

#include "studio-core/files/paths.h"
#include "studio-core/workflows/run_fields.h"

namespace tessarix::studio {
namespace {

using json::Value;

// Text that deserialize_api_graph refuses is recorded as a failure without ending the test. The
// empty graph returned in its place lets the caller go on, so a bad fixture shows both this
// failure and the mismatch it causes.
ApiGraph graph(const char* text) {
  auto g = deserialize_api_graph(Value::parse(text));
  EXPECT_TRUE(g.ok()) << g.error().text();
  return g.ok() ? *g : ApiGraph{};
}

// "key kind value" per field, in order.
std::vector<std::string> fields_of(const char* text) {
  std::vector<std::string> out;
  // dump() keeps the JSON type of the value in the line: a seed held as text prints as "5" with
  // its quotes, a step count as a bare 20, and a cfg given as 7.0 stays 7.0 instead of becoming 7.
  for (const auto& f : workflow_fields(graph(text))) out.push_back(f.key + " " + f.kind + " " + f.value.dump());
  return out;
}

using Lines = std::vector<std::string>;

// Pins down which literal inputs of a graph become job fields, under which kind and in which
// order. A field's kind depends on the class type as well as the input name: `checkpoint` is
// text_encoders on one speech node and diffusion_models on the other.
TEST(WorkflowFields, WhichInputsAJobMaySet) {
  struct Case {
    std::string name;
    const char* graph;
    // Expected lines in output order: nodes by identifier, then inputs by name, which is why cfg
    // comes before seed in the sampler case although the graph text has them the other way round.
    Lines fields;
  };
  // Links such as ["1",0] yield no field of their own. Steps of -2 or 2.5 and a plain seed of -3
  // or "7" are dropped, while a cfg of -1 and a width of 0 are kept, so listing a field does not
  // mean its value is in range. Class types match by exact case: `loadimage` gives nothing. A
  // primitive becomes a field when a music node links to it or when its identifier names a size;
  // the unlinked node 6 in the YuE case stays out. A linked seed is kept whatever its value, even
  // -1 or "x".
  std::vector<Case> cases{
      {"sampler", R"({"5":{"class_type":"KSampler","inputs":{"seed":5,"steps":20,"cfg":7.0,"denoise":1.0,
          "sampler_name":"euler","model":["1",0],"positive":["2",0],"latent_image":["4",0]}}})",
       {R"(5.cfg number 7.0)", R"(5.denoise number 1.0)", R"(5.seed seed "5")", R"(5.steps integer 20)"}},
      {"values of the wrong type",
       R"({"1":{"class_type":"X","inputs":{"steps":-2,"seed":-3,"cfg":-1,"width":0}},
           "2":{"class_type":"X","inputs":{"steps":2.5,"seed":"7","batch_size":2,"length":9,"noise_seed":4}}})",
       {R"(1.cfg number -1)", R"(1.width integer 0)", R"(2.batch_size integer 2)", R"(2.length integer 9)",
        R"(2.noise_seed seed "4")"}},
      {"node order is byte order",
       R"({"2":{"class_type":"X","inputs":{"cfg":1}},"10":{"class_type":"X","inputs":{"cfg":1}},"1":{"class_type":"X","inputs":{"cfg":1}}})",
       {"1.cfg number 1", "10.cfg number 1", "2.cfg number 1"}},
      {"prompt texts of any type, links never",
       R"({"1":{"class_type":"CLIPTextEncode","inputs":{"text":5}},"2":{"class_type":"CLIPTextEncode","inputs":{"text":null}},
           "3":{"class_type":"CLIPTextEncode","inputs":{"text":{"a":1}}},"4":{"class_type":"CLIPTextEncode","inputs":{"text":["9",0]}}})",
       {"1.text text 5", "2.text text null", R"(3.text text {"a":1})"}},
      {"speech nodes",
       R"({"1":{"class_type":"TessarinOmniVoiceSpeech","inputs":{"speed":"fast","checkpoint":"o.safetensors","audio_codec":"c",
             "reference_audio":"r.wav","language":"zh","speakers":2}},
           "2":{"class_type":"TessarinVoxCPM2Speech","inputs":{"speed":"fast","checkpoint":"v","speaker_audio_5":"s.wav",
             "speakers":"A","reference_text":"t"}}})",
       {R"(1.audio_codec vae "c")", R"(1.checkpoint text_encoders "o.safetensors")", R"(1.language text "zh")",
        R"(1.reference_audio audio "r.wav")", "1.speakers text 2", R"(1.speed number "fast")",
        R"(2.checkpoint diffusion_models "v")", R"(2.reference_text text "t")", R"(2.speaker_audio_5 audio "s.wav")",
        R"(2.speakers text "A")"}},
      {"loaders and media inputs",
       R"({"1":{"class_type":"LoadVideo","inputs":{"file":"a.mp4","video":"b.mp4"}},
           "2":{"class_type":"VHS_LoadVideo","inputs":{"video":"c.mp4"}},
           "3":{"class_type":"QuadrupleCLIPLoader","inputs":{"clip_name4":"q"}},
           "4":{"class_type":"LoadImage","inputs":{"image":7,"upload":"image"}},
           "5":{"class_type":"loadimage","inputs":{"image":"x"}},
           "6":{"class_type":"CheckpointLoader","inputs":{"ckpt_name":"m"}},
           "7":{"class_type":"DiffControlNetLoader","inputs":{"control_net_name":"cn"}},
           "8":{"class_type":"UpscaleModelLoader","inputs":{"model_name":"u"}}})",
       {R"(1.file video "a.mp4")", R"(2.video video "c.mp4")", R"(3.clip_name4 text_encoders "q")", "4.image image 7",
        R"(6.ckpt_name checkpoints "m")", R"(7.control_net_name controlnet "cn")", R"(8.model_name upscale_models "u")"}},
      {"preview decoder",
       R"({"1":{"class_type":"ModelPreviewOverrideKJ","inputs":{"tiny_vae":"taeh3.safetensors"}},
           "2":{"class_type":"ModelPreviewOverrideKJ","inputs":{"tiny_vae":"taeh3.pth"}},
           "3":{"class_type":"ModelPreviewOverrideKJ","inputs":{"tiny_vae":5}},
           "4":{"class_type":"ModelPreviewOverrideKJ","inputs":{"tiny_vae":".safetensors"}}})",
       {R"(1.tiny_vae vae_approx "taeh3.safetensors")", R"(4.tiny_vae vae_approx ".safetensors")"}},
      {"YuE literals add only the seed",
       R"({"1":{"class_type":"YuE2GenerateMusic","inputs":{"style":"pop","lyrics":"la","max_duration":30,"seed":3}}})",
       {R"(1.seed seed "3")"}},
      {"YuE primitives become fields",
       R"({"1":{"class_type":"YuE2GenerateMusic","inputs":{"style":["2",0],"lyrics":["3",0],"max_duration":["4",0],"seed":["5",0]}},
           "2":{"class_type":"PrimitiveStringMultiline","inputs":{"value":"pop"}},
           "3":{"class_type":"PrimitiveStringMultiline","inputs":{"value":"la"}},
           "4":{"class_type":"PrimitiveFloat","inputs":{"value":30.5}},
           "5":{"class_type":"PrimitiveInt","inputs":{"value":-1}},
           "6":{"class_type":"PrimitiveStringMultiline","inputs":{"value":"loose"}}})",
       {R"(2.value text "pop")", R"(3.value text "la")", "4.value duration 30.5", R"(5.value seed "-1")"}},
      {"the first AceStep seed wins over YuE's",
       R"({"1":{"class_type":"TextEncodeAceStepAudio1.5","inputs":{"seed":["3",0],"bpm":120,"tags":"t","duration":["9",0]}},
           "2":{"class_type":"YuE2GenerateMusic","inputs":{"seed":["4",0]}},
           "3":{"class_type":"PrimitiveInt","inputs":{"value":"x"}},
           "4":{"class_type":"PrimitiveInt","inputs":{"value":8}},
           "9":{"class_type":"PrimitiveInt","inputs":{"value":8}}})",
       {"1.bpm integer 120", R"(1.tags text "t")", R"(3.value seed "\"x\"")"}},
      {"size primitives by identifier",
       R"({"width":{"class_type":"PrimitiveInt","inputs":{"value":-5}},"other":{"class_type":"PrimitiveInt","inputs":{"value":5}},
           "req_height":{"class_type":"PrimitiveInt","inputs":{"value":"tall"}}})",
       {R"(req_height.value integer "tall")", "width.value integer -5"}},
      {"empty graph", "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list is compared, so an extra field or a changed order fails just as a missing
    // field does.
    EXPECT_EQ(fields_of(c.graph), c.fields);
  }
}

// Runs validate_field_value over accepted and refused values at the edges of each range, and
// checks the exact message of every refusal.
TEST(ValidateFieldValue, KindsAndRanges) {
  struct Case {
    const char* kind;
    // The input name picks the range within a kind and appears in the range message: a `number`
    // may reach 100 as cfg, 120 as duration but only 1 as denoise.
    const char* input;
    Value value;
    // May differ in type from the value given: the seed text "77" has to come back as the number
    // 77.
    Value normalised;   // null with an error
    // Empty when the value must be accepted; the loop below chooses its branch by this.
    std::string error;
  };
  // 32 KB is 32 * 1024 = 32768 bytes, the longest text accepted. The case that appends one more
  // letter must be refused.
  std::string long_text(32768, 'a');
  // Seeds cover the full unsigned 64-bit range: 18446744073709551615 passes as number or text, and
  // one more is refused instead of wrapping round. A single leading plus is allowed, but "++5", a
  // lone "+" and a leading space are not. Integers go by JSON type, so a width of 2.0 fails
  // although it is whole. Zero is fine for the input `value` but below the range of `steps`.
  // Resource names fail with one message both for a path that climbs out, "../x", and for a value
  // that is no text.
  std::vector<Case> cases{
      {"seed", "seed", "77", 77, ""},
      {"seed", "seed", "+12", 12, ""},
      {"seed", "seed", 18446744073709551615ULL, 18446744073709551615ULL, ""},
      {"seed", "seed", "18446744073709551615", 18446744073709551615ULL, ""},
      {"seed", "seed", "18446744073709551616", nullptr, "种子必须是非负整数"},
      {"seed", "seed", "-4", nullptr, "种子必须是非负整数"},
      {"seed", "seed", "+", nullptr, "种子必须是非负整数"},
      {"seed", "seed", "", nullptr, "种子必须是非负整数"},
      {"seed", "seed", " 5", nullptr, "种子必须是非负整数"},
      {"seed", "seed", "++5", nullptr, "种子必须是非负整数"},
      {"seed", "seed", -1, nullptr, "种子必须是非负整数"},
      {"seed", "seed", 1.5, nullptr, "种子必须是非负整数"},
      {"text", "text", long_text, long_text, ""},
      {"text", "text", long_text + "a", nullptr, "提示词须为长度不超过 32 KB 的文本"},
      {"text", "text", 5, nullptr, "提示词须为长度不超过 32 KB 的文本"},
      {"number", "cfg", 100, 100, ""},
      {"number", "cfg", 100.5, nullptr, "cfg 需在 0–100 范围内"},
      {"number", "duration", 121, nullptr, "duration 需在 0–120 范围内"},
      {"number", "denoise", 1.01, nullptr, "denoise 需在 0–1 范围内"},
      {"number", "strength_model", -20, -20, ""},
      {"number", "strength_model", -20.5, nullptr, "strength_model 需在 -20–20 范围内"},
      {"number", "cfg", "7", nullptr, "此参数必须是数字"},
      {"integer", "value", 0, 0, ""},
      {"integer", "steps", 0, nullptr, "steps 需在 1–150 范围内"},
      {"integer", "steps", 151, nullptr, "steps 需在 1–150 范围内"},
      {"integer", "bpm", 301, nullptr, "bpm 需在 1–300 范围内"},
      {"integer", "batch_size", 9, nullptr, "batch_size 需在 1–8 范围内"},
      {"integer", "width", 4097, nullptr, "width 需在 1–4096 范围内"},
      {"integer", "width", -1, nullptr, "此参数必须是非负整数"},
      {"integer", "width", 2.0, nullptr, "此参数必须是非负整数"},
      {"duration", "value", 1000, 1000, ""},
      {"duration", "value", 0.5, nullptr, "时长须为 1 至 1000 秒"},
      {"duration", "value", "9", nullptr, "时长必须是数字"},
      {"image", "image", "in/a b.png", "in/a b.png", ""},
      {"checkpoints", "ckpt_name", "../x", nullptr, "资源名称无效"},
      {"loras", "lora_name", 5, nullptr, "资源名称无效"},
  };
  for (const auto& c : cases) {
    // The dump is cut to 40 characters because two of the cases carry more than 32000 letters,
    // which would swamp the failure output.
    SCOPED_TRACE(std::string(c.kind) + " " + c.input + " " + c.value.dump().substr(0, 40));
    auto got = validate_field_value(c.kind, c.input, c.value);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, since the next line reads the result's value, which exists only
      // on success. The error branch guards its read of error() in the same way.
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.normalised);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// Dots are refused only when they make up a whole path part: "..a" and "a/.b" pass, "a/.." and
// "a/./b" do not. Spaces and non-ASCII names are allowed.
TEST(SafeRelativeName, RefusesWhatLeavesItsFolder) {
  for (const char* ok : {"studio/a/b", "..a", "a/.b", "a b", "图片.png"}) EXPECT_TRUE(is_safe_relative_path(ok)) << ok;
  // A trailing or doubled slash leaves an empty part, which is refused like a leading slash. The
  // colon and the backslash are refused on every platform, not just where they separate drives or
  // folders.
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/..", "../x", "a/./b", "c:x", "a\\b"}) {
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
  }
  // The length is given explicitly because a string_view built from the bare literal would end at
  // the NUL and test the valid name "a" instead.
  EXPECT_FALSE(is_safe_relative_path(std::string_view("a\0b", 3)));
}

// The built-in text-to-image layout.
Workflow sdxs_text() {
  // Nodes 7 and 9 both save the image from node 6, so one run shows how a bound save node and a
  // second one are named. Node 1 feeds model and clip to several nodes, which lets the test see
  // each link move when a LoRA is put in between.
  return Workflow{"sdxs-text", "轻量文生图 · SDXS", "1", WorkflowEngine::comfyui, graph(R"({
    "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "sdxs_512.safetensors"}},
    "2": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["1", 1], "text": "p"}},
    "3": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["1", 1], "text": "n"}},
    "4": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}},
    "5": {"class_type": "KSampler", "inputs": {"model": ["1", 0], "positive": ["2", 0], "negative": ["3", 0],
          "latent_image": ["4", 0], "seed": 54271, "steps": 1, "cfg": 1, "sampler_name": "euler",
          "scheduler": "normal", "denoise": 1}},
    "6": {"class_type": "VAEDecode", "inputs": {"samples": ["5", 0], "vae": ["1", 2]}},
    "7": {"class_type": "SaveImage", "inputs": {"images": ["6", 0], "filename_prefix": "studio"}},
    "9": {"class_type": "SaveImage", "inputs": {"images": ["6", 0], "filename_prefix": "x"}}})"),
                  std::nullopt, std::nullopt};
}

// Uses an id with the `local-` prefix that import_workflow_graph gives, not a template id, so the
// size, seed and prefix have to be placed by looking at the nodes themselves.
Workflow plain(const char* g) {
  return Workflow{"local-1", "W", "r", WorkflowEngine::comfyui, graph(g), std::nullopt, std::nullopt};
}

// Two latent nodes of different class types must both take the size. Of the request pair only
// req_width is present, without req_height, and that must not draw the size away from them.
const char* kLatents = R"({
  "4": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512}},
  "5": {"class_type": "EmptySD3LatentImage", "inputs": {"width": 512, "height": 512}},
  "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x"}},
  "req_width": {"class_type": "PrimitiveInt", "inputs": {"value": 1}}})";

// Follows one set of inputs through the text template, then through the image template, and last
// through broken combinations. The same RunInputs is changed step by step, so each part depends on
// the values left by the one before.
TEST(BuildRunGraph, BindsTemplates) {
  RunInputs r;
  r.prompt = "a vase";
  // An empty negative prompt is still applied: node 3 ends with "" and not with the template's
  // "n".
  r.negative = "";
  // Job inputs carry the seed as text; the graph must receive the number 77.
  r.seed = "77";
  // Zero is not written into the sampler: node 5 still has the template's single step afterwards.
  r.steps = 0;
  r.width = 768;
  r.height = 1024;
  // After the prefix come the checkpoint, the LoRA and the reference image, each optional. The
  // text template runs without the image.
  auto g = build_run_graph(sdxs_text(), r, "studio/job1", "ck.safetensors", "l.safetensors", std::nullopt);
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ((*g)["2"]["inputs"]["text"], "a vase");
  // The LoRA loader enters as node 11, and whatever took model or clip from node 1 now takes it
  // from there. The output index is kept: clip stays 1, model stays 0.
  EXPECT_EQ((*g)["2"]["inputs"]["clip"], Value::array({"11", 1}));
  EXPECT_EQ((*g)["3"]["inputs"]["text"], "");
  EXPECT_EQ((*g)["5"]["inputs"]["seed"], 77);
  EXPECT_EQ((*g)["5"]["inputs"]["steps"], 1);
  EXPECT_EQ((*g)["5"]["inputs"]["model"], Value::array({"11", 0}));
  EXPECT_EQ((*g)["4"]["inputs"]["width"], 768);
  EXPECT_EQ((*g)["1"]["inputs"]["ckpt_name"], "ck.safetensors");
  // The loader itself still reads from checkpoint node 1; pointing it at node 11 as well would
  // make a loop. With no strength given in the inputs, both strengths are 0.8.
  EXPECT_EQ((*g)["11"], Value::parse(R"({"class_type":"LoraLoader","inputs":{"clip":["1",1],
      "lora_name":"l.safetensors","model":["1",0],"strength_clip":0.8,"strength_model":0.8}})"));
  EXPECT_EQ((*g)["7"]["inputs"]["filename_prefix"], "studio/job1");
  // Two save nodes sharing one prefix would mix their files, so the second gets its node id as a
  // suffix.
  EXPECT_EQ((*g)["9"]["inputs"]["filename_prefix"], "studio/job1-9");

  r.seed.clear();
  r.strength = 0.5;
  // Outside the range of -20 to 20, while the model strength of 0.5 is fine, so the message has to
  // name strength_clip.
  r.clip_strength = 30;
  EXPECT_EQ(build_run_graph(sdxs_text(), r, "p", std::nullopt, "l", std::nullopt).error().text(),
            "strength_clip 需在 -20–20 范围内");
  r.clip_strength.reset();
  g = build_run_graph(sdxs_text(), r, "p", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ((*g)["5"]["inputs"]["seed"], 54271);  // an empty seed keeps the template's

  Workflow image = sdxs_text();
  // The id selects the binding: with sdxs-image the same graph now needs a reference image and
  // sends the size elsewhere.
  image.id = "sdxs-image";
  image.graph["8"] = Node{"LoadImage", {{"image", "x.png"}}};
  // Replaces the second save node of the text layout, because the image template scales its
  // reference in node 9.
  image.graph["9"] = Node{"ImageScale", {{"width", 1}, {"height", 1}}};
  // No image is passed, so the call must fail instead of running with the placeholder x.png.
  EXPECT_EQ(build_run_graph(image, r, "p", std::nullopt, std::nullopt, std::nullopt).error().text(), "请选择参考图");
  r.denoise = 0.6;
  g = build_run_graph(image, r, "p", std::nullopt, std::nullopt, "in/ref.png");
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ((*g)["8"]["inputs"]["image"], "in/ref.png");
  // The size goes to the scaling node here. The latent node 4 keeps its 512, which the next line
  // checks.
  EXPECT_EQ((*g)["9"]["inputs"]["height"], 1024);
  EXPECT_EQ((*g)["4"]["inputs"]["height"], 512);
  EXPECT_EQ((*g)["5"]["inputs"]["denoise"], 0.6);

  // Errors come in step order: the prompt before a missing field, the seed
  // before the size.
  Workflow broken = sdxs_text();
  // Without the sampler there is no node for the seed, steps and denoise to be bound to.
  broken.graph.erase("5");
  EXPECT_EQ(build_run_graph(broken, r, "p", {}, {}, {}).error().text(), "模板绑定失效");
  // One byte over the limit of 32768. The graph still lacks node 5, so two errors are possible and
  // the prompt's must win.
  r.prompt = std::string(32769, 'a');
  EXPECT_EQ(build_run_graph(broken, r, "p", {}, {}, {}).error().text(), "提示词须为长度不超过 32 KB 的文本");
  r.prompt = "a";
  r.seed = "-1";
  // 770 = 96 * 8 + 2 is no multiple of 8. The seed is wrong too and is reported first; once it is
  // mended, the size error appears.
  r.width = 770;
  EXPECT_EQ(build_run_graph(sdxs_text(), r, "p", {}, {}, {}).error().text(), "种子必须是非负整数");
  r.seed = "1";
  EXPECT_EQ(build_run_graph(sdxs_text(), r, "p", {}, {}, {}).error().text(), "尺寸须为 64–4096 之间的 8 的倍数");
}

// Covers workflows without a template: where the size lands, how overrides interact with it, how
// prefixes are formed, and which of several errors is reported.
TEST(BuildRunGraph, SizesOverridesAndPrefixes) {
  struct Case {
    std::string name;
    const char* graph;
    // Zero means that the side was not given.
    std::uint32_t width, height;
    // A JSON object keyed by "node.input", the same keys that workflow_fields produces.
    const char* overrides;
    std::string prefix;
    const char* expect;  // JSON subset of nodes, or an error text
    // Tells the loop to read `expect` as a message instead of JSON.
    bool error = false;
  };
  // Overrides are checked first, then the size, then the prefix, and the first failure is the one
  // returned. The size needs both sides: 770 by 0 passes although 770 is no multiple of 8, as
  // nothing is applied. An override of 4.width to 640 turns the size off for all nodes, so node 5
  // keeps 512. When both req_width and req_height exist they take the size and the latent nodes
  // are left alone. Characters unfit for file names become underscores in the suffix: node 12:3
  // saves as studio/j-12_3.
  std::vector<Case> cases{
      {"size on every latent node, req_width alone ignored", kLatents, 768, 1024, "{}", "studio/job1",
       R"({"4":{"width":768,"height":1024},"5":{"width":768,"height":1024},"req_width":{"value":1},
           "9":{"filename_prefix":"studio/job1-9"}})"},
      {"one side only: nothing validated, nothing applied", kLatents, 770, 0, "{}", "p",
       R"({"4":{"width":512}})"},
      {"width not a multiple of 8", kLatents, 770, 512, "{}", "p", "尺寸须为 64–4096 之间的 8 的倍数", true},
      {"width override leaves the size unapplied", kLatents, 768, 512, R"({"4.width":640})", "p",
       R"({"4":{"width":640,"height":512},"5":{"width":512}})"},
      {"req nodes take the size", R"({"req_width":{"class_type":"PrimitiveInt","inputs":{"value":1}},
          "req_height":{"class_type":"PrimitiveInt","inputs":{"value":1}},
          "4":{"class_type":"EmptyLatentImage","inputs":{"width":512,"height":512}},
          "9":{"class_type":"VHS_VideoCombine","inputs":{}}})",
       640, 320, "{}", "p", R"({"req_width":{"value":640},"req_height":{"value":320},"4":{"width":512},
          "9":{"filename_prefix":"p-9","save_output":true}})"},
      {"seed override as text", R"({"5":{"class_type":"KSampler","inputs":{"seed":1}},"9":{"class_type":"SaveImage","inputs":{}}})",
       0, 0, R"({"5.seed":"77"})", "p", R"({"5":{"seed":77}})"},
      {"override of an unknown key", kLatents, 0, 0, R"({"4.nope":1})", "p", "未知参数 4.nope", true},
      {"a bad value before a later unknown key", kLatents, 0, 0, R"({"4.height":3.5,"5.zzz":1})", "p",
       "此参数必须是非负整数", true},
      {"an unknown key before a bad size", kLatents, 770, 512, R"({"4.nope":1})", "p", "未知参数 4.nope", true},
      {"a bad size before a bad prefix", kLatents, 770, 512, "{}", "", "尺寸须为 64–4096 之间的 8 的倍数", true},
      {"nested node ids give file names without colons",
       R"({"12:3":{"class_type":"SaveImage","inputs":{}},"a|b":{"class_type":"SaveAudio","inputs":{}}})", 0, 0,
       "{}", "studio/j", R"({"12:3":{"filename_prefix":"studio/j-12_3"},"a|b":{"filename_prefix":"studio/j-a_b"}})"},
      {"empty prefix", kLatents, 0, 0, "{}", "", "输出前缀无效", true},
      {"prefix leaving its folder", kLatents, 0, 0, "{}", "../x", "输出前缀无效", true},
      {"prefix with a trailing slash", kLatents, 0, 0, "{}", "a/", "输出前缀无效", true},
      {"prefix with a dot part", kLatents, 0, 0, "{}", "a/./b", "输出前缀无效", true},
      {"prefix with a drive", kLatents, 0, 0, "{}", "c:x", "输出前缀无效", true},
      {"prefix with a backslash", kLatents, 0, 0, "{}", "a\\b", "输出前缀无效", true},
      {"empty graph", "{}", 0, 0, "{}", "p", "{}"},
      {"empty graph with an override", "{}", 0, 0, R"({"1.seed":1})", "p", "未知参数 1.seed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunInputs r;
    r.width = c.width;
    r.height = c.height;
    Value overrides = Value::parse(c.overrides);
    for (const auto& [k, v] : overrides.items()) r.overrides[k] = v;
    // The three empty arguments stand for no checkpoint, no LoRA and no reference image.
    auto got = build_run_graph(plain(c.graph), r, c.prefix, {}, {}, {});
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.expect);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    Value expect = Value::parse(c.expect);
    // An empty expectation would give the loops below nothing to compare, so the empty graph is
    // checked as a whole.
    if (expect.empty()) {
      EXPECT_EQ(*got, Value::object());
    }
    for (const auto& [id, inputs] : expect.items()) {
      // Only the listed inputs are compared; others in the built graph may hold anything without
      // failing the case.
      for (const auto& [name, value] : inputs.items()) {
        EXPECT_EQ((*got)[id]["inputs"][name], value) << id << "." << name;
      }
    }
  }
}

}  // namespace
}  // namespace tessarix::studio
