// Callers that never read their replies, against the server in a process
// of its own at the open-file limits it meets on owners' machines, and
// keyed callers that stop reading against a small cap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <thread>

#include "src/local_api/server.h"
#include "tests/fakes/wait.h"
#include "tests/local_api_doubles/local_api_fixture.h"
#include "tests/testkit/file_limit.h"
#include "tests/testkit/flood.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::local_api {
namespace {

using namespace std::chrono_literals;
using testing::free_loopback_port;

std::string models_request(std::uint16_t port, const std::string& key = "") {
  std::string r = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!key.empty()) r += "Authorization: Bearer " + key + "\r\n";
  return r + "\r\n";
}

std::string repeated(const std::string& one, std::size_t times) {
  std::string out;
  out.reserve(one.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += one;
  return out;
}

// A keyed model list on a connection of its own; its status, 0 when none came within 2 s.
int keyed_models(std::uint16_t port, const std::string& key) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(2, 0);
  cli.set_read_timeout(2, 0);
  auto r = cli.Get("/v1/models", {{"Authorization", "Bearer " + key}});
  return r ? r->status : 0;
}

struct FloodCase {
  const char* name;                  // the case's name in the test list
  std::optional<std::size_t> files;  // the server's open-file limit; none: the machine's, raised as the desktop does
  std::size_t connections;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class NonReadingFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(NonReadingFlood, KeyedCallersAreAnsweredWhileKeylessOnesPipelineAndNeverRead) {
  const FloodCase& c = GetParam();
  ::signal(SIGPIPE, SIG_IGN);
  const std::size_t hard = testkit::hard_file_limit();
  if (hard < 2 * c.connections + 256) GTEST_SKIP() << "the hard limit of open files is too low for the callers";
  testkit::ScopedFileLimit room(std::min<std::size_t>(hard, 2 * c.connections + 512));
  ASSERT_TRUE(room.set);
  testkit::TempDir data;
  const std::uint16_t port = free_loopback_port();
  const std::string key = "sk-local-flood-key-0001";
  auto server = testkit::start_served_child(testkit::built_program("local_api_serve"), {data.path().string(),
                                            std::to_string(port)}, c.files, key + "\n");
  ASSERT_TRUE(server) << "the server did not start";
  ASSERT_EQ(keyed_models(port, key), 200);

  // Each caller's pipelined requests, on a receive buffer that holds a few replies.
  testkit::Flood flood(port, c.connections, repeated(models_request(port), 600), 1024);
  flood.feed(3s);
  EXPECT_GE(flood.connected(), c.connections * 9 / 10) << "the callers could not connect";
  for (int round = 0; round < 4; ++round) {
    int status = 0;
    auto took = testkit::timed([&] { status = keyed_models(port, key); });
    EXPECT_EQ(status, 200) << "round " << round;
    EXPECT_LT(took, 2s) << "round " << round;
    std::this_thread::sleep_for(400ms);
  }
  // A second wave, while the first still holds its sockets, changes nothing.
  testkit::Flood again(port, c.connections / 2, repeated(models_request(port), 600), 1024);
  again.feed(2s);
  EXPECT_EQ(keyed_models(port, key), 200);
  EXPECT_FALSE(server->process.try_wait().value_or(std::nullopt)) << "the server ended";
}

INSTANTIATE_TEST_SUITE_P(OpenFileLimits, NonReadingFlood,
                         ::testing::Values(FloodCase{"HardLimit1024", 1024, 300},
                                           FloodCase{"MachineLimit", std::nullopt, 1100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocalApiSlots, KeyedCallersThatStopReadingGiveWayToOnesThatRead) {
  ::signal(SIGPIPE, SIG_IGN);
  server_limits() = ServerLimits{};
  server_limits().max_connections = 4;
  server_limits().unread_grace = 200ms;
  {
    // Answers far larger than any socket buffers.
    testing::LocalApiFixture t(json::Value{{"bulk_bytes", 16 << 20}});
    ASSERT_TRUE(t.start_model().ok());
    const std::uint16_t port = free_loopback_port();
    ASSERT_TRUE(t.configure(true, port).ok());
    const std::string chat = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    const std::string stream = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nAuthorization: Bearer " + t.key() +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(chat.size()) +
                               "\r\n\r\n" + chat;
    // Four keyed callers fill the slots with streams they never read.
    testkit::Flood stuck(port, 4, stream, 1024);
    ASSERT_EQ(stuck.connected(), 4u);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(keyed_models(port, t.key()), 200);
    // A keyed caller that reads, waiting for its next request, keeps its
    // slot while the callers that do not read go.
    int reader = testkit::connect_loopback(port);
    ASSERT_GE(reader, 0);
    timeval wait{5, 0};
    ::setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto ask = [&] {
      const std::string request = models_request(port, t.key());
      if (::send(reader, request.data(), request.size(), MSG_NOSIGNAL) < 0) return std::string();
      std::string reply;
      char buf[4096];
      // The engine's list comes relayed in chunks, up to the last one.
      while (reply.find("\r\n0\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(reader, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, std::size_t(n));
      }
      return reply;
    };
    EXPECT_THAT(ask(), ::testing::StartsWith("HTTP/1.1 200"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(keyed_models(port, t.key()), 200) << i;
    EXPECT_THAT(ask(), ::testing::StartsWith("HTTP/1.1 200")) << "the reader lost its connection";
    ::close(reader);
  }
  server_limits() = ServerLimits{};
}

}  // namespace
}  // namespace tessarix::local_api
