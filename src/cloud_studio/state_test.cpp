/*
 * Tests how the cloud account and the job list survive restarts. The usual path puts a record on
 * disk, by hand or through a save, loads the state from that folder, and compares what is in
 * memory, what lies on disk and what was set aside as damaged. A second load of the same folder
 * stands for the next start of the program. The secret protector is a process-wide default, so the
 * fixture installs one per test, and test bodies that use a folder of their own for the key
 * install another. The full-disk test and the root-only part skip where the machine cannot provide
 * them.
 */
#include "src/cloud_studio/state.h"

#include <gtest/gtest.h>

#include "platform/secret/secret.h"
#include "src/cloud_studio/account.h"
#include "src/cloud_studio/job_commands.h"
#include "tests/testkit/fifo.h"
#include "tests/testkit/small_disk.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::cloud_studio {
namespace {
namespace sfs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

// Secrets are protected under a key file of the test's own.
class CloudStateTest : public ::testing::Test {
 protected:
  // The key file lies beside the data folder, not in it, so tests that count the entries of dir()
  // or remove it leave the key alone.
  void SetUp() override {
    platform::set_default_secret_protector(std::make_shared<platform::LocalKeyProtector>(tmp / "keys" / "k"));
  }
  // Runs before tmp is destroyed, so the default protector does not go on pointing at a key file
  // in a deleted folder. It also covers tests that swapped in another protector or left early.
  void TearDown() override { platform::set_default_secret_protector(nullptr); }
  // Only names the folder. Tests that start with write_file or a save rely on that call to create
  // it.
  sfs::path dir() const { return tmp / "data" / "cloud-studio"; }
  testkit::TempDir tmp;
};

// One bare object, so callers add the array brackets. It has "width" as null and no "height" at
// all, which covers both ways an optional field can be absent. finished_job searches for the
// quoted "j1" and "running", so those spellings must stay.
const char* kJob = R"({"id":"j1","task_id":"t1","mode":"images","model_title":"M","model_code":"m",
  "channel_code":"c","prompt":"猫","status":"running","message":"","progress":0.5,"points_cost":null,
  "remote_urls":["https://r/1.png"],"outputs":[{"id":"a","name":"1.png","path":"/x/1.png",
  "remote_url":"https://r/1.png","kind":"image","bytes":3,"width":null}],"created":10,"finished_at":null})";

// The files beside `name` kept as damaged, with their bytes.
std::vector<std::pair<std::string, std::string>> kept_aside(const sfs::path& dir, std::string_view name) {
  std::vector<std::pair<std::string, std::string>> out;
  // With an error code, a folder that cannot be opened gives an empty range instead of an
  // exception, so the result is then an empty list.
  std::error_code ec;
  for (const auto& e : sfs::directory_iterator(dir, ec)) {
    std::string file = e.path().filename().string();
    // rfind at position 0 is a prefix test: for "jobs.json" it accepts "jobs.json.damaged-5" and
    // passes over "jobs.json" itself.
    if (file.rfind(std::string(name) + ".damaged-", 0) != 0) continue;
    std::error_code rc;
    // Reading a FIFO would wait for a writer, so anything but a regular file gets a placeholder in
    // place of its bytes.
    out.emplace_back(file, sfs::is_regular_file(e.path(), rc) ? read_file(e.path()) : std::string("<not a file>"));
  }
  return out;
}

TEST_F(CloudStateTest, FirstStartMakesTheFoldersAndWritesNothing) {
  auto s = load_cloud_studio_state(dir());
  EXPECT_TRUE(sfs::is_directory(dir() / "assets"));
  EXPECT_EQ(s->assets_dir, dir() / "assets");
  EXPECT_TRUE(s->auth->value.api_origin.empty() && s->auth->value.api_key.empty());
  EXPECT_EQ(s->auth->value.updated_at, 0u);
  EXPECT_TRUE(s->jobs->value.empty());
  // The single entry is the assets folder, so neither auth.json nor jobs.json was created by the
  // load.
  EXPECT_EQ(std::distance(sfs::directory_iterator(dir()), sfs::directory_iterator()), 1);
}

