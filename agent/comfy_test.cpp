/*
 * Checks the ComfyUI client from its plain text helpers up to whole exchanges over HTTP. The first
 * tests run tables through free functions that settle addresses, model names, backends, error
 * texts and run times. The rest use a fixture in which the real client talks to a fake ComfyUI, so
 * a prompt can be held, run, failed or withdrawn and the client's reading of it compared. A route
 * set on the fake's server replaces its usual reply for that path, which is how malformed replies
 * are made. Waits are tied to a condition with a five-second limit.
 */
#include <gtest/gtest.h>

#include <optional>

#include "agent/comfy.h"
#include "tests/fakes/fake_comfy.h"

namespace tessarix::agent {
namespace {

using testkit::Reply;

TEST(ServiceAddress, NormalisesAndRefuses) {
  struct Case {
    std::string raw;
    bool loopback;
    std::string want;  // the address, or the error text
  };
  const Case cases[] = {
      {"https://p.example:8443", false, "https://p.example:8443"},
      {" HTTPS://p.example:8443/ ", false, "https://p.example:8443"},
      {"http://p.example:8443", false, kHttpsRequired},
      {"http://localhost:9000", false, "http://127.0.0.1:9000"},
      {"https://p.example/api", false, kInvalidAddress},
      {"https://u:p@p.example", false, kInvalidAddress},
      {"https://p.example?x=1", false, kInvalidAddress},
      {"http://localhost:8188/", true, "http://127.0.0.1:8188"},
      {"https://127.0.0.1:8188", true, "https://127.0.0.1:8188"},
      {"http://[::1]:8188", true, "http://[::1]:8188"},
      {"http://192.168.1.5:8188", true, kLoopbackRequired},
      {"http://comfy.local:8188", true, kLoopbackRequired},
      {"http://127.0.0.1:8188/api", true, kInvalidAddress},
      {"127.0.0.1:8188", true, kInvalidAddress},
      {"ftp://127.0.0.1:8188", true, kHttpsRequired},
  };
  for (const auto& c : cases) {
    auto got = client_url(c.raw, c.loopback);
    // A refused address is compared by its error text, so one column serves both outcomes and a
    // wrong reason fails as surely as a wrong address.
    EXPECT_EQ(got.ok() ? *got : got.error().text(), c.want) << c.raw;
  }
}

// Folders, letter case, spaces, dots and a trailing "--" with eight hex digits do not count in a
// key. Seven digits are not a hash, so "a--0123abc" stays whole, and "--0123abcd" stays because
// cutting it would leave no name. Bytes outside ASCII become one dash each: two characters of
// three bytes give six dashes.
TEST(ModelKeys, CanonicalForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"models\\checkpoints\\SDXL Base 1.0--0123abcd.safetensors", "sdxl-base-1-0.safetensors"},
      {"a--0123abc.ckpt", "a--0123abc.ckpt"},
      {"a--0123abcd.ckpt", "a.ckpt"},
      {"--0123abcd.ckpt", "--0123abcd.ckpt"},
      {"\xe6\xa8\xa1\xe5\x9e\x8b.safetensors", "------.safetensors"},
      {"", "."},
      {"///", "-"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(canonical_model_key(name), key) << name;
}

// The device type alone does not settle the backend. A "cuda" device counts as "hip" when the
// torch version mentions rocm or the device name is an AMD one, and "privateuseone" means
// something only with the directml flag. An empty result stands for no known backend.
TEST(Backends, FromDeviceTypeAndName) {
  struct Case {
    std::string type, name, torch;
    bool directml;
    std::string want;
  };
  const Case cases[] = {
      {"CUDA", "NVIDIA RTX", "2.4.0+rocm6.1", false, "hip"},
      {"cuda", "AMD Radeon RX 7900", "2.4.0", false, "hip"},
      {"cuda", "NVIDIA RTX 4090", "2.4.0+cu121", false, "cuda"},
      {"privateuseone", "adapter", "", false, ""},
      {"privateuseone", "adapter", "", true, "directml"},
      {"mps", "", "", false, "mps"},
      {"rocm", "", "", false, "hip"},
      {"tpu", "", "", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(comfy_backend(c.type, c.name, c.torch, c.directml), c.want) << c.type;
}

TEST(ExecutionErrors, TextFromHistoryMessages) {
  // Builds the history's message list with one entry, a pair of the message kind and its data, as
  // JSON text.
  auto msg = [](const std::string& type, const std::string& text) {
    return json::write(json::OrderedValue::array({json::OrderedValue::array({"execution_error", {{"node_id", "3"}, {"node_type", "KSampler"},
                                                                            {"exception_type", type}, {"exception_message", text}}})}));
  };
  EXPECT_EQ(extract_comfy_execution_error(msg("RuntimeError", "CUDA out of memory")),
            "ComfyUI 执行失败 [KSampler#3]: RuntimeError: CUDA out of memory");
  // The exception type is put in front of the message unless the message already starts with it,
  // so "RuntimeError" does not appear twice.
  EXPECT_EQ(extract_comfy_execution_error(msg("RuntimeError", "RuntimeError: boom")),
            "ComfyUI 执行失败 [KSampler#3]: RuntimeError: boom");
  // With neither a type nor a message there is nothing worth reporting, and the node name alone
  // does not make a text.
  EXPECT_EQ(extract_comfy_execution_error(msg("", "")), "");
}

// The duration is the success timestamp minus the start timestamp, in milliseconds: 1008 - 1000 =
// 8. The cached message in between plays no part.
TEST(RunDuration, FromHistoryTimestamps) {
  auto m = [](const char* type, json::OrderedValue data) { return json::OrderedValue::array({type, std::move(data)}); };
  auto at = [](json::OrderedValue t) { return json::OrderedValue{{"prompt_id", "p"}, {"timestamp", std::move(t)}}; };
  struct Case {
    json::OrderedValue messages;
    // Empty when no duration can be trusted to the messages, which is different from a run of 0
    // ms.
    std::optional<int64_t> want;
  };
  // In the second case the null start is passed over, 2000 is taken, and the first success wins:
  // 3100 - 2000 = 1100, not 7000. The cases without a result have a fractional number type
  // (1.5e3), a negative start, an end before the start, no success message, or a start without a
  // timestamp.
  const Case cases[] = {
      {json::OrderedValue::array({m("execution_start", at(1000)), m("execution_cached", at(1001)), m("execution_success", at(1008))}),
       8},
      // The first message of each kind with a usable timestamp counts.
      {json::OrderedValue::array({m("execution_start", at(nullptr)), m("execution_start", at(2000)),
                                  m("execution_success", at(3100)), m("execution_success", at(9000))}),
       1100},
      {json::OrderedValue::array({m("execution_start", at(1000)), m("execution_success", at(1.5e3))}), std::nullopt},
      {json::OrderedValue::array({m("execution_start", at(-5)), m("execution_success", at(10))}), std::nullopt},
      {json::OrderedValue::array({m("execution_start", at(2000)), m("execution_success", at(1000))}), std::nullopt},
      {json::OrderedValue::array({m("execution_start", at(1000)), m("execution_interrupted", at(1200))}), std::nullopt},
      {json::OrderedValue::array({m("execution_start", json::OrderedValue{{"prompt_id", "p"}}), m("execution_success", at(10))}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(comfy_run_duration_ms(c.messages.dump()), c.want) << c.messages.dump();
}

// Googletest builds a new fixture for each test, so routes, prompts and uploads left on the fake
// by one test do not reach the next.
class ComfyClientTest : public testing::Test {
 protected:
  // Dereferences the result without a check, which relies on the fake's base address passing the
  // client's own address rules.
  ComfyClient client() { return *ComfyClient::create(comfy.base_url()); }
  fakes::FakeComfy comfy;
};

// A reply that lacks either queue list must not be read as an empty queue, or a broken ComfyUI
// would look idle and ready for work.
TEST_F(ComfyClientTest, QueueRepliesThatAreNotAQueueAreErrors) {
  auto c = client();
  EXPECT_FALSE(*c.busy(nullptr));
  comfy.set_foreign_work(true);
  EXPECT_TRUE(*c.busy(nullptr));
  // The first body has neither list. The second has one good list and a null one, which shows that
  // both are required.
  for (const char* body : {"{}", R"({"queue_running":[],"queue_pending":null})"}) {
    comfy.server().route("GET", "/queue", Reply::json(200, body));
    auto b = c.busy(nullptr);
    ASSERT_FALSE(b.ok()) << body;
    EXPECT_EQ(b.error().text(), kBadQueue);
  }
  // The prompt id is the second element of a queue entry. The entry [1] is too short to have one
  // and [2,7] holds a number, so neither matches and neither spoils the lookup of "abc".
  comfy.server().route("GET", "/queue", Reply::json(200, R"({"queue_running":[[0,"abc"]],"queue_pending":[[1],[2,7]]})"));
  EXPECT_TRUE(*c.has_prompt_in_queue(nullptr, "abc"));
  EXPECT_FALSE(*c.has_prompt_in_queue(nullptr, "7"));
}

// Preflight takes the required nodes and then the required models. It yields a backend and a
// signature, or an error that names the first thing found missing.
TEST_F(ComfyClientTest, PreflightChecksNodesModelsAndBackend) {
  auto c = client();
  auto ok = c.preflight(nullptr, {{"SaveImage"}, {"checkpoints/sd_xl_base_1.0.safetensors"}});
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
  EXPECT_EQ(ok->backend, "cuda");
  EXPECT_EQ(ok->signature.size(), 64u);

  EXPECT_EQ(c.preflight(nullptr, {{"Missing"}, {}}).error().text(), "ComfyUI node unavailable: Missing");
  EXPECT_EQ(c.preflight(nullptr, {{}, {"other.safetensors"}}).error().text(),
            "ComfyUI model unavailable: other.safetensors");

  // An empty device list leaves no backend to report. The request log is cleared first so that the
  // check below sees this preflight alone and proves that it stops before asking for the object
  // info.
  comfy.set_system_stats({{"system", {{"argv", {"main.py"}}}}, {"devices", json::OrderedValue::array()}});
  comfy.server().clear_requests();
  EXPECT_EQ(c.preflight(nullptr, {{"SaveImage"}, {}}).error().text(), kNoBackend);
  EXPECT_TRUE(comfy.server().requests_to("/object_info").empty());
}

// The signature tells whether the ComfyUI environment changed. Lists of files in the input folder
// must stay out of it, because the client's own uploads lengthen them and each job would then look
// like a new environment.
TEST_F(ComfyClientTest, SignatureLeavesInputFolderListsOut) {
  auto c = client();
  auto signature = [&] {
    auto cap = c.preflight(nullptr, {{"SaveImage", "LoadImage", "LoadAudio"}, {}});
    EXPECT_TRUE(cap.ok()) << cap.error().chain();
    return cap.ok() ? cap->signature : "";
  };
  // Builds object info in which only two things vary: the audio files offered for upload and one
  // option of the ordinary "mode" list.
  auto info = [](json::OrderedValue audio_files, const char* mode) {
    json::OrderedValue i = json::OrderedValue::parse(R"({
      "SaveImage": {"input": {"required": {"images": ["IMAGE"]}}},
      "LoadImage": {"input": {"required": {"image": [["example.png"], {"image_upload": true}]}}},
      "LoadAudio": {"input": {"required": {"audio": ["COMBO", {"audio_upload": true}],
                                           "mode": [[], {"tooltip": "x"}]}}}})");
    // The newer form keeps the files under `options`.
    i["LoadAudio"]["input"]["required"]["audio"][1]["options"] = std::move(audio_files);
    i["LoadAudio"]["input"]["required"]["mode"][0].push_back(mode);
    return i;
  };
  comfy.set_object_info(info(json::OrderedValue::array({"a.wav"}), "fast"));
  std::string before = signature();
  // Every upload lands in the input folder and in these lists.
  ASSERT_TRUE(c.upload_input_media(nullptr, "job_face_0.png", "bytes").ok());
  // The upload list grew from one file to two, and the signature must not move.
  comfy.set_object_info(info(json::OrderedValue::array({"a.wav", "job_voice_0.wav"}), "fast"));
  EXPECT_EQ(signature(), before);
  // A list of anything else is the environment itself.
  comfy.set_object_info(info(json::OrderedValue::array({"a.wav"}), "slow"));
  // Here the file list is back to its first state and only "fast" became "slow", so the difference
  // can come from nothing else.
  EXPECT_NE(signature(), before);
}

// A model asked for under one spelling may be installed under another. The two are matched by
// canonical key, and the prompt is rewritten to the installed name only when exactly one file has
// that key.
TEST_F(ComfyClientTest, ModelAliasesRewritePromptsButNeverGuess) {
  auto c = client();
  auto info = [](std::vector<std::string> options) {
    return json::OrderedValue{{"CheckpointLoaderSimple", {{"input", {{"required", {{"ckpt_name", {options}}}}}}}},
                              {"Hidden", {{"input", {{"hidden", {{"x", "PROMPT"}}}}}}}};
  };
  comfy.set_object_info(info({"sdxl\\SDXL-Base--0123abcd.safetensors"}));
  // Preflight has to come first: remap_prompt_models is given only the prompt, so the installed
  // names must already be known to the client. Both names here reduce to "sdxl-base.safetensors".
  ASSERT_TRUE(c.preflight(nullptr, {{}, {"SDXL Base.safetensors"}}).ok());
  std::string prompt = R"({"4":{"inputs":{"ckpt_name":"SDXL Base.safetensors","note":"SDXL Base.txt"}}})";
  // The checkpoint name is replaced by the full installed name with its folder, while "SDXL
  // Base.txt" in the same node is left alone.
  EXPECT_EQ(c.remap_prompt_models(prompt),
            R"({"4":{"inputs":{"ckpt_name":"sdxl\\SDXL-Base--0123abcd.safetensors","note":"SDXL Base.txt"}}})");
  // A prompt that is not an object comes back unchanged rather than as an error.
  EXPECT_EQ(c.remap_prompt_models("[1,2]"), "[1,2]");

  // Two files answer to one key: neither is picked.
  comfy.set_object_info(info({"a/SDXL-Base--0123abcd.safetensors", "b/sdxl.base.safetensors"}));
  // Both files reduce to "sdxl-base.safetensors", so the model counts as unavailable, under the
  // name that was asked for.
  auto refused = c.preflight(nullptr, {{}, {"SDXL Base.safetensors"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "ComfyUI model unavailable: SDXL Base.safetensors");
}

// Follows prompts through the queue, the history and the output download, then through the ways in
// which a run or a submission fails.
TEST_F(ComfyClientTest, SubmitAndResultFollowThePrompt) {
  auto c = client();
  // Holding the fake keeps the prompt in the queue, so the pending answer can be seen without a
  // race against its completion.
  comfy.hold(true);
  ASSERT_TRUE(c.submit(nullptr, "p-1", R"({"9":{"class_type":"SaveImage","inputs":{}}})").ok());
  EXPECT_EQ(comfy.prompts().at(0)["client_id"], "p-1");
  ASSERT_TRUE(comfy.wait_for([&] { return *c.has_prompt_in_queue(nullptr, "p-1"); }, std::chrono::seconds(5)));
  EXPECT_EQ(c.result(nullptr, "p-1", "9").error().text(), kPending);
  comfy.release();
  ASSERT_TRUE(comfy.wait_for([&] { return comfy.finished("p-1"); }, std::chrono::seconds(5)));
  auto bytes = c.result(nullptr, "p-1", "9");
  ASSERT_TRUE(bytes.ok()) << bytes.error().chain();
  EXPECT_EQ(*bytes, fakes::FakeComfy::tiny_png());
  // The run has finished, so an output node that is absent from it is a final failure and not
  // something to wait for.
  EXPECT_EQ(c.result(nullptr, "p-1", "missing-node").error().text(), kComputeFailed);

  // A prompt in neither the queue nor the history counts as a compute failure, which lets the
  // caller end the job instead of asking forever.
  auto lost = c.result(nullptr, "never-sent", "9");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().text(), kPromptLost);
  EXPECT_TRUE(is_compute_failure(lost.error()));

  comfy.fail_next_prompt("RuntimeError", "CUDA out of memory");
  ASSERT_TRUE(c.submit(nullptr, "p-2", R"({"9":{"inputs":{}}})").ok());
  ASSERT_TRUE(comfy.wait_for([&] { return comfy.finished("p-2"); }, std::chrono::seconds(5)));
  EXPECT_EQ(c.result(nullptr, "p-2", "9").error().text(), "ComfyUI 执行失败 [KSampler#3]: RuntimeError: CUDA out of memory");

  comfy.set_reject_prompts(true);
  EXPECT_EQ(c.submit(nullptr, "p-3", "{}").error().text(), "HTTP 400");
  // A reply that names another prompt id is told apart from one that names none: the first is a
  // definite mismatch, the second leaves open whether the prompt was taken.
  comfy.server().route("POST", "/prompt", Reply::json(200, R"({"prompt_id":"other"})"));
  EXPECT_EQ(c.submit(nullptr, "p-4", "{}").error().text(), kPromptChanged);
  comfy.server().route("POST", "/prompt", Reply::json(200, "{}"));
  EXPECT_EQ(c.submit(nullptr, "p-5", "{}").error().text(), kPending);
}

// A waiting prompt can be deleted and leaves no trace, while a running one has to be interrupted
// and stays in the history as a failed run.
TEST_F(ComfyClientTest, PromptsAreWithdrawnAndInterruptsAreNoCrash) {
  auto c = client();
  using Place = ComfyClient::QueuePlace;
  comfy.hold(true);
  ASSERT_TRUE(c.submit(nullptr, "run", R"({"9":{"inputs":{}}})").ok());
  // The first prompt must be running before the second is sent, or it would not be certain which
  // of them waits.
  ASSERT_TRUE(comfy.wait_for([&] { return *c.queue_place(nullptr, "run") == Place::kRunning; }, std::chrono::seconds(5)));
  ASSERT_TRUE(c.submit(nullptr, "wait", R"({"9":{"inputs":{}}})").ok());
  EXPECT_EQ(*c.queue_place(nullptr, "wait"), Place::kPending);
  EXPECT_TRUE(*c.knows_prompt(nullptr, "wait"));

  ASSERT_TRUE(c.withdraw(nullptr, "wait").ok());
  EXPECT_EQ(*c.queue_place(nullptr, "wait"), Place::kAbsent);
  EXPECT_FALSE(*c.knows_prompt(nullptr, "wait"));
  ASSERT_TRUE(c.withdraw(nullptr, "run").ok());
  ASSERT_TRUE(comfy.wait_for([&] { return comfy.interrupted("run"); }, std::chrono::seconds(5)));
  // The interrupted prompt is still known, unlike the deleted one above, so its result can be
  // asked for and is reported as a compute failure.
  EXPECT_TRUE(*c.knows_prompt(nullptr, "run"));
  auto r = c.result(nullptr, "run", "9");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_compute_failure(r.error()));
  EXPECT_EQ(r.error().text(), "ComfyUI 执行失败（状态: interrupted）");
  // Nothing of ours left: nothing to do, and the owner's work is not touched.
  comfy.server().clear_requests();
  EXPECT_TRUE(c.withdraw(nullptr, "run").ok());
  // An interrupt stops whatever is running at the time, so it may be sent only while the prompt in
  // question is the running one.
  EXPECT_TRUE(comfy.server().requests_to("/interrupt").empty());
  EXPECT_FALSE(*c.knows_prompt(nullptr, "never-sent"));

  comfy.release();
  // The fake run takes 250 ms, so a smaller figure would be wrong. The upper bound catches a value
  // in another unit.
  comfy.set_run_time(std::chrono::milliseconds(250));
  ASSERT_TRUE(c.submit(nullptr, "timed", R"({"9":{"inputs":{}}})").ok());
  ASSERT_TRUE(comfy.wait_for([&] { return comfy.finished("timed"); }, std::chrono::seconds(5)));
  std::optional<int64_t> run_ms;
  ASSERT_TRUE(c.result(nullptr, "timed", "9", &run_ms).ok());
  ASSERT_TRUE(run_ms);
  EXPECT_GE(*run_ms, 250);
  EXPECT_LT(*run_ms, 5000);
}

// The file names come from ComfyUI's reply and are turned into a download request, so an item that
// could point outside the output folder must be refused before that request is made.
TEST_F(ComfyClientTest, UnsafeOutputItemsAreRefusedWithoutView) {
  auto c = client();
  auto history = [](const json::OrderedValue& item) {
    return json::write(json::OrderedValue{{"p", {{"status", {{"status_str", "success"}, {"completed", true}}},
                       {"outputs", {{"9", {{"images", json::OrderedValue::array({item})}}}}}}}});
  };
  // Each item breaks one rule: a slash in the file name, a type other than output, a parent step,
  // an absolute folder, an empty or "." segment, and a drive prefix.
  const json::OrderedValue bad[] = {
      {{"filename", "a/b.png"}, {"subfolder", ""}, {"type", "output"}},
      {{"filename", "b.png"}, {"subfolder", ""}, {"type", "input"}},
      {{"filename", "b.png"}, {"subfolder", "../x"}, {"type", "output"}},
      {{"filename", "b.png"}, {"subfolder", "/abs"}, {"type", "output"}},
      {{"filename", "b.png"}, {"subfolder", "a//b"}, {"type", "output"}},
      {{"filename", "b.png"}, {"subfolder", "a/./b"}, {"type", "output"}},
      {{"filename", "b.png"}, {"subfolder", "C:tmp"}, {"type", "output"}},
  };
  for (const auto& item : bad) {
    comfy.server().route("GET", testkit::Match::prefix("/history/"), Reply::json(200, history(item)));
    // Cleared for each item, so that an empty /view log speaks for this item and not for the whole
    // loop.
    comfy.server().clear_requests();
    EXPECT_EQ(c.result(nullptr, "p", "9").error().text(), kComputeFailed) << json::write(item);
    EXPECT_TRUE(comfy.server().requests_to("/view").empty());
  }
  // A backslash as folder separator is accepted and is sent on percent-encoded, as %5C.
  comfy.server().route("GET", testkit::Match::prefix("/history/"),
                       Reply::json(200, history({{"filename", "b.png"}, {"subfolder", "sub\\dir"}, {"type", "output"}})));
  comfy.server().route("GET", "/view", Reply::bytes(200, "xyz", "image/png"));
  EXPECT_EQ(*c.result(nullptr, "p", "9"), "xyz");
  EXPECT_EQ(comfy.server().requests_to("/view").back().query, "filename=b.png&subfolder=sub%5Cdir&type=output");
}

// A field of the wrong type makes the whole reply an error, while null is treated as if the field
// were absent.
TEST_F(ComfyClientTest, RepliesOfAnotherShapeAreErrorsButNullIsNothing) {
  auto c = client();
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  };
  const Case preflights[] = {
      {"/system_stats", R"({"system":{"argv":[1]},"devices":[{"type":"cuda"}]})", "invalid ComfyUI system stats"},
      {"/system_stats", R"({"devices":[{"type":"cuda","vram_total":"8"}]})", "invalid ComfyUI system stats"},
      {"/object_info", "[]", "invalid ComfyUI object info"},
  };
  for (const auto& k : preflights) {
    // Each case gets its own fake, because a route replaced for one case would otherwise still
    // answer in the next.
    fakes::FakeComfy fresh;
    fresh.server().route("GET", k.path, Reply::json(200, k.body));
    auto r = ComfyClient::create(fresh.base_url())->preflight(nullptr, {{"SaveImage"}, {}});
    ASSERT_FALSE(r.ok()) << k.body;
    EXPECT_EQ(r.error().text(), k.error) << k.body;
  }
  comfy.server().route("GET", testkit::Match::prefix("/history/"),
                       Reply::json(200, R"({"p":{"status":{"status_str":"success","completed":"yes"}}})"));
  EXPECT_EQ(c.result(nullptr, "p", "9").error().text(), "invalid ComfyUI history");

  // The null messages, images and subfolder are all passed over, and the output is found in the
  // "gifs" list instead.
  comfy.server().route("GET", testkit::Match::prefix("/history/"),
                       Reply::json(200, R"({"p":{"status":{"status_str":"success","completed":true,"messages":null},)"
                                        R"("outputs":{"9":{"images":null,"gifs":[{"filename":"g.gif",)"
                                        R"("subfolder":null,"type":"output"}]}}}})"));
  comfy.server().route("GET", "/view", Reply::bytes(200, "gif", "image/gif"));
  EXPECT_EQ(*c.result(nullptr, "p", "9"), "gif");
  comfy.server().route("POST", "/prompt", Reply::json(200, R"({"prompt_id":null})"));
  EXPECT_EQ(c.submit(nullptr, "p-6", "{}").error().text(), kPending);
}

// The name to put in a prompt is the one ComfyUI stored the file under, with its subfolder in
// front when it has one.
TEST_F(ComfyClientTest, UploadReturnsTheStoredName) {
  auto c = client();
  EXPECT_EQ(*c.upload_input_media(nullptr, "a.png", "bytes"), "a.png");
  EXPECT_EQ(comfy.uploads().at("a.png"), "bytes");
  comfy.server().route("POST", "/upload/image", Reply::json(200, R"({"name":"a.png","subfolder":"x"})"));
  EXPECT_EQ(*c.upload_input_media(nullptr, "a.png", "bytes"), "x/a.png");
  // A success status with an unreadable body still means that the file was taken, so the name that
  // was sent is used. A 500 below is a failure.
  comfy.server().route("POST", "/upload/image", Reply::text(200, "not json"));
  EXPECT_EQ(*c.upload_input_media(nullptr, "a.png", "bytes"), "a.png");
  comfy.server().route("POST", "/upload/image", Reply::empty(500));
  EXPECT_EQ(c.upload_input_media(nullptr, "a.png", "bytes").error().text(), kUploadFailed);
}

}  // namespace
}  // namespace tessarix::agent
