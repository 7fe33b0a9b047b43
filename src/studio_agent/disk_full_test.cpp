// The assistant on a data folder whose disk is full: a small tmpfs the test
// mounts (root only; the case runs again as an unprivileged user).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/util/uuid.h"
#include "src/studio_agent/events.h"
#include "tests/studio_agent_doubles/agent_fixture.h"
#include "tests/testkit/scoped_env.h"
#include "tests/testkit/small_disk.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::studio_agent {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::AgentFixture;
using ::testing::HasSubstr;

// Fills the disk under `dir`: a file written until the disk refuses, then
// store writes until SQLite's log can grow no more.
void fill_disk(AgentFixture& f, const fs::path& filler) {
  testkit::fill_disk(filler);
  for (int i = 0; i < 10000; ++i)
    if (!f.store().put_text("filler", util::uuid_v4(), std::string(1024, 'y')).ok()) return;
  ADD_FAILURE() << "the store never found the disk full";
}

TEST(FullDisk, WritesSayTheDiskIsFullAndTheConversationStaysReadable) {
  testkit::SmallDisk disk;
  if (!disk.mounted) GTEST_SKIP() << disk.why;
  testkit::run_also_unprivileged([&] {
    testkit::ScopedEnv tmp("TMPDIR", disk.point.path().string());
    AgentFixture f;
    ASSERT_TRUE(f.call("provider_save", {{"api_key", "sk-abcdefghij"}}).ok());
    const std::string id = f.new_session();
    // A turn under way when the disk filled.
    ASSERT_TRUE(new_session_event(f.store(), id, Value{{"type", "turn_start"}}, f.clock).ok());
    ASSERT_TRUE(new_session_event(f.store(), id, Value{{"type", "user"}, {"text", "你好"}}, f.clock).ok());
    const fs::path filler = f.scratch() / "filler";
    fill_disk(f, filler);

    // Every write says so in the owner's words, with what refused after
    // them: SQLite, or the file system for the turn's workspace.
    struct Case {
      std::string action;
      Value args;
      std::string cause;
    } cases[] = {
        {"new", Value::object(), "database or disk is full"},
        {"provider_save", {{"model", "other-model"}}, "database or disk is full"},
        {"run", {{"session", id}, {"text", "再来一次"}}, std::strerror(ENOSPC)},
    };
    for (const auto& c : cases) {
      auto r = f.call(c.action, c.args);
      ASSERT_FALSE(r.ok()) << c.action;
      EXPECT_EQ(r.error().text(), studio::kTextDiskFull) << c.action << ": " << r.error().chain();
      EXPECT_THAT(r.error().chain(), HasSubstr(c.cause)) << c.action;
    }

    // The conversation is read all the same.
    auto opened = f.call("open", {{"session", id}});
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    EXPECT_EQ((*opened)["events"].size(), 2u);

    // With room again, the cut turn is closed with its reason.
    std::error_code ec;
    fs::remove(filler, ec);
    auto log = f.log(id);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log.back()["type"], "turn_end");
    EXPECT_EQ(log.back()["outcome"], "interrupted");
    EXPECT_THAT(log.back()["text"].get<std::string>(), HasSubstr(studio::kTextDiskFull));
    EXPECT_TRUE(f.call("new").ok());
  });
}

}  // namespace
}  // namespace tessarix::studio_agent