TEST_F(CloudStateTest, AuthFileIsWholeOrNothing) {
  // Left without its closing brace so that a case can append a further key, a repeated one or
  // trailing text.
  const std::string full =
      R"({"api_origin":"https://o","api_key":"plain-key","user_token":"","user":{"account":"a","nickname":"n"},)"
      R"("available_points":12.5,"updated_at":7)";
  // An unknown key is accepted. Refused are a missing updated_at, a repeated one, text after the
  // object, an array, and an empty file, which counts as damaged although a missing file does not.
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {full + "}", true},
      {full + R"(,"extra":[1]})", true},
      {R"({"api_origin":"https://o","api_key":"","user_token":"","user":{"account":"a","nickname":"n"},)"
       R"("available_points":1})", false},  // no updated_at
      {full + R"(,"updated_at":8})", false},
      {full + "} x", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Also clears what the previous case had set aside, so the first kept file found below belongs
    // to this case.
    sfs::remove_all(dir());
    write_file(dir() / "auth.json", c.text);
    auto s = load_cloud_studio_state(dir());
    EXPECT_EQ(s->auth->value.api_origin, c.read ? "https://o" : "") << c.text;
    // "plain-key" is no protected blob, so the reader takes it as the secret itself.
    EXPECT_EQ(s->auth->value.api_key, c.read ? "plain-key" : "") << c.text;
    EXPECT_EQ(s->load_notices.size(), c.read ? 0u : 1u) << c.text;
    // Loading never rewrites: a refused file is only moved aside.
    const sfs::path kept = c.read ? dir() / "auth.json" : dir() / kept_aside(dir(), "auth.json").at(0).first;
    EXPECT_EQ(read_file(kept), c.text);
  }
}

TEST_F(CloudStateTest, SecretsAreStoredProtectedAndReadBack) {
  StoredCloudAuth a;
  a.api_origin = "https://o";
  a.api_key = "sk-live-0123456789";
  a.user_token = "tok-abcdef";
  a.user = {"acc", "昵称"};
  a.available_points = 3;
  a.updated_at = 99;
  ASSERT_TRUE(save_cloud_auth(dir(), a).ok());
  std::string stored = read_file(dir() / "auth.json");
  EXPECT_EQ(stored.find("sk-live"), std::string::npos);
  EXPECT_EQ(stored.find("tok-abcdef"), std::string::npos);
  // Pins the start of the file: two-space indentation and the keys in field order. The value of
  // api_key is left open because it is ciphertext.
  EXPECT_EQ(stored.rfind("{\n  \"api_origin\": \"https://o\",\n  \"api_key\": \"", 0), 0u) << stored;
  EXPECT_NE(stored.find("\"user\": {\n    \"account\": \"acc\",\n    \"nickname\": \"昵称\"\n  },"), std::string::npos);
  EXPECT_EQ(stored.back(), '}');

  // Same protector and key file as the save, so both secrets must open again.
  auto s = load_cloud_studio_state(dir());
  EXPECT_EQ(s->auth->value.api_key, "sk-live-0123456789");
  EXPECT_EQ(s->auth->value.user_token, "tok-abcdef");
  EXPECT_EQ(s->auth->value.user, (CloudUserInfo{"acc", "昵称"}));
  EXPECT_EQ(s->auth->value.updated_at, 99u);

  // Under another user's key the blob does not open: no key, and why.
  platform::set_default_secret_protector(std::make_shared<platform::LocalKeyProtector>(tmp / "other" / "k"));
  auto foreign = load_cloud_studio_state(dir());
  EXPECT_TRUE(foreign->auth->value.api_key.empty());
  EXPECT_FALSE(foreign->auth->value.unreadable.empty());
}

