// The values the front end receives: keys sorted, absent values left out or
// null exactly where the views say, paths that are not Unicode refused.
#include "studio-core/records/views.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessarix::studio {
namespace {

// A baseline job with its optional values unset, so a test adds only the values it is about.
Job sample_job() {
  Job j;
  j.id = "j1";
  j.workflow = Workflow{"w", "W", "1", WorkflowEngine::comfyui, {}, std::nullopt, std::nullopt};
  j.seed = "7";
  j.status = "queued";
  j.created = 5;
  return j;
}

TEST(RecordViews, AJobLeavesOutWhatItDoesNotHave) {
  Job j = sample_job();
  auto view = job_view_json(j);
  ASSERT_TRUE(view.ok()) << view.error().text();
  // The first six keys are the ones job_view_json erases by itself; `lipsync_trial` is already
  // missing from the stored form.
  for (const char* key : {"started_at", "finished_at", "inference_time", "inference_started_at",
                          "failure_code", "lipsync_retry_files", "lipsync_trial"})
    EXPECT_FALSE(view->contains(key)) << key;
  EXPECT_FALSE((*view)["workflow"].contains("tela"));
  EXPECT_FALSE((*view)["workflow"].contains("canvas"));
  // Empty and zero values are not absent ones: the list stays as [], the number as 0 and the flag
  // as false.
  EXPECT_EQ((*view)["outputs"], json::Value::array());
  EXPECT_EQ((*view)["pid"], 0);
  EXPECT_EQ((*view)["cancel_requested"], false);
  // The view code never touches keys inside `request`, so these two must be left out when the job
  // itself is written.
  EXPECT_FALSE((*view)["request"].contains("frames"));
  EXPECT_FALSE((*view)["request"].contains("audio_format"));
}

TEST(RecordViews, AJobShowsWhatItHas) {
  Job j = sample_job();
  j.started_at = 6;
  // This separates "present but null" from "absent": a check for null instead of has_value() would
  // drop the key and fail the test below.
  j.inference_time = std::nan("");  // present, not finite: null
  j.failure_code = "INFERENCE_FAILED";
  j.lipsync_retry_files = std::vector<std::string>{"a.bin"};
  j.lipsync_trial = TrialProgress{TrialStage::sampling, std::nullopt, std::nullopt, 9};
  j.workflow.tela = TelaSpec{};
  // The asset keeps `width` and `height` as null inside a job too, since only keys at the top
  // level of the job are erased. The NaN duration also comes out as null.
  j.outputs.push_back(Asset{"j1:0", "a.wav", "/r/a.wav", "audio", 3, "ab", std::nullopt,
                            std::nullopt, AudioInfo{std::nan(""), 48000, 2, std::nullopt}});
  auto view = job_view_json(j);
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_EQ(json::write((*view)["lipsync_trial"]),
            R"({"node":null,"stage":"sampling","started_at":9,"steps":null})");
  EXPECT_EQ((*view)["lipsync_retry_files"], json::Value::array({"a.bin"}));
  EXPECT_EQ((*view)["started_at"], 6);
  EXPECT_TRUE((*view)["inference_time"].is_null());
  EXPECT_EQ((*view)["failure_code"], "INFERENCE_FAILED");
  EXPECT_EQ(json::write((*view)["outputs"][0]),
            R"({"audio":{"channels":2,"duration":null,"sample_rate_hz":48000},"bytes":3,)"
            R"("height":null,"id":"j1:0","kind":"audio","name":"a.wav","path":"/r/a.wav",)"
            R"("sha":"ab","width":null})");
  std::string tela = json::write((*view)["workflow"]["tela"]);
  // rfind with position 0 can match only at the start, so this compares the beginning of the text
  // and leaves the later keys of `tela` unchecked.
  EXPECT_EQ(tela.rfind(R"({"audio":"","cfg":null,"checkpoint":"",)", 0), 0u) << tela;
}

TEST(RecordViews, Assets) {
  Asset image{"j:0", "a.png", "/r/a.png", "image", 3, "ab", 640, 480, std::nullopt};
  EXPECT_EQ(json::write(asset_view_json(image).value()),
            R"({"bytes":3,"height":480,"id":"j:0","kind":"image","name":"a.png","path":"/r/a.png",)"
            R"("sha":"ab","width":640})");
  // The byte 0xff occurs nowhere in valid UTF-8, so the path cannot become a JSON string.
  image.path = std::string("/r/\xff.png");
  EXPECT_EQ(asset_view_json(image).error().text(), "path contains invalid UTF-8 characters");
  // One bad output path must fail the whole job view with the same error text, rather than yield a
  // job with that output missing.
  Job j = sample_job();
  j.outputs.push_back(image);
  EXPECT_EQ(job_view_json(j).error().text(), "path contains invalid UTF-8 characters");
}

// A request whose values nest as deep as an action's arguments allow goes
// one level deeper inside a job: the view is an error, not an abort.
TEST(RecordViews, ADeeplyNestedRequestIsAnError) {
  // Counting containers: 125 arrays, the object under `overrides` and the outer object make 127
  // levels, which still read. As a job's `request` the same value gains the job object around it,
  // 128 levels, and is refused.
  json::Value deep = 1;
  for (int i = 0; i < 125; ++i) deep = json::Value::array({deep});
  auto inputs = read_run_inputs(json::Value{{"overrides", {{"k", deep}}}});
  ASSERT_TRUE(inputs.ok()) << inputs.error().text();
  Job j = sample_job();
  j.request = *inputs;
  auto view = job_view_json(j);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().text(), "recursion limit exceeded");
  // Nor is such a job stored, where it would fail every listing of jobs;
  // the same holds for a pending trial that carries the request.
  EXPECT_EQ(write_job(j).error().text(), "recursion limit exceeded");
  // The request sits inside the trial's own objects, so it is again deeper than when it was read
  // alone.
  PendingTrial trial{"s", "0b8e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b", {"w", "T", *inputs}};
  EXPECT_EQ(write_pending_trial(trial).error().text(), "recursion limit exceeded");
  EXPECT_TRUE(write_run_inputs(*inputs).ok());  // as deep as it was read
  // deep[0] peels off one array, leaving 124. Inside a job that makes 127 levels, the deepest that
  // passes, so the test pins both sides of the limit.
  inputs = read_run_inputs(json::Value{{"overrides", {{"k", deep[0]}}}});
  j.request = *inputs;
  ASSERT_TRUE(write_job(j).ok());
  // Reading back matters as well: a job that could be written but not read would be lost to later
  // listings.
  EXPECT_TRUE(read_job(*write_job(j)).ok());
  EXPECT_TRUE(job_view_json(j).ok());
}

