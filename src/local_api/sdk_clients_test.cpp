// The official SDKs, run by Node against the loopback API with the
// llama-server stand-in behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "src/local_api/server.h"
#include "tests/local_api_doubles/local_api_fixture.h"

namespace tessarix::local_api {
namespace {

using testing::LocalApiFixture;
using json::Value;
namespace fs = std::filesystem;

struct NodeRun {
  int exit = -1;
  std::string output;
};

// Merges stderr into the captured text, so a failing assertion can show it.
NodeRun run_node(const std::string& command) {
  NodeRun r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Reads to the end before pclose, so the child can finish writing its output.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int status = ::pclose(p);
  // A child killed by a signal gives -1, the same as a failed popen.
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(LocalApiClients, TheOpenAiAndAnthropicSdksPassThroughTheProxy) {
  const fs::path clients = TESSARIX_CLIENTS_DIR;
  ASSERT_TRUE(fs::exists(clients / "node_modules" / "openai")) << "tools/setup.sh installs " << clients;
  // These texts must agree with TESSARIX_REPLY and TESSARIX_TOKENS below, where the tokens are
  // joined by commas and " ok" keeps its space.
  LocalApiFixture t(Value{{"reply", "你好，世界"}, {"tokens", Value::array({"流", "式", " ok"})}});
  ASSERT_TRUE(t.start_model().ok());
  std::uint16_t port = testing::free_loopback_port();
  ASSERT_TRUE(t.configure(true, port).ok());

  NodeRun r = run_node("cd '" + clients.string() + "' && TESSARIX_API_BASE=http://127.0.0.1:" + std::to_string(port) +
                   " TESSARIX_API_KEY=" + t.key() + " TESSARIX_MODEL_ID=" + t.model_id() +
                   " TESSARIX_REPLY='你好，世界' TESSARIX_TOKENS='流,式, ok' node llm_clients.mjs");
  EXPECT_EQ(r.exit, 0) << r.output;
  // The count guards against a script that exits with 0 after running fewer checks.
  EXPECT_THAT(r.output, ::testing::HasSubstr("8 passed, 0 failed")) << r.output;

  // What reached the engine: the SDKs' own version header, never their key.
  bool anthropic_seen = false;
  for (const Value& seen : t.engine_requests()) {
    const Value& h = seen["headers"];
    EXPECT_FALSE(h.contains("x-api-key"));
    // An authorization header may reach the engine, but not one carrying the caller's key.
    EXPECT_NE(h.value("authorization", ""), "Bearer " + t.key());
    if (seen["path"] == "/v1/messages") anthropic_seen = anthropic_seen || h.contains("anthropic-version");
  }
  // Also fails if no request to /v1/messages reached the engine.
  EXPECT_TRUE(anthropic_seen);
}

}  // namespace
}  // namespace tessarix::local_api