// Relabels the sample job. The lengths 4 and 9 count the quotes: "j1" is 2 + 2 characters and
// "running" is 7 + 2. The other fields stay, so finished_at is still null.
std::string finished_job(const std::string& id) {
  std::string j = kJob;
  j.replace(j.find("\"j1\""), 4, "\"" + id + "\"");
  j.replace(j.find("\"running\""), 9, "\"done\"");
  return j;
}

// A damaged list loses nothing: it is kept aside byte for byte, what reads
// stays listed (and is saved at once), and the owner is told.
TEST_F(CloudStateTest, DamagedJobsFileIsKeptAsideAndWhatReadsStays) {
  // Both jobs have the same length L, so the text has 2L + 3 characters and its half is L + 1: the
  // bracket and the whole of p1. The cut case therefore expects that even a complete job is not
  // picked out of an array that never closes.
  const std::string two = "[" + finished_job("p1") + "," + finished_job("p2") + "]";
  std::string bad_status = finished_job("p3");
  // A number where a string belongs is still valid JSON, so the array parses and only this element
  // is refused. The bare 7 in the last case is refused for not being an object.
  bad_status.replace(bad_status.find("\"done\""), 6, "5");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;  // what stays listed
  } cases[] = {
      {"cut in half", two.substr(0, two.size() / 2), {}},
      {"garbage", "\x01\x02 not json", {}},
      {"not an array", "{}", {}},
      {"one bad element", "[" + finished_job("p1") + "," + bad_status + "," + finished_job("p2") + ",7]",
       {"p1", "p2"}},
  };
  // The body makes its own folder and key, so it depends neither on the fixture's files nor on
  // those of another run.
  testkit::run_also_unprivileged([&] {
    testkit::TempDir t;
    platform::set_default_secret_protector(std::make_shared<platform::LocalKeyProtector>(t / "keys" / "k"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A folder per case keeps the count of kept files to this case alone.
      const sfs::path d = t / c.name;
      write_file(d / "jobs.json", c.text);
      auto s = load_cloud_studio_state(d);
      std::vector<std::string> ids;
      for (const auto& j : s->jobs->value) ids.push_back(j.id);
      EXPECT_EQ(ids, c.ids);
      auto kept = kept_aside(d, "jobs.json");
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(kept[0].second, c.text) << "kept byte for byte";
      ASSERT_EQ(s->load_notices.size(), 1u);
      EXPECT_EQ(s->load_notices[0].rfind("云端任务记录", 0), 0u) << s->load_notices[0];
      // The notice must name the kept file, so that the owner can find it.
      EXPECT_NE(s->load_notices[0].find(kept[0].first), std::string::npos) << s->load_notices[0];
      // What read is on disk now: the next start lists it too, and a new
      // job does not take the kept file with it.
      EXPECT_EQ(load_cloud_studio_state(d)->jobs->value.size(), c.ids.size());
      CloudJob fresh;
      fresh.id = "new";
      // Goes in at the front because the list is newest first. The lock is not taken, as only this
      // thread uses the state.
      s->jobs->value.insert(s->jobs->value.begin(), fresh);
      ASSERT_TRUE(save_cloud_jobs(d, s->jobs->value).ok());
      // Compares names and bytes, so neither the second load nor the save may add, drop or alter a
      // kept file.
      EXPECT_EQ(kept_aside(d, "jobs.json"), kept);
    }
    // Cleared while t still exists, since the key file is removed with it.
    platform::set_default_secret_protector(nullptr);
  });
}

