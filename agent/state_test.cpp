/*
 * Checks the state directory's files against real temporary folders, mostly by writing exact JSON
 * or file names and comparing what the functions return or leave behind. The expected strings pin
 * the stored format, including key order and which defaults are left out, so a change to a record
 * table shows up here. Error cases compare the shared message constants where the caller depends
 * on the text. Each test has its own TempDir, so none relies on another's files.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agent/state.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::agent {
namespace {

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Covers what an installation file may leave out or leave null, and what makes it unreadable.
TEST(InstallConfigFile, ReadsTenantAsTextAndDefaultsComfy) {
  TempDir dir;
  // Each pair is a file and the tenant expected from it. The number 12 and the string "12" must
  // read the same, an unknown key is skipped, and text after the first JSON value does no harm.
  const std::pair<std::string, std::string> ok_cases[] = {
      {R"({"base_url":"https://p.example","tenant_id":12})", "12"},
      {R"({"base_url":"https://p.example","tenant_id":"12","application_id":"x"})", "12"},
      {R"({"base_url":"https://p.example"})", ""},
      {R"({"base_url":"https://p.example","tenant_id":3} trailing)", "3"},
      {R"({"base_url":"https://p.example","ticket":null,"comfy_url":null,"tenant_id":"12"})", "12"},
  };
  for (const auto& [text, tenant] : ok_cases) {
    write_file(dir / "install.json", text);
    auto c = read_config((dir / "install.json").string());
    ASSERT_TRUE(c.ok()) << text;
    EXPECT_EQ(c->tenant_id, tenant);
    EXPECT_EQ(c->comfy_url, kDefaultComfyUrl);
  }
  // A null tenant is refused although a null ticket is fine: an identifier has to be a string or
  // an unsigned integer, or be left out altogether.
  for (const char* bad : {R"({"tenant_id":-1})", R"({"tenant_id":1.5})", R"({"tenant_id":null})"}) {
    write_file(dir / "install.json", bad);
    auto c = read_config((dir / "install.json").string());
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_EQ(c.error().text(), kInvalidIdentifier);
  }
  // A wrong type and a top-level array must fail too; the array shows that fields are matched by
  // key, not by position. No particular text is expected here.
  for (const char* bad : {R"({"ticket":5})", R"(["https://p.example"])"}) {
    write_file(dir / "install.json", bad);
    EXPECT_FALSE(read_config((dir / "install.json").string()).ok()) << bad;
  }
  // A document that does not end within the first 64 KiB is refused.
  write_file(dir / "install.json", R"({"base_url":")" + std::string(70000, 'a') + R"("})");
  // The string alone is 70000 characters, so the 65536-byte cut falls inside it and the JSON is
  // left unfinished.
  EXPECT_FALSE(read_config((dir / "install.json").string()).ok());
  auto missing = read_config((dir / "nothing.json").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos);
}

// The empty ticket disappears from the output, while the empty comfy_url is written as the default
// address because its codec replaces it.
TEST(InstallConfigFile, RewriteKeepsOnlyKnownKeysInOrder) {
  InstallConfig c{"https://p.example", "", "", "7"};
  EXPECT_EQ(json::write_text(c), R"({"base_url":"https://p.example","comfy_url":"http://127.0.0.1:8188","tenant_id":"7"})");
  c.ticket = "t";
  EXPECT_EQ(json::write_text(c),
            R"({"base_url":"https://p.example","ticket":"t","comfy_url":"http://127.0.0.1:8188","tenant_id":"7"})");
}

// Follows a state from a missing file through a save and back. The fresh state writes just the two
// unconditional keys plus the tenant set here.
TEST(StateFile, FreshStateAndRoundTrip) {
  TempDir dir;
  auto fresh = read_state(dir.path().string(), "https://p.example");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->installation_id.size(), 36u);
  fresh->tenant_id = "7";
  EXPECT_EQ(json::write_text(*fresh),
            R"({"base_url":"https://p.example","tenant_id":"7","installation_id":")" + fresh->installation_id + R"("})");

  DiskAttempt a;
  a.job.attempt_id = "0042";
  a.job.generation = 3;
  // The seed is 2^64 - 1, beyond int64_t and not exact as a double, so it survives only if the
  // prompt is kept as text.
  a.job.prompt = R"({"9":{"inputs":{"seed":18446744073709551615}}})";
  a.job.output_node = "9";
  a.phase = "submitted";
  a.prompt_id = "p";
  fresh->active = a;
  ASSERT_TRUE(write_record((dir / "state.json").string(), *fresh).ok());
  auto back = read_state(dir.path().string(), "https://p.example");
  ASSERT_TRUE(back.ok()) << back.error().chain();
  ASSERT_TRUE(back->active);
  // The leading zeros would be lost if the identifier passed through a number.
  EXPECT_EQ(back->active->job.attempt_id, "0042");
  EXPECT_EQ(back->active->job.prompt, a.job.prompt);  // big integers stay exact
  EXPECT_NE(read_file(dir / "state.json").find(R"("probe_capability":{"signature":"","backend":""})"),
            std::string::npos);
}

// One file mixes nulls, numeric identifiers, an unknown key and unusual spacing, then is written
// back to show what is normalized and what is not.
TEST(StateFile, NullMeansEmptyAndValuesKeepTheirText) {
  TempDir dir;
  // The space after "9": and the trailing zero of 1.50 are deliberate: both must come back
  // unchanged in the prompt, while the null index becomes 0.
  write_file(dir / "state.json",
             R"({"base_url":"https://p.example","tenant_id":7,"installation_id":"i","credential_slot":null,)"
             R"("revoked":null,"probe_backend":null,"unknown":{"x":[1]},"active":{"job":{"attempt_id":12,)"
             R"("generation":3,"task_id":null,"prompt":{"9": {"inputs":{"cfg":1.50}}},"output_node":9,)"
             R"("media_inputs":[{"name":null,"index":null,"type":"image","url":"u","target":"9.inputs.image"}]},)"
             R"("probe_capability":null,"phase":"submitted","submitted_reported":null}})");
  auto s = read_state(dir.path().string(), "https://p.example");
  ASSERT_TRUE(s.ok()) << s.error().chain();
  EXPECT_EQ(s->tenant_id, "7");
  EXPECT_FALSE(s->revoked);
  ASSERT_TRUE(s->active);
  EXPECT_EQ(s->active->job.attempt_id, "12");
  EXPECT_EQ(s->active->job.output_node, "9");
  EXPECT_EQ(s->active->job.prompt, R"({"9": {"inputs":{"cfg":1.50}}})");
  // The output below also shows which fields stay when they hold defaults: task_id, index and the
  // event ids are written, whereas revoked and probe_backend are left out.
  ASSERT_EQ(s->active->job.media_inputs.size(), 1u);
  EXPECT_EQ(s->active->job.media_inputs[0].target, "9.inputs.image");
  // Identifiers go back as strings, the prompt as it came, unknown keys not at all.
  EXPECT_EQ(json::write_text(*s),
            R"({"base_url":"https://p.example","tenant_id":"7","installation_id":"i","active":{"job":)"
            R"({"attempt_id":"12","generation":3,"task_id":"","prompt":{"9": {"inputs":{"cfg":1.50}}},)"
            R"("output_node":"9","media_inputs":[{"name":"","index":0,"type":"image","url":"u",)"
            R"("target":"9.inputs.image"}]},"probe_capability":{"signature":"","backend":""},"prompt_id":"",)"
            R"("submitted_event_id":"","terminal_event_id":"","phase":"submitted","submitted_reported":false}})");
}

// Separates a file that cannot be decoded from one that decodes but belongs elsewhere, since
// read_state() reports them with different texts.
TEST(StateFile, RefusesUnreadableOrForeignState) {
  TempDir dir;
  // The first six cases fail in decoding, among them an empty file, a null device_id and a
  // generation of 1.0, which is not taken as an integer. The last two decode: one names another
  // platform, the other has no installation_id.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"base_url":"https://p.example","installation_id":"i","device_id":null})", kStateUnreadable},
      {"", kStateUnreadable},
      {R"(["https://p.example","","i"])", kStateUnreadable},
      {R"({"base_url":"https://p.example","installation_id":"i","revoked":"yes"})", kStateUnreadable},
      {R"({"base_url":"https://p.example","installation_id":"i","active":{"job":{"task_id":5}}})", kStateUnreadable},
      {R"({"base_url":"https://p.example","installation_id":"i","active":{"job":{"generation":1.0}}})",
       kStateUnreadable},
      {R"({"base_url":"https://other.example","installation_id":"i"})", kStateMismatch},
      {R"({"base_url":"https://p.example"})", kStateMismatch},
  };
  for (const auto& [text, error] : cases) {
    write_file(dir / "state.json", text);
    auto s = read_state(dir.path().string(), "https://p.example");
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().text(), error);
  }
}

// The slot decides the file name, and a token must read back equal to the one first returned. The
// undashed slot has the right 32 digits but fails on its length.
TEST(TokenFiles, SlotNamesAndProtectedTokens) {
  TempDir dir;
  EXPECT_EQ(*token_path("/d", ""), "/d/device.token");
  EXPECT_EQ(*token_path("/d", "0b8e3c4a-1d2f-4a5b-9c6d-7e8f9a0b1c2d"), "/d/device-0b8e3c4a-1d2f-4a5b-9c6d-7e8f9a0b1c2d.token");
  EXPECT_EQ(token_path("/d", "0b8e3c4a1d2f4a5b9c6d7e8f9a0b1c2d").error().text(), kInvalidSlot);

  auto made = read_token(dir.path().string(), "");
  ASSERT_TRUE(made.ok()) << made.error().chain();
  EXPECT_EQ(made->size(), 43u);
  // The file holds the protected form, never the token itself.
  EXPECT_EQ(read_file(dir / "device.token").find(*made), std::string::npos);
  // The second call finds the file and unprotects it; a different token here would mean that it
  // had been created anew.
  auto again = read_token(dir.path().string(), "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *made);

  // An empty file counts as present, so it is reported and not replaced by a new token.
  write_file(dir / "device.token", "");
  EXPECT_EQ(read_token(dir.path().string(), "").error().text(), kEmptyToken);

  // A folder in the token's place is an error, not the end of the worker.
  std::filesystem::remove(dir / "device.token");
  // A folder also counts as present, so nothing is created over it and the read itself fails.
  std::filesystem::create_directories(dir / "device.token" / "inside");
  auto folder = read_token(dir.path().string(), "");
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().text().find("Is a directory"), std::string::npos) << folder.error().text();
}

// The same missing file has two outcomes: creation for a state without a device id, an empty token
// for one with an id.
TEST(TokenFiles, ARegisteredDeviceGetsNoNewToken) {
  TempDir dir;
  std::string root = dir.path().string();
  DiskState fresh;
  auto made = device_token(root, fresh);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->size(), 43u);

  DiskState registered;
  registered.device_id = "42";
  EXPECT_EQ(*device_token(root, registered), *made);
  std::filesystem::remove(dir / "device.token");
  // The result is a success holding an empty string, and the next check makes sure that no file
  // was created on the way.
  EXPECT_EQ(*device_token(root, registered), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "device.token"));
}

// The root does not exist at first, which must read as sharing on; the first pause then creates
// it.
TEST(Markers, SharingSwitchAndClaimableSlugs) {
  TempDir dir;
  std::string root = (dir / "state").string();
  EXPECT_TRUE(sharing_enabled(root));
  ASSERT_TRUE(set_sharing(root, false).ok());
  // Each switch is thrown twice to show that repeating it is not an error: the marker may already
  // be there, or already be gone.
  ASSERT_TRUE(set_sharing(root, false).ok());
  EXPECT_FALSE(sharing_enabled(root));
  ASSERT_TRUE(set_sharing(root, true).ok());
  ASSERT_TRUE(set_sharing(root, true).ok());
  EXPECT_TRUE(sharing_enabled(root));
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The list exercises trimming, duplicates, blanks and sorting at once; the broken file and the
  // folder after it must both read as no slugs.
  write_file(dir / "state" / "claimable-workflows.json", R"({"slugs":[" b ","a","b",""],"updated_at":"x"})");
  EXPECT_EQ(read_claimable_slugs(root), (std::vector<std::string>{"a", "b"}));
  write_file(dir / "state" / "claimable-workflows.json", "{broken");
  EXPECT_TRUE(read_claimable_slugs(root).empty());
  std::filesystem::remove(dir / "state" / "claimable-workflows.json");
  std::filesystem::create_directories(dir / "state" / "claimable-workflows.json" / "inside");
  EXPECT_TRUE(read_claimable_slugs(root).empty());
}

// Modes are compared as octal bits, for a folder that was there before and for folders that
// make_state_dir() adds.
TEST(StateDirectory, OnlyFoldersMadeHereGetOwnerOnlyModes) {
  TempDir dir;
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // The owner opened this one up on purpose; pause and resume keep that.
  std::filesystem::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  ASSERT_TRUE(set_sharing((dir / "shared").string(), false).ok());
  ASSERT_TRUE(set_sharing((dir / "shared").string(), true).ok());
  EXPECT_EQ(mode(dir / "shared"), 0755u);

  ::chmod(dir.path().c_str(), 0755);
  // With a zero umask nothing is masked off, so the 0700 below must come from make_state_dir()
  // itself.
  mode_t old_mask = ::umask(0);
  ASSERT_TRUE(make_state_dir((dir / "a" / "b" / "state").string()).ok());
  ::umask(old_mask);
  EXPECT_EQ(mode(dir.path()), 0755u);
  for (const char* made : {"a", "a/b", "a/b/state"}) EXPECT_EQ(mode(dir / made), 0700u) << made;

  // The first path is a plain file, the second lies beneath one. Neither counts as missing, so no
  // folder is made and the final stat check refuses both.
  write_file(dir / "file", "x");
  EXPECT_FALSE(make_state_dir((dir / "file").string()).ok());
  EXPECT_FALSE(set_sharing((dir / "file" / "state").string(), false).ok());
}

// Covers both sides of each rule in remove_leftovers(): name pattern, age, file type and the
// active prompt id.
TEST(StateDirectory, LeftoversOfAKillAreRemoved) {
  TempDir dir;
  std::string root = dir.path().string();
  auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  // Four of these must go: .agent-123, .agent-9, result-gone.img and .tmpAbC123. .agent-new lacks
  // digits, and .tmpAbC1234 has seven characters after the prefix instead of six.
  for (const char* name : {".agent-123", ".agent-9", "result-gone.img", "result-live.img", ".agent-new", ".agent-77",
                           ".tmpAbC123", ".tmpYoung1", ".tmpAbC1234", "paused"}) {
    write_file(dir / name, "x");
    // These two keep their fresh write time and so fall under the default minimum age of one
    // minute; the rest are set an hour back.
    if (std::string(name) != ".agent-77" && std::string(name) != ".tmpYoung1")
      std::filesystem::last_write_time(dir / name, old);
  }
  // The name and age match a leftover, but it is a folder, and just regular files are removed.
  std::filesystem::create_directories(dir / ".agent-5");
  std::filesystem::last_write_time(dir / ".agent-5", old);
  remove_leftovers(root, "live");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // A young temporary file may be a pause or a binding being written right
  // now; other files and the active result stay.
  EXPECT_EQ(left, (std::vector<std::string>{".agent-5", ".agent-77", ".agent-new", ".tmpAbC1234", ".tmpYoung1",
                                            "paused", "result-live.img"}));
}

// Both attempts come from one process, so the lock must also conflict between two holders inside
// the same process.
TEST(AgentLockFile, SecondHolderIsRefused) {
  TempDir dir;
  auto first = lock_agent((dir / "agent.lock").string());
  ASSERT_TRUE(first.ok());
  auto second = lock_agent((dir / "agent.lock").string());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), kLocked);
  // Destroys the AgentLock itself, which releases the file; the lock can then be taken again
  // although agent.lock was not deleted here.
  first->reset();
  EXPECT_TRUE(lock_agent((dir / "agent.lock").string()).ok());
}

}  // namespace
}  // namespace tessarix::agent
