/*
 * Runs the services against fake programs and checks that processes really end: a self-check
 * leaves no candidate or worker behind, and stopping ComfyUI empties its slot and ends its
 * process.
 */
#include "studio-core/engines/engine_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "studio-core/testing/comfy_studio.h"

namespace tessarix::studio {
namespace {

using namespace tessarix::studio::testing;

TEST(EngineServices, SelfcheckStartsACandidateAndLeavesNothingRunning) {
  // The fake starts a child of its own, which shows whether ending the candidate also ends what it
  // spawned.
  ComfyStudio t(json::Value{{"spawn_worker", true}});
  auto services = make_engine_services(*t.studio);
  ASSERT_TRUE(services->selfcheck_comfyui(t.runtime, std::nullopt).ok());
  // The candidate wrote its worker's pid into its own base folder.
  std::vector<pid_t> workers;
  for (const auto& dir : fs::directory_iterator(t.dir() / "state" / "comfyui"))
    if (fs::exists(dir.path() / "worker.pid")) workers.push_back(std::stoi(read_file(dir.path() / "worker.pid")));
  // Exactly one pid proves that the candidate did run, and makes the index below valid.
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_TRUE(ends_within(workers[0], 5s));

  RuntimeSpec broken = t.runtime;
  broken.program = t.scratch / "no-python";
  EXPECT_EQ(services->selfcheck_comfyui(broken, std::nullopt).error().text(), "无法启动 comfy");

  // Exit code 3 comes back as a value, while a program that does not exist is an error.
  auto tela = fakes::lay_out_fake_program(t.scratch / "tela", "tela", {{"version_exit", 3}});
  EXPECT_EQ(services->run_version(tela).value(), 3);
  EXPECT_FALSE(services->run_version(t.scratch / "missing").ok());

  ASSERT_TRUE(start_comfyui(*t.studio, false).ok());
  // Read before the stop, because afterwards the slot is empty and the pid can no longer be asked
  // for.
  const pid_t pid = t.running()->child.pid();
  services->stop_comfy();
  EXPECT_EQ(t.running(), nullptr);
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace tessarix::studio