// A FIFO or folder in the list's place, or a file this user may not read:
// not read as empty, and moved or linked aside whole.
TEST_F(CloudStateTest, JobsFileThatCannotBeReadIsKeptAside) {
  testkit::run_also_unprivileged([&] {
    testkit::TempDir t;
    ASSERT_TRUE(testkit::make_fifo(t / "jobs.json"));
    // Opening a FIFO to read can block for good, so the load runs under a helper whose result is
    // false when no answer came.
    auto s = testkit::answers_beside_fifo(t / "jobs.json", [&] { return load_cloud_studio_state(t.path()); });
    ASSERT_TRUE(s) << "the load waited on the FIFO";
    EXPECT_EQ((*s)->load_notices.size(), 1u);
    auto kept = kept_aside(t.path(), "jobs.json");
    ASSERT_EQ(kept.size(), 1u);
    // Still a FIFO, so the entry itself was moved and not replaced by a copy of its contents.
    EXPECT_TRUE(sfs::is_fifo(t / kept[0].first));

    testkit::TempDir f;
    // The inner folder makes jobs.json a non-empty directory, which a plain remove would refuse;
    // it has to be moved whole.
    sfs::create_directories(f / "jobs.json" / "inner");
    EXPECT_EQ(load_cloud_studio_state(f.path())->load_notices.size(), 1u);
    EXPECT_EQ(kept_aside(f.path(), "jobs.json").size(), 1u);
  });

  // Written by root, 0600: the desktop's own user cannot read it.
  if (!testkit::running_as_root()) GTEST_SKIP() << "the unreadable case needs root to make the file";
  testkit::TempDir t;
  const std::string paid = "[" + finished_job("p1") + "]";
  write_file(t / "jobs.json", paid);
  sfs::permissions(t / "jobs.json", sfs::perms::owner_read | sfs::perms::owner_write);
  // The other user needs write access to the folder to set the file aside, while the file's own
  // mode still denies reading it.
  sfs::permissions(t.path(), sfs::perms::all);
  // The verdict comes back as an exit code, so the checks made as the other user are folded into 0
  // or 1 instead of using test macros.
  int code = testkit::exit_code_as(testkit::nobody(), [&] {
    auto s = load_cloud_studio_state(t.path());
    bool told = s->load_notices.size() == 1 && s->load_notices[0].find("Permission denied") != std::string::npos;
    return s->jobs->value.empty() && told ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  // Back as root, which can read the kept bytes that the other user could not.
  auto kept = kept_aside(t.path(), "jobs.json");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].second, paid);
}

TEST_F(CloudStateTest, DamagedAuthFileIsMovedAsideAndReadsSignedOut) {
  testkit::run_also_unprivileged([&] {
    testkit::TempDir t;
    // The object is never closed, so the origin in it must not be taken over either.
    write_file(t / "auth.json", R"({"api_origin":"https://o","api_key":"k")");
    auto s = load_cloud_studio_state(t.path());
    EXPECT_TRUE(s->auth->value.api_origin.empty());
    ASSERT_EQ(s->load_notices.size(), 1u);
    EXPECT_EQ(s->load_notices[0].rfind("云端账号记录无法读取", 0), 0u) << s->load_notices[0];
    auto kept = kept_aside(t.path(), "auth.json");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].second, R"({"api_origin":"https://o","api_key":"k")");
    EXPECT_FALSE(sfs::exists(t / "auth.json")) << "the next start reads signed out without a second copy";
  });
}

