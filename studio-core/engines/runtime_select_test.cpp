#include "studio-core/engines/runtime_select.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "studio-core/engines/comfy_selfcheck.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/sdxs.h"
#include "studio-core/testing/comfy_studio.h"
#include "tests/testkit/safetensors_file.h"

namespace tessarix::studio {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace tessarix::studio::testing;

// A failed read fails the test and then looks like a missing record, so an expected nullopt still
// cannot hide a store error.
std::optional<RuntimeSpec> record(StudioStore& store, std::string_view kind, std::string_view id) {
  auto r = get_record<RuntimeSpec>(store, kind, id, read_runtime_spec);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::nullopt;
}

// A long-running stand-in for an engine already in a slot.
void occupy(EngineSlot& slot, const fs::path& data_dir, const std::string& name) {
  // `exec` replaces the shell with `sleep`, so the process held by the slot is the sleeper itself
  // and no child is left when it is stopped.
  platform::ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "exec sleep 60"};
  auto e = spawn_engine_process(o, data_dir, name, "held", 1, data_dir);
  ASSERT_TRUE(e.ok()) << e.error().chain();
  std::lock_guard lock(slot.lock);
  slot.process = std::move(e).value();
}

// An empty slot and a slot whose process has already exited both count as not running.
bool slot_running(EngineSlot& slot) {
  std::lock_guard lock(slot.lock);
  return slot.process && engine_running(*slot.process);
}

TEST(RuntimeSelect, TelaIsCheckedBeforeAnythingChanges) {
  ComfyStudio t(json::object(), false);
  occupy(t.studio->tela_process, t.dir(), "tela");
  auto broken = fakes::lay_out_fake_program(t.scratch / "tela-bad", "tela",
                                            {{"help_exit", 1}, {"help_stderr", "missing libcuda"}});
  // The check runs before the old engine is stopped, so a program that fails it costs nothing: the
  // slot still runs and no record is written.
  auto s = set_engine_runtime(*t.studio, "tela", broken);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "tela 自检失败：missing libcuda");
  EXPECT_TRUE(slot_running(t.studio->tela_process));
  EXPECT_EQ(record(t.store(), kRuntimeActiveKind, "tela"), std::nullopt);

  auto good = fakes::lay_out_fake_program(t.scratch / "tela-ok", "tela");
  auto spec = set_engine_runtime(*t.studio, "tela", good);
  ASSERT_TRUE(spec.ok()) << spec.error().chain();
  EXPECT_FALSE(spec->managed);
  // Activating tela stops the running process but starts no new one, so the slot is left without
  // an engine.
  EXPECT_FALSE(slot_running(t.studio->tela_process));
  // A switch writes two records: the active one under the engine's name, and a version under the
  // spec's id, which is where `use_runtime_version` looks.
  EXPECT_EQ(record(t.store(), kRuntimeActiveKind, "tela"), *spec);
  EXPECT_EQ(record(t.store(), runtime_kind("tela"), spec->id), *spec);
}

