/*
 * Exercises model lookup and the candidate self-check at two levels: whole runs against a launched
 * fake ComfyUI, and single replies scripted on a fake HTTP server. A test that needs the check
 * prompt to be sent first imports a tiny checkpoint and stores its id under the SDXS config key,
 * because without that record the check passes before any request. Failures are told apart by
 * their message text, so a case does not pass merely because something else went wrong.
 */
#include "studio-core/engines/comfy_selfcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/sdxs.h"
#include "studio-core/testing/comfy_studio.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/safetensors_file.h"

namespace tessarix::studio {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace tessarix::studio::testing;
using testkit::FakeHttpServer;
using testkit::RecordedRequest;
using testkit::Reply;

// The file name matters beyond this helper: the prompt test expects the checkpoint name sent to
// ComfyUI to start with "sdxs_512--", which derives from it.
Model import_checkpoint(Studio& studio, const fs::path& scratch, const std::string& role = "checkpoints") {
  write_file(scratch / "sdxs_512.safetensors", testkit::tiny_safetensors("not really weights"));
  auto m = import_model_file(studio, scratch / "sdxs_512.safetensors", role);
  EXPECT_TRUE(m.ok()) << m.error().chain();
  return *m;
}

// Stores the id as given, without looking it up, so a test can also point the configuration at a
// model that is not in the library.
void configure_sdxs(StudioStore& store, const std::string& id) {
  ASSERT_TRUE(store.put_text("config", kSdxsConfigId, write_text_record(id)).ok());
}

// A candidate that is only an address: the scripted server answers for it.
EngineProcess candidate_at(const FakeHttpServer& server, const fs::path& base) {
  EngineProcess e;
  e.base_url = server.base_url();
  e.base_dir = base;
  return e;
}

// An id and a digest follow different rules: a digest that matches nothing gives an empty result,
// while an id that cannot be used is an error.
TEST(ModelResolution, FindsTheLibraryModelByIdOrPinnedDigest) {
  StudioFixture t;
  Model ckpt = import_checkpoint(*t.studio, t.scratch / "a");
  auto by_id = resolve_workflow_model(*t.studio, ckpt.id, "checkpoints", std::nullopt);
  ASSERT_TRUE(by_id.ok()) << by_id.error().chain();
  EXPECT_EQ(*by_id, comfy_view_name(ckpt));
  auto by_sha = resolve_workflow_model(*t.studio, "", "checkpoints", ckpt.sha);
  ASSERT_TRUE(by_sha.ok());
  EXPECT_EQ(*by_sha, comfy_view_name(ckpt));

  // Both results are ok but empty. The second has a digest that exists, yet only under
  // "checkpoints", so the category limits the digest search too.
  EXPECT_EQ(*resolve_workflow_model(*t.studio, "", "checkpoints", std::nullopt), std::nullopt);
  EXPECT_EQ(*resolve_workflow_model(*t.studio, "", "loras", ckpt.sha), std::nullopt);
  // A given id is binding: the digest passed beside it would match, but the lookup does not fall
  // back to it.
  EXPECT_EQ(resolve_workflow_model(*t.studio, "gone", "checkpoints", ckpt.sha).error().text(), "找不到这个模型");
  EXPECT_EQ(resolve_workflow_model(*t.studio, ckpt.id, "loras", std::nullopt).error().text(),
            "模型分类与工作流输入不匹配");

  // Only the file is removed and the library entry stays, so this fails unless resolution also
  // looks at the disk.
  auto path = model_file_path(*t.studio, ckpt);
  ASSERT_TRUE(path.ok());
  fs::remove(*path);
  EXPECT_FALSE(resolve_workflow_model(*t.studio, ckpt.id, "checkpoints", std::nullopt).ok());
}

// The empty request list shows that the result was decided before the candidate was contacted,
// both for the pass and for the failure below.
TEST(Selfcheck, PassesWithoutContactingTheCandidateWhenNoSdxsIsConfigured) {
  StudioFixture t;
  FakeHttpServer server;
  EngineProcess e = candidate_at(server, t.scratch / "base");
  EXPECT_TRUE(selfcheck_comfyui(*t.studio, e).ok());
  EXPECT_TRUE(server.requests().empty());

  // A configured id whose model is gone is an error, unlike no configuration at all, which passes.
  configure_sdxs(t.store(), "deleted-model");
  EXPECT_EQ(selfcheck_comfyui(*t.studio, e).error().text(), "找不到这个模型");
  EXPECT_TRUE(server.requests().empty());
}

TEST(Selfcheck, RunsTheCheckPromptOnARealCandidate) {
  struct Case {
    json settings;
    std::string error;  // empty: passes
  };
  // Cuts the three-minute default so that the case that never completes times out after 1.5
  // seconds. The limits are process-wide, so the defaults are put back after the loop.
  selfcheck_limits().deadline = 1500ms;
  for (const auto& c : {Case{json::object(), ""},
                        Case{{{"fail_prompts", true}}, "候选 ComfyUI 生图失败：[[\"execution_start\""},
                        Case{{{"image_size", {256, 256}}}, "候选 ComfyUI 输出的图像尺寸异常"},
                        Case{{{"omit_prompt_id", true}}, "候选版本未返回任务编号"},
                        Case{{{"never_complete", true}}, "候选 ComfyUI 生图超时"}}) {
    ComfyStudio t(c.settings);
    configure_sdxs(t.store(), import_checkpoint(*t.studio, t.scratch / "src").id);
    // The engine stays in this local variable and is not put in the studio's slot, so each round
    // owns its candidate and ends it when the round ends.
    auto e = launch_comfyui(t.runtime, *t.studio, t.client, false, std::nullopt);
    ASSERT_TRUE(e.ok()) << e.error().chain();
    auto s = selfcheck_comfyui(*t.studio, *e);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().chain();
      // The check wrote its image under its own prefix.
      EXPECT_FALSE(fs::is_empty(e->base_dir / "output" / "studio-check"));
    } else {
      ASSERT_FALSE(s.ok()) << c.settings.dump();
      // Compared by prefix because the generation failure goes on with the messages the candidate
      // reported.
      EXPECT_THAT(s.error().text(), StartsWith(c.error));
    }
    EXPECT_TRUE(engine_running(*e));  // the check never stops its candidate
  }
  selfcheck_limits() = SelfcheckLimits{};
}

