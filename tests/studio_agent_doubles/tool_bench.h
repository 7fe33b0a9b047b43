// One tool call at a time against a studio on a scratch folder, without a
// model: the call goes through the executor as a turn's would, and the
// owner's questions are answered as `allow` says.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json/reader.h"
#include "core/util/uuid.h"
#include "src/studio_agent/executor.h"
#include "src/studio_agent/registry.h"
#include "src/studio_agent/tools.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio_agent::testing {

// Puts single tool calls through the executor inside a hand-built turn. The constructor claims a
// run for a fresh session, builds the TurnContext around that run and starts a thread that watches
// it for approval requests. When a call raises a question, that thread answers it through the
// agent with the current value of allow. Calls on one bench share the turn, its events and memo,
// so an earlier call can affect a later one.
struct ToolBench {
  studio::testing::StudioFixture fixture;
  std::shared_ptr<studio::Studio> studio{fixture.studio.get(), [](studio::Studio*) {}};
  StudioAgent agent;
  std::optional<RunGuard> claim;
  std::unique_ptr<TurnContext> turn;
  json::Value memo = json::Value::object();
  // Atomic because the test sets it while the answerer thread reads it. The value at the moment of
  // answering counts, so set it before the call that will ask.
  std::atomic<bool> allow{true};
  std::atomic<bool> done{false};
  std::thread answerer;

  explicit ToolBench(std::vector<std::string> plugins = {"inspector", "terminal", "team"}) {
    const std::string session = util::uuid_v4();
    claim.emplace(agent.claim_session_run(session).value());
    turn = std::make_unique<TurnContext>(TurnContext{.follow_up = std::nullopt,
                                                     .endpoint = {},
                                                     .context = 4096,
                                                     .cpu = false,
                                                     .use_remote = false,
                                                     .layers = {},
                                                     .plugins = std::move(plugins),
                                                     .mcp_server = std::nullopt,
                                                     .workspace = {},
                                                     .turn = TurnEvents{fixture.store(), session, nullptr,
                                                                        util::real_clock(), {}},
                                                     .studio = studio,
                                                     .run = claim->run(),
                                                     .worker = {},
                                                     .team_report_returned = false,
                                                     .install_retry_handled = false});
    answerer = std::thread([this] {
      std::set<std::string> answered;
      while (!done) {
        std::optional<std::string> request;
        {
          // The id is copied out under the lock, which is released before approve is called, so
          // this thread never enters the agent holding approval_mu.
          std::lock_guard l(turn->run->approval_mu);
          if (turn->run->pending_approval) request = turn->run->pending_approval->request_id;
        }
        // The same request may still be pending at the next look 2 ms later; the set makes sure
        // each id is answered once.
        if (request && answered.insert(*request).second) (void)agent.approve(turn->session(), *request, allow.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~ToolBench() {
    // Ends the loop so that join can return. The thread uses turn and agent, and destroying a
    // std::thread that is still joinable would terminate the process.
    done = true;
    answerer.join();
  }
  const std::string& session() const { return turn->session(); }

  Result<json::Value> call(SessionPermission permission, const std::string& name, const json::Value& args) {
    // The list is built anew for each call, so one bench can try the same tool under different
    // permissions.
    auto offered = turn_tool_list(permission, turn->plugins, false, false);
    return execute_tool(offered, *turn, ToolCall{"c", name, json::write(args)}, memo, permission);
  }
  // The answer as compact JSON, or the failure with its causes.
  std::string text(SessionPermission permission, const std::string& name, const json::Value& args) {
    auto r = call(permission, name, args);
    return r.ok() ? json::write(*r) : r.error().chain();
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : turn->turn.events) out.push_back(e.value("type", ""));
    return out;
  }
};

}  // namespace tessarix::studio_agent::testing