// The specs are built by hand and activated directly, which skips the path validation of
// `set_engine_runtime` and reaches the program checks themselves.
TEST(RuntimeSelect, ProgramChecksFailWithTheirOwnTexts) {
  ComfyStudio t(json::object(), false);
  auto bad_llama = fakes::lay_out_fake_program(t.scratch / "llama", "llama-server", {{"version_exit", 1}});
  RuntimeSpec llama{"l1", bad_llama.parent_path(), bad_llama, "b1", false};
  EXPECT_EQ(activate_runtime(*t.studio, "llama", llama).error().text(), "llama-server 版本检查失败");
  RuntimeSpec missing{"l2", t.scratch.path(), t.scratch / "no-such-server", "b1", false};
  auto s = activate_runtime(*t.studio, "llama", missing);
  EXPECT_EQ(s.error().text(), "无法检测 llama-server");
  // A program that cannot start carries the underlying reason as a cause, beneath the fixed
  // message.
  EXPECT_FALSE(s.error().causes().empty());
  RuntimeSpec no_tela{"t1", t.scratch.path(), t.scratch / "no-such-tela", "v", false};
  EXPECT_EQ(activate_runtime(*t.studio, "tela", no_tela).error().text(), "无法执行 tela 程序");

  // A program that never returns fails its check within the limit.
  write_file(t.scratch / "hang" / "tela", "#!/bin/sh\nexec sleep 60\n");
  // Without the execute bit the script would fail to start and give the "cannot execute" message,
  // not the timeout this case is about.
  fs::permissions(t.scratch / "hang" / "tela", fs::perms::owner_all);
  // The limit is process-wide. It drops to 300 ms against a 60-second sleep and is reset right
  // after the call, before an assertion can leave the test.
  probe_limits().version_run = 300ms;
  RuntimeSpec hang{"t2", t.scratch / "hang", t.scratch / "hang" / "tela", "v", false};
  auto hung = activate_runtime(*t.studio, "tela", hang);
  probe_limits() = ProbeLimits{};
  ASSERT_FALSE(hung.ok());
  // The program did start, so a timeout is reported as a failed self-check and not as a program
  // that cannot be run.
  EXPECT_THAT(hung.error().text(), StartsWith("tela 自检失败："));

  EXPECT_EQ(set_engine_runtime(*t.studio, "tela2", t.scratch.path()).error().text(), "未知引擎");
  // The engine name is checked before the store is read, so an unknown engine is reported as such
  // and not as a missing version.
  EXPECT_EQ(use_runtime_version(*t.studio, "tela2", "x").error().text(), "未知引擎");
  EXPECT_EQ(use_runtime_version(*t.studio, "llama", "deleted").error().text(), "版本已不可用");
}

TEST(RuntimeSelect, ChoosingAComfyUIStopsEveryEngineAndStartsTheNewOne) {
  ComfyStudio t(json::object(), false);
  occupy(t.studio->llama_process, t.dir(), "llama");
  occupy(t.studio->tela_process, t.dir(), "tela");
  // An uncertain job blocks a switch just as a running one does. The refusal comes before any
  // engine is stopped, so llama is still running afterwards.
  put_job(t.store(), "j", "uncertain");
  EXPECT_EQ(set_engine_runtime(*t.studio, "comfy", t.root).error().text(), "请等待正在执行或待确认的任务结束");
  EXPECT_TRUE(slot_running(t.studio->llama_process));
  // Stored under the same id, this replaces the blocking job with a finished one and lets the next
  // switch through.
  put_job(t.store(), "j", "failed");

  auto spec = set_engine_runtime(*t.studio, "comfy", t.root);
  ASSERT_TRUE(spec.ok()) << spec.error().chain();
  EXPECT_EQ(spec->root, t.root);
  EXPECT_EQ(spec->program, fakes::fake_comfyui_python(t.root));
  EXPECT_FALSE(slot_running(t.studio->llama_process));
  EXPECT_FALSE(slot_running(t.studio->tela_process));
  EXPECT_TRUE(slot_running(t.studio->comfy_process));
  EXPECT_EQ(record(t.store(), kRuntimeActiveKind, "comfy"), *spec);

  // Back to the recorded version: same id, no new version record.
  ASSERT_TRUE(use_runtime_version(*t.studio, "comfy", spec->id).ok());
  // Activation writes the version again under its existing id, so two activations leave one entry;
  // a fresh id on the second would make the count 2.
  int versions = 0;
  ASSERT_TRUE(t.store().list(runtime_kind("comfy"), [&](std::string_view) -> Status {
    ++versions;
    return {};
  }).ok());
  EXPECT_EQ(versions, 1);

  // Said in the owner's words, the check's own reason after it.
  auto refused = set_engine_runtime(*t.studio, "comfy", t.scratch / "empty");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "所选目录不是可用的 ComfyUI");
  // The folder and then its "ComfyUI" subfolder are probed after validation fails, but the cause
  // reported is the one from validating the chosen folder.
  EXPECT_EQ(refused.error().causes().at(0), validate_comfyui_dir(t.scratch / "empty", false).error().text());
}