// The history reply claims success every time, so a refusal here can only come from the file name
// or the file on disk.
TEST(Selfcheck, RefusesOutputNamesThatAreNotItsOwnFile) {
  StudioFixture t;
  configure_sdxs(t.store(), import_checkpoint(*t.studio, t.scratch / "src").id);
  FakeHttpServer server;
  // Filled by the POST handler and read by the history handler: the check picks the prompt id
  // itself, and the server only echoes it.
  std::string prompt_id;
  json posted;
  server.route("POST", "/prompt", [&](const RecordedRequest& r) {
    posted = json::parse(r.body);
    prompt_id = posted["prompt_id"];
    return Reply::json(200, json{{"prompt_id", prompt_id}, {"number", 0}}.dump());
  });
  // Names are templates: "{id}" stands for the prompt id of the call.
  std::string name;
  server.route("GET", testkit::Match::prefix("/history/"), [&](const RecordedRequest&) {
    std::string file = name;
    // With prompt id "abc", "{id}_00001_.png" becomes "abc_00001_.png"; a name without the marker,
    // such as "..", is served unchanged.
    if (auto at = file.find("{id}"); at != std::string::npos) file.replace(at, 4, prompt_id);
    json entry = {{"status", {{"status_str", "success"}, {"completed", true}}},
                  {"outputs", {{"7", {{"images", {{{"filename", file}}}}}}}}};
    return Reply::json(200, json{{prompt_id, entry}}.dump());
  });
  EngineProcess e = candidate_at(server, t.scratch / "base");
  for (const char* bad : {"{id}/x_00001_.png", "..", "other_00001_.png", "{id}:x.png", "{id}\\x.png"}) {
    name = bad;
    auto s = selfcheck_comfyui(*t.studio, e);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().text(), "候选 ComfyUI 未输出图像") << bad;
  }
  // Its own name, but no such file on disk: the format check fails.
  name = "{id}_00001_.png";
  // The text must differ from the refusal above, which proves that the name was accepted and a
  // later step failed.
  auto missing = selfcheck_comfyui(*t.studio, e);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text(), "候选 ComfyUI 未输出图像");

  // The prompt it sent: the built-in graph with the library's file and its own prefix.
  EXPECT_THAT(posted["prompt"]["1"]["inputs"]["ckpt_name"].get<std::string>(), StartsWith("sdxs_512--"));
  EXPECT_EQ(posted["prompt"]["7"]["inputs"]["filename_prefix"], "studio-check/" + prompt_id);
  EXPECT_EQ(posted["prompt"]["5"]["inputs"]["seed"], 54271);

  // An id that is a number counts as no id; a body that is not JSON and an HTTP 400 fail the check
  // as well.
  server.route("POST", "/prompt", Reply::json(200, R"({"prompt_id":42})"));
  EXPECT_EQ(selfcheck_comfyui(*t.studio, e).error().text(), "候选版本未返回任务编号");
  server.route("POST", "/prompt", Reply::text(200, "queued"));
  EXPECT_FALSE(selfcheck_comfyui(*t.studio, e).ok());
  server.route("POST", "/prompt", Reply::json(400, R"({"error":{},"node_errors":{}})"));
  EXPECT_FALSE(selfcheck_comfyui(*t.studio, e).ok());
}

}  // namespace
}  // namespace tessarix::studio