// A cut or garbled key file: the stored ciphertext is never taken as the
// key, the owner reads why, and the record is kept for a mended key.
TEST_F(CloudStateTest, SecretThatDoesNotOpenIsNoKey) {
  StoredCloudAuth a;
  a.api_origin = "https://o";
  a.api_key = "sk-live-0123456789";
  a.user = {"acc", "n"};
  ASSERT_TRUE(save_cloud_auth(dir(), a).ok());
  const std::string stored = read_file(dir() / "auth.json");
  const std::string key = read_file(tmp / "keys" / "k");
  // Two kinds of damage: a key file of half the length, and one of the right length with other
  // content.
  for (const std::string& damaged : {key.substr(0, key.size() / 2), std::string(key.size(), 'g')}) {
    // The protector from SetUp stays installed, so the expectations below count on it noticing the
    // changed key file.
    write_file(tmp / "keys" / "k", damaged);
    auto s = load_cloud_studio_state(dir());
    EXPECT_TRUE(s->auth->value.api_key.empty());
    EXPECT_EQ(s->auth->value.unreadable.rfind("云端账号的密钥无法解密", 0), 0u) << s->auth->value.unreadable;
    EXPECT_EQ(s->auth->value.api_origin, "https://o");
    ASSERT_EQ(s->load_notices.size(), 1u);
    // Unlike a malformed record, this one reads as JSON, so auth.json stays in place and the
    // origin is still used; only a copy is kept aside.
    EXPECT_EQ(read_file(dir() / "auth.json"), stored);
    for (const auto& [name, bytes] : kept_aside(dir(), "auth.json")) EXPECT_EQ(bytes, stored) << name;
    // Not "ready" with a masked ciphertext, and nothing to send as the key.
    CloudAuthView status = cloud_studio_status(*s);
    EXPECT_FALSE(status.authorized);
    EXPECT_TRUE(status.masked_key.empty());
    EXPECT_EQ(status.message, s->auth->value.unreadable);
    auto creds = resolve_cloud_credentials(*s, tmp / "agent");
    ASSERT_FALSE(creds.ok());
    // The status message, the credentials error and the state carry one and the same sentence.
    EXPECT_EQ(creds.error().text(), s->auth->value.unreadable);
  }
  // Two damaged keys meant two loads of the same unchanged record, and the second must not add
  // another copy.
  EXPECT_EQ(kept_aside(dir(), "auth.json").size(), 1u) << "kept once, however many starts find it";
}

TEST_F(CloudStateTest, JobsRoundTripWithAbsentFieldsAsNull) {
  write_file(dir() / "jobs.json", std::string("[") + kJob + "]");
  auto s = load_cloud_studio_state(dir());
  ASSERT_EQ(s->jobs->value.size(), 1u);
  // A reference into the list, still used after the save and the reload; it stays valid because
  // nothing changes this vector.
  const CloudJob& j = s->jobs->value[0];
  EXPECT_FALSE(j.points_cost || j.finished_at || j.outputs.at(0).width || j.outputs.at(0).height);
  ASSERT_TRUE(save_cloud_jobs(dir(), s->jobs->value).ok());
  std::string stored = read_file(dir() / "jobs.json");
  // Four spaces, because the field sits in an object inside the array. Absent values are written
  // as null, even "height", which the input left out.
  EXPECT_NE(stored.find("\n    \"points_cost\": null,"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"height\": null"), std::string::npos);
  EXPECT_EQ(load_cloud_studio_state(dir())->jobs->value.at(0).prompt, "猫");

  json::Writer w;
  serialize_CloudJob(j, w);
  EXPECT_EQ(w.text().rfind(R"({"id":"j1","task_id":"t1","mode":"images","model_title":"M",)", 0), 0u) << w.text();
}

TEST_F(CloudStateTest, ListByModeAndDeleteOnlyItsOwnFiles) {
  auto s = load_cloud_studio_state(dir());
  write_file(s->assets_dir / "a.png", "x");
  write_file(tmp / "outside.png", "x");
  for (auto [id, mode] : {std::pair{"1", "images"}, {"2", "video"}, {"3", "images"}}) {
    CloudJob j;
    j.id = id, j.mode = mode;
    s->jobs->value.push_back(j);
  }
  // One output inside the assets folder, one outside it, and one whose file does not exist.
  // Deleting the job must remove only the first and still succeed.
  s->jobs->value[0].outputs = {{"o1", "a.png", (s->assets_dir / "a.png").string(), "", "image", 1, {}, {}},
                               {"o2", "b.png", (tmp / "outside.png").string(), "", "image", 1, {}, {}},
                               {"o3", "c.png", (s->assets_dir / "gone.png").string(), "", "image", 1, {}, {}}};
  auto ids = [&](std::optional<std::string_view> mode) {
    std::string out;
    for (const auto& j : list_cloud_jobs(*s, mode)) out += j.id;
    return out;
  };
  EXPECT_EQ(ids(std::nullopt), "123");
  EXPECT_EQ(ids(""), "123");
  EXPECT_EQ(ids("images"), "13");
  EXPECT_EQ(ids("Images"), "");

  ASSERT_TRUE(delete_cloud_job(*s, "nope").ok());
  // The jobs were added in memory only, so the presence of jobs.json here would mean that the call
  // had saved.
  EXPECT_FALSE(sfs::exists(dir() / "jobs.json")) << "an unknown id saves nothing";
  ASSERT_TRUE(delete_cloud_job(*s, "1").ok());
  EXPECT_EQ(ids(std::nullopt), "23");
  EXPECT_FALSE(sfs::exists(s->assets_dir / "a.png"));
  EXPECT_TRUE(sfs::exists(tmp / "outside.png")) << "a stored path outside the assets folder is left alone";
  // Jobs 2 and 3 had never been saved; they are on disk because the delete rewrites the whole list
  // from memory.
  EXPECT_EQ(load_cloud_studio_state(dir())->jobs->value.size(), 2u);
}