// The worker runs its jobs on the studio's ComfyUI: a switch that fails
// brings the engine it replaced back.
TEST(RuntimeSelect, AFailedSwitchBringsThePreviousComfyUIBack) {
  ComfyStudio t(json::object(), false);
  // Gives the switch both things a restore depends on: an engine that is running when the switch
  // begins, and an active record to start it from again.
  ASSERT_TRUE(activate_runtime(*t.studio, "comfy", t.runtime).ok());
  ASSERT_TRUE(slot_running(t.studio->comfy_process));
  // This install passes as a folder but its process exits at once, so the failure comes at launch,
  // after the old engine has been stopped.
  fs::path broken = fakes::lay_out_fake_comfyui(t.scratch / "Broken", json{{"exit_at_once", true}});
  auto s = set_engine_runtime(*t.studio, "comfy", broken);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(slot_running(t.studio->comfy_process));
  {
    std::lock_guard lock(t.studio->comfy_process.lock);
    ASSERT_TRUE(t.studio->comfy_process.process);
    // A running slot alone does not tell which install it holds. The arguments the engine reports
    // must contain the old root.
    const auto& argv = t.studio->comfy_process.process->stats["system"]["argv"];
    EXPECT_NE(argv.dump().find(t.root.string()), std::string::npos) << argv.dump();
  }
  // The active record is written only after a switch succeeds, so it still names the runtime that
  // was restored.
  EXPECT_EQ(record(t.store(), kRuntimeActiveKind, "comfy")->root, t.root);
}

TEST(RuntimeSelect, AManagedComfyUIMustPassItsSelfcheck) {
  ComfyStudio t(json{{"fail_prompts", true}}, false);
  write_file(t.scratch / "sdxs.safetensors", testkit::tiny_safetensors());
  auto model = import_model_file(*t.studio, t.scratch / "sdxs.safetensors", "checkpoints");
  ASSERT_TRUE(model.ok());
  // Without this record the self-check would pass without sending a prompt, and the failing fake
  // would go unnoticed.
  ASSERT_TRUE(t.store().put_text("config", kSdxsConfigId, write_text_record(model->id)).ok());

  RuntimeSpec managed = t.runtime;
  // Only managed runtimes are self-checked on activation, so this flag is what makes the failing
  // prompts matter.
  managed.managed = true;
  auto s = activate_runtime(*t.studio, "comfy", managed);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), StartsWith("候选 ComfyUI 生图失败："));
  // No ComfyUI was running before the switch, so none is brought back after the candidate is
  // dropped.
  EXPECT_FALSE(slot_running(t.studio->comfy_process));
  EXPECT_EQ(record(t.store(), kRuntimeActiveKind, "comfy"), std::nullopt);

  // The owner's own ComfyUI is not self-checked.
  ASSERT_TRUE(activate_runtime(*t.studio, "comfy", t.runtime).ok());
  // The same fake, whose prompts still fail, is accepted once the spec is not managed.
  EXPECT_TRUE(slot_running(t.studio->comfy_process));
}

// The first call has to discover the install and record it; the second must give back the same
// spec.
TEST(RuntimeSelect, DetectRecordsWhatDiscoveryFindsAndThenKeepsIt) {
  ComfyStudio t(json::object(), false);
  auto home_comfy = fakes::lay_out_fake_comfyui(t.scratch / "home" / "ComfyUI");
  auto first = detect_engines(*t.studio);
  ASSERT_TRUE(first.ok() && first->has_value()) << (first.ok() ? "nothing found" : first.error().chain());
  EXPECT_EQ((*first)->root, home_comfy);
  EXPECT_FALSE(slot_running(t.studio->comfy_process));  // found, recorded, not started
  EXPECT_EQ(record(t.store(), kRuntimeActiveKind, "comfy"), **first);
  auto second = detect_engines(*t.studio);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
}

// The two reasons for being busy are tried one at a time: the hold is released before the job is
// stored, so each false has a single cause.
TEST(RuntimeSelect, IdleProbe) {
  StudioFixture t;
  EXPECT_TRUE(*studio_idle_probe(*t.studio));
  t.studio->install_hold = true;
  EXPECT_FALSE(*studio_idle_probe(*t.studio));
  t.studio->install_hold = false;
  put_job(t.store(), "j", "running");
  EXPECT_FALSE(*studio_idle_probe(*t.studio));
}

}  // namespace
}  // namespace tessarix::studio