TEST(RecordViews, NodePacks) {
  json::Value reply = json::Value::object();
  // Between them the two packs leave out each optional field at least once, and the second has no
  // classes, which must print as [] and not null.
  std::vector<NodePackEntry> packs{
      {"p1", "Pack", {"A", "B"}, "missing", "https://example.invalid/p1", std::nullopt, std::nullopt},
      {"p2", "Two", {}, "installed", std::nullopt, "1.0", "ok"}};
  ASSERT_TRUE(registry_pack_json(reply, packs).ok());
  EXPECT_EQ(json::write(reply),
            R"({"node_packs":[{"classes":["A","B"],"detail":null,"id":"p1","name":"Pack",)"
            R"("repository":"https://example.invalid/p1","status":"missing","version":null},)"
            R"({"classes":[],"detail":"ok","id":"p2","name":"Two","repository":null,)"
            R"("status":"installed","version":"1.0"}]})");

  json::Value stats = json::Value::object();
  std::vector<LaunchNodePack> launch{{"pack", "/c/custom_nodes/pack", "/c/python/python"}};
  ASSERT_TRUE(node_pack_state_json(stats, "studio_custom_nodes", launch).ok());
  EXPECT_EQ(json::write(stats),
            R"({"studio_custom_nodes":[{"folder":"pack","nodes":"/c/custom_nodes/pack",)"
            R"("python":"/c/python/python"}]})");
  // The first pack in the list is still good, so this shows that one bad entry fails the list as a
  // whole.
  launch.push_back({"bad", std::string("/c/\xfe"), "/c/python/python"});
  json::Value none = json::Value::object();
  EXPECT_EQ(node_pack_state_json(none, "studio_custom_nodes", launch).error().text(),
            "path contains invalid UTF-8 characters");
  // A failed put leaves the target object as it was, without the key or a partial list.
  EXPECT_EQ(json::write(none), "{}");
}

}  // namespace
}  // namespace tessarix::studio