// On a full disk neither a cancel nor a delete answers success: the list
// keeps what the disk holds, and a deleted job keeps its files.
TEST_F(CloudStateTest, CancelAndDeleteOnAFullDiskAreErrors) {
  testkit::SmallDisk disk;
  if (!disk.mounted) GTEST_SKIP() << disk.why;
  testkit::run_also_unprivileged([&] {
    testkit::TempDir scratch;  // the key stays off the full disk
    platform::set_default_secret_protector(std::make_shared<platform::LocalKeyProtector>(scratch / "k"));
    // The user id in the folder and filler names keeps runs under different users apart on the
    // shared small disk.
    const sfs::path d = disk.point / ("data-" + std::to_string(::getuid()));
    auto s = load_cloud_studio_state(d);
    write_file(s->assets_dir / "r.png", "result");
    CloudJob j;
    j.id = "j1", j.mode = "images", j.status = "queued";
    j.outputs = {{"o", "r.png", (s->assets_dir / "r.png").string(), "", "image", 6, {}, {}}};
    s->jobs->value = {j};
    // Saved while there is still room, so the failed calls below have a stored list that must
    // survive unchanged.
    ASSERT_TRUE(save_cloud_jobs(d, s->jobs->value).ok());
    const std::string stored = read_file(d / "jobs.json");
    testkit::fill_disk(disk.point / ("filler-" + std::to_string(::getuid())));

    // Counts events, to show that a cancel that could not be saved is not announced.
    int announced = 0;
    EventSink events = [&](const std::string&, const json::Value&) { ++announced; };
    auto canceled = cloud_studio_cancel(*s, scratch / "agent", events, "j1");
    ASSERT_FALSE(canceled.ok());
    EXPECT_NE(canceled.error().text().find("磁盘空间已满"), std::string::npos) << canceled.error().text();
    EXPECT_EQ(s->jobs->value.at(0).status, "queued") << "memory claims nothing the disk lacks";
    EXPECT_EQ(announced, 0);

    Status deleted = delete_cloud_job(*s, "j1");
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(s->jobs->value.size(), 1u);
    EXPECT_TRUE(sfs::exists(s->assets_dir / "r.png"));
    EXPECT_EQ(read_file(d / "jobs.json"), stored);

    sfs::remove(disk.point / ("filler-" + std::to_string(::getuid())));
    // The same state is used again once there is room: the failed attempts must have left the job,
    // its status and its file fit for a normal cancel and delete.
    ASSERT_TRUE(cloud_studio_cancel(*s, scratch / "agent", events, "j1").ok());
    EXPECT_EQ(load_cloud_studio_state(d)->jobs->value.at(0).status, "canceled");
    ASSERT_TRUE(delete_cloud_job(*s, "j1").ok());
    EXPECT_FALSE(sfs::exists(s->assets_dir / "r.png"));
    EXPECT_TRUE(load_cloud_studio_state(d)->jobs->value.empty());
    platform::set_default_secret_protector(nullptr);
  });
}

}  // namespace
}  // namespace tessarix::cloud_studio
