#include "src/cloud_studio/state.h"

#include <gtest/gtest.h>

#include "platform/secret/secret.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::cloud_studio {
namespace {
namespace sfs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

// Secrets are protected under a key file of the test's own.
class CloudStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_default_secret_protector(std::make_shared<platform::LocalKeyProtector>(tmp / "keys" / "k"));
  }
  void TearDown() override { platform::set_default_secret_protector(nullptr); }
  sfs::path dir() const { return tmp / "data" / "cloud-studio"; }
  testkit::TempDir tmp;
};

const char* kJob = R"({"id":"j1","task_id":"t1","mode":"images","model_title":"M","model_code":"m",
  "channel_code":"c","prompt":"猫","status":"running","message":"","progress":0.5,"points_cost":null,
  "remote_urls":["https://r/1.png"],"outputs":[{"id":"a","name":"1.png","path":"/x/1.png",
  "remote_url":"https://r/1.png","kind":"image","bytes":3,"width":null}],"created":10,"finished_at":null})";

TEST_F(CloudStateTest, FirstStartMakesTheFoldersAndWritesNothing) {
  auto s = load_cloud_studio_state(dir());
  EXPECT_TRUE(sfs::is_directory(dir() / "assets"));
  EXPECT_EQ(s->assets_dir, dir() / "assets");
  EXPECT_TRUE(s->auth->value.api_origin.empty() && s->auth->value.api_key.empty());
  EXPECT_EQ(s->auth->value.updated_at, 0u);
  EXPECT_TRUE(s->jobs->value.empty());
  EXPECT_EQ(std::distance(sfs::directory_iterator(dir()), sfs::directory_iterator()), 1);
}

TEST_F(CloudStateTest, AuthFileIsWholeOrNothing) {
  const std::string full =
      R"({"api_origin":"https://o","api_key":"plain-key","user_token":"","user":{"account":"a","nickname":"n"},)"
      R"("available_points":12.5,"updated_at":7)";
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
    write_file(dir() / "auth.json", c.text);
    auto s = load_cloud_studio_state(dir());
    EXPECT_EQ(s->auth->value.api_origin, c.read ? "https://o" : "") << c.text;
    EXPECT_EQ(s->auth->value.api_key, c.read ? "plain-key" : "") << c.text;
    EXPECT_EQ(read_file(dir() / "auth.json"), c.text) << "loading never rewrites";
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
  EXPECT_EQ(stored.rfind("{\n  \"api_origin\": \"https://o\",\n  \"api_key\": \"", 0), 0u) << stored;
  EXPECT_NE(stored.find("\"user\": {\n    \"account\": \"acc\",\n    \"nickname\": \"昵称\"\n  },"), std::string::npos);
  EXPECT_EQ(stored.back(), '}');

  auto s = load_cloud_studio_state(dir());
  EXPECT_EQ(s->auth->value.api_key, "sk-live-0123456789");
  EXPECT_EQ(s->auth->value.user_token, "tok-abcdef");
  EXPECT_EQ(s->auth->value.user, (CloudUserInfo{"acc", "昵称"}));
  EXPECT_EQ(s->auth->value.updated_at, 99u);

  // Under another user's key the blob does not open: it is kept as it stands.
  platform::set_default_secret_protector(std::make_shared<platform::LocalKeyProtector>(tmp / "other" / "k"));
  auto foreign = load_cloud_studio_state(dir());
  EXPECT_NE(foreign->auth->value.api_key, "sk-live-0123456789");
  EXPECT_FALSE(foreign->auth->value.api_key.empty());
}

// A damaged record loses only itself: the other paid tasks stay listed.
TEST_F(CloudStateTest, JobsFileKeepsEveryGoodRecord) {
  struct Case {
    std::string text;
    std::size_t jobs;
  } cases[] = {
      {"[]", 0},
      {std::string("[") + kJob + "]", 1},
      {std::string("[") + R"({"id":"j0"},)" + kJob + "," + R"({"id":"j2"},7,null)" + "]", 1},
      {std::string("[") + kJob + "," + kJob + "]", 2},
      {"{}", 0},
      {"not json", 0},
  };
  for (const auto& c : cases) {
    write_file(dir() / "jobs.json", c.text);
    EXPECT_EQ(load_cloud_studio_state(dir())->jobs->value.size(), c.jobs) << c.text;
  }
}

TEST_F(CloudStateTest, JobsRoundTripWithAbsentFieldsAsNull) {
  write_file(dir() / "jobs.json", std::string("[") + kJob + "]");
  auto s = load_cloud_studio_state(dir());
  ASSERT_EQ(s->jobs->value.size(), 1u);
  const CloudJob& j = s->jobs->value[0];
  EXPECT_FALSE(j.points_cost || j.finished_at || j.outputs.at(0).width || j.outputs.at(0).height);
  ASSERT_TRUE(save_cloud_jobs(dir(), s->jobs->value).ok());
  std::string stored = read_file(dir() / "jobs.json");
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

  delete_cloud_job(*s, "nope");
  EXPECT_FALSE(sfs::exists(dir() / "jobs.json")) << "an unknown id saves nothing";
  delete_cloud_job(*s, "1");
  EXPECT_EQ(ids(std::nullopt), "23");
  EXPECT_FALSE(sfs::exists(s->assets_dir / "a.png"));
  EXPECT_TRUE(sfs::exists(tmp / "outside.png")) << "a stored path outside the assets folder is left alone";
  EXPECT_EQ(load_cloud_studio_state(dir())->jobs->value.size(), 2u);
}

}  // namespace
}  // namespace tessarix::cloud_studio
