// The cloud studio through the real commands, against the fake cloud:
// login and key provisioning, a paid task with an owner-picked reference
// followed to its result in the assets folder, cancellation, refused
// results, and a desktop process killed while it polls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/image/test_images.h"
#include "platform/desktop/picked_files.h"
#include "platform/desktop/external.h"
#include "src/cloud_studio/assets.h"
#include "src/cloud_studio/followup.h"
#include "src/cloud_studio/job_commands.h"
#include "src/cloud_studio/job_list.h"
#include "src/cloud_studio/submit.h"
#include "tests/cloud/cloud_desktop.h"
#include "tests/desktop_doubles/reply_text.h"
#include "tests/fakes/fake_cloud.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/processes.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop::cloud_testing {
namespace {
using namespace std::chrono_literals;
using desktop::testing::reply_of;
using testkit::read_file;
using testkit::write_file;

// Sends the cloud studio's commands through the desktop's router and checks three things: the
// answers, the requests the fake cloud received, and the files left in the data folder. Commands
// answer at once, but jobs move on in background follow-ups, so tests wait with eventually before
// they look at a job's end state. A second desktop, a child process or a plain load on the same
// folder plays the next start of the program. The secret protector is shared by the whole process
// and bound to the data folder's key, so it must be set before secrets are saved or read, and is
// reset after each test.
const std::string kPassword = "pw-Secret-77";
const std::string kToken = "tok-ABCDEF-123456";
const std::string kKey = "sk-live-0123456789abcdef";

// Asks again every 10 ms until the limit. The condition runs on the test's own thread, so it may
// call commands and take locks.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and even a limit of zero asks once.
  return f();
}

// Every file below `dir`, read whole.
std::vector<std::pair<fs::path, std::string>> stored_files(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  // The error code overloads keep a missing folder from throwing: the walk does not begin and the
  // list stays empty.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.emplace_back(it->path(), read_file(it->path()));
  return out;
}

// Searches the raw bytes of each file, so a secret is found in any format that keeps its text. An
// empty folder passes too, which is why the login test also reads the secrets back.
void expect_no_secret_in_clear(const fs::path& dir) {
  for (const auto& [path, bytes] : stored_files(dir))
    for (const std::string& secret : {kPassword, kToken, kKey})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << path << " holds a secret in clear";
}

// `data` is built from `tmp` and must stay declared after it.
class CloudRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.add_account("owner", kPassword, kToken, "小明");
    // Listed before our own key on purpose: provisioning has to choose by name, not take the first
    // one.
    cloud.add_key(kToken, 11, "other", "sk-other-000000000");
    cloud.add_key(kToken, 12, "Tessarin云端创作", kKey);
    cloud.accept_key(kKey, 88.5);
    cloud.add_file("/files/r1.png", image::testing::png_image(3, 2), "image/png");
    // Tasks that succeed hand out this link, so each finished job ends with the same 3 by 2
    // picture.
    cloud.set_task_results({cloud.base_url() + "/files/r1.png"});
  }
  // The protector uses a key inside this test's temporary folder; left in place, it would reach
  // into the next test.
  void TearDown() override { platform::set_default_secret_protector(nullptr); }
  // The trailing slash and the spaces around the account are there to be removed; the login test
  // checks both the stored address and the body sent.
  json::Value login(CloudDesktop& d) {
    return reply_of(d.call("cloud_studio_login",
                        {{"apiOrigin", cloud.base_url() + "/"}, {"account", " owner "}, {"password", kPassword}}));
  }
  // Goes through the real command each time, so a test sees what the window would see. An unknown
  // id gives null.
  json::Value job_of(CloudDesktop& d, const std::string& id) {
    for (const auto& j : reply_of(d.call("cloud_studio_jobs")))
      if (j["id"] == id) return j;
    return json::Value();
  }
  // The cloud studio's files as a start finds them: the key for the fake
  // cloud and these jobs.
  void stored_before_start(const std::vector<CloudJob>& jobs) {
    // Must come first: the key saved below is protected with the default protector, and the
    // desktop started later opens it with the key of this same folder.
    use_key_of(data);
    auto s = load_cloud_studio_state(data / "cloud-studio");
    s->auth->value.api_origin = cloud.base_url();
    s->auth->value.api_key = kKey;
    // A failed assertion only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(save_cloud_auth(s->dir, s->auth->value).ok());
    ASSERT_TRUE(save_cloud_jobs(s->dir, jobs).ok());
  }
  testkit::TempDir tmp;
  fs::path data = tmp / "data";
  fakes::FakeCloud cloud;
};

TEST_F(CloudRoad, LoginSignsInThenProvisionsAndChecksTheKey) {
  CloudDesktop d(data);
  json::Value view = login(d);
  EXPECT_EQ(view["authorized"], true);
  EXPECT_EQ(view["api_origin"], cloud.base_url());
  EXPECT_EQ(view["available_points"], 88.5);
  // The mask keeps the first six and the last four characters: "sk-liv" and "cdef".
  EXPECT_EQ(view["masked_key"], "sk-liv...cdef");
  EXPECT_EQ(view["user"], (json::Value{{"account", "owner"}, {"nickname", "小明"}}));
  EXPECT_EQ(view["message"], "登录成功，已自动接入开发者 API");

  auto seen = cloud.server().requests();
  std::vector<std::string> paths;
  for (const auto& r : seen) paths.push_back(r.path);
  // The order is fixed by what each call needs: login gives the token, the token opens the key
  // list, the list gives the id for the secret, and the secret is tried on the balance.
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/login/account", "/api/user_center/apiKeyList",
                                             "/api/user_center/apiKeySecret", "/api/v1/user/balance"}));
  EXPECT_EQ(json::Value::parse(seen[0].body), (json::Value{{"account", "owner"}, {"password", kPassword}, {"scene", "terminal"}}));
  // Account calls carry the token in a header of its own; the API call further down carries the
  // key as a bearer credential.
  EXPECT_EQ(seen[1].header("token"), kToken);
  EXPECT_EQ(seen[2].query_param("id"), "12") << "our own key by name, though another comes first";
  EXPECT_EQ(seen[3].header("Authorization"), "Bearer " + kKey);
  for (const auto& r : seen) EXPECT_EQ(r.header("User-Agent"), "Tessarin/0.1.49");

  // Neither key, token nor password is stored in clear; the next start reads them back.
  expect_no_secret_in_clear(data);
  EXPECT_EQ(reply_of(d.call("get_cloud_connection")), (json::Value{{"baseUrl", cloud.base_url()}, {"hasKey", true}}));
  // Loads a separate copy from disk, so this checks what was written and not what the running
  // desktop holds in memory.
  auto again = load_cloud_studio_state(data / "cloud-studio");
  EXPECT_EQ(again->auth->value.api_key, kKey);
  EXPECT_EQ(again->auth->value.user_token, kToken);

  // The key list shows only usable keys, masked as the service lists them.
  json::Value keys = reply_of(d.call("cloud_studio_list_user_keys"));
  EXPECT_EQ(keys["has_login_token"], true);
  ASSERT_EQ(keys["items"].size(), 2u);
  EXPECT_EQ(keys["items"][1], (json::Value{{"id", 12}, {"masked_key", "sk-****"}, {"name", "Tessarin云端创作"}}));
}

// No usable key with a readable secret: one is created under our name.
TEST_F(CloudRoad, ProvisioningCreatesAKeyWhenNoneCanBeUsed) {
  fakes::FakeCloud other;
  other.add_account("owner", kPassword, "tok-2");
  // Three keys, each unusable in its own way: one expired, one disabled, one without a readable
  // secret.
  other.add_key("tok-2", 1, "expired", "sk-expired-0000001", 1, 1);
  other.add_key("tok-2", 2, "disabled", "sk-disabled-000001", 0);
  other.add_key("tok-2", 3, "Tessarin云端创作", "");  // listed, but its secret cannot be read
  other.set_created_key("sk-created-0000000042");
  CloudDesktop d(data);
  json::Value view = reply_of(d.call("cloud_studio_login",
                           {{"apiOrigin", other.base_url()}, {"account", "owner"}, {"password", kPassword}}));
  EXPECT_EQ(view["masked_key"], "sk-cre...0042");
  EXPECT_EQ(other.created_keys(), 1u);
  auto created = other.requests_to("/api/user_center/apiKeyCreate");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(json::Value::parse(created[0].body), (json::Value{{"name", "Tessarin云端创作"}}));
  // The first secret asked for is that of key 3: the expired and the disabled key were passed over
  // without a request.
  EXPECT_EQ(other.requests_to("/api/user_center/apiKeySecret").at(0).query_param("id"), "3");
  json::Value keys = reply_of(d.call("cloud_studio_list_user_keys"));
  std::vector<std::uint64_t> ids;
  for (const auto& k : keys["items"]) ids.push_back(k["id"]);
  // Key 3 is still offered, because its secret turns out to be unreadable only when it is
  // selected, as the last check shows. 1001 is the id of the key just created.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 1001})) << "expired and disabled keys are not offered";
  EXPECT_EQ(reply_of(d.call("cloud_studio_select_user_key", {{"keyId", 1001}}))["authorized"], true);
  EXPECT_EQ(d.call("cloud_studio_select_user_key", {{"keyId", 3}}), "密钥不可读");
}

TEST_F(CloudRoad, LoginRefusalsSendNothingOrTellWhy) {
  CloudDesktop d(data);
  // `requests` counts what reached the fake cloud. Only the wrong password gets that far; empty
  // fields and the plain-http address are turned away before.
  struct Case {
    json::Value args;
    std::string want;
    std::size_t requests;
  } cases[] = {
      {{{"account", "  "}, {"password", "x"}}, "请输入平台账号和密码", 0},
      {{{"account", "owner"}, {"password", ""}}, "请输入平台账号和密码", 0},
      // A password never goes to a plain-http address of another host.
      {{{"apiOrigin", "http://cloud.example"}, {"account", "owner"}, {"password", kPassword}},
       "请输入有效的 HTTPS 平台 API 地址。", 0},
      {{{"apiOrigin", cloud.base_url()}, {"account", "owner"}, {"password", "wrong"}}, "账号或密码错误", 1},
      // Nothing answers: the owner reads what happened before the client's words.
      {{{"apiOrigin", "http://127.0.0.1:" + std::to_string(testkit::closed_port())}, {"account", "owner"}, {"password", "x"}},
       "平台登录请求失败：无法连接服务器，请检查网络连接和服务地址：could not connect", 0},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the count belongs to that login alone.
    cloud.server().clear_requests();
    EXPECT_EQ(d.call("cloud_studio_login", c.args), c.want) << c.args.dump();
    EXPECT_EQ(cloud.server().request_count(), c.requests) << c.args.dump();
  }
  EXPECT_EQ(reply_of(d.call("cloud_studio_status"))["authorized"], false);
}

TEST_F(CloudRoad, PastedKeyIsTakenOnlyWhenTheCloudAcceptsIt) {
  CloudDesktop d(data);
  // A refused key is not a command error: the command succeeds and its view says why the key was
  // not taken.
  json::Value refused = reply_of(d.call("cloud_studio_save_key", {{"apiOrigin", cloud.base_url()}, {"apiKey", "sk-unknown-1234"}}));
  EXPECT_EQ(refused["authorized"], false);
  EXPECT_EQ(refused["message"], "开发者 Key 校验失败：无效的 API Key");
  EXPECT_EQ(reply_of(d.call("cloud_studio_status"))["authorized"], false);
  // Null means no connection was saved, so a refused key leaves nothing for the next start.
  EXPECT_EQ(reply_of(d.call("get_cloud_connection")), json::Value());

  // Spaces picked up while pasting are trimmed before the key is tried.
  json::Value taken = reply_of(d.call("cloud_studio_save_key", {{"apiOrigin", cloud.base_url()}, {"apiKey", " " + kKey + " "}}));
  EXPECT_EQ(taken["authorized"], true);
  EXPECT_EQ(taken["available_points"], 88.5);
  EXPECT_EQ(taken["user"]["account"], "API Key");
  EXPECT_EQ(reply_of(d.call("cloud_studio_balance")), 88.5);
  expect_no_secret_in_clear(data);

  // After a logout the saved key authorises again on its own.
  d.call("cloud_studio_logout");
  // Logout clears the sign-in but not the saved connection, so with no address given this finds
  // both address and key there. The account label differs from the one shown after pasting.
  json::Value back = reply_of(d.call("cloud_studio_auto_auth", {{"apiOrigin", nullptr}}));
  EXPECT_EQ(back["authorized"], true);
  EXPECT_EQ(back["user"]["account"], "开发者 Key");
}

// Walks down the order of credentials, removing one source at a time: the saved connection, then
// the account token, then nothing.
TEST_F(CloudRoad, CredentialsComeFromTheSavedConnectionThenTheAccount) {
  CloudDesktop d(data);
  login(d);
  // The saved connection wins: calls go to its address whatever the record says.
  fakes::FakeCloud saved;
  // The balances differ, 7 here and 88.5 at the first cloud, so the number in the answer tells
  // which one was asked.
  saved.accept_key("sk-saved-000000000001", 7);
  ASSERT_EQ(reply_of(d.call("save_cloud_connection", {{"baseUrl", saved.base_url()},
                                                   {"developerKey", "sk-saved-000000000001"}}))["hasKey"], true);
  {
    // Other threads of the desktop read this record, so a test that changes it directly takes its
    // lock.
    std::lock_guard l(d.cloud->auth->mu);
    d.cloud->auth->value.api_origin = cloud.base_url();
  }
  EXPECT_EQ(reply_of(d.call("cloud_studio_balance")), 7.0);
  EXPECT_EQ(saved.requests_to("/api/v1/user/balance").size(), 1u);

  // Without it, the account token provisions a key again.
  d.call("clear_cloud_connection");
  cloud.server().clear_requests();
  // The forced refresh makes the desktop go back to the account's key list, which the request
  // count below confirms.
  json::Value view = reply_of(d.call("cloud_studio_auto_auth", {{"apiOrigin", cloud.base_url()}, {"forceRefresh", true}}));
  EXPECT_EQ(view["authorized"], true);
  EXPECT_EQ(view["message"], "已自动获取开发者 API 凭证");
  EXPECT_EQ(cloud.requests_to("/api/user_center/apiKeyList").size(), 1u);
  EXPECT_EQ(reply_of(d.call("cloud_studio_balance")), 88.5);

  // Signed out with nothing saved: no key is asked for anywhere.
  d.call("cloud_studio_logout");
  cloud.server().clear_requests();
  // The command gives up before sending anything, as the empty balance log shows.
  EXPECT_EQ(d.call("cloud_studio_balance"), "请登录平台账号（自动获取密钥）或填入开发者 API Key");
  EXPECT_EQ(cloud.requests_to("/api/v1/user/balance").size(), 0u);
}

TEST_F(CloudRoad, ModelsOfOneKindComeBackAsSent) {
  CloudDesktop d(data);
  login(d);
  // "z" stands before "a" so that sorting the members anywhere on the way would show. The request
  // below also turns " Images " into the type "image".
  cloud.set_models("image", json::OrderedValue::parse(R"([{"code":"m1","title":"M one","extra":{"z":1,"a":2}}])"));
  // Members keep the order the cloud wrote them in.
  EXPECT_EQ(d.call("cloud_studio_models", {{"modelType", " Images "}}), R"(ok: {"available_points":88.5,"count":1,"items":[{"code":"m1","title":"M one","extra":{"z":1,"a":2}}],"type":"image"})");
  reply_of(d.call("cloud_studio_models", {{"modelType", "a b/é"}}));
  // Each byte outside the plain set is escaped: the space becomes %20, the slash %2F, and the two
  // UTF-8 bytes of é become %C3%A9.
  EXPECT_EQ(cloud.requests_to("/api/v1/models").back().query, "type=a%20b%2F%C3%A9&detail=1");
}

TEST_F(CloudRoad, PickedReferenceIsUploadedAndTheResultLandsInTheAssets) {
  CloudDesktop d(data);
  login(d);
  write_file(tmp / "in" / "cat.png", "PNG-BYTES");
  write_file(tmp / "in" / "notes.txt", "private");
  // Marks this file as picked by the owner. Only remembered paths may be uploaded, and notes.txt
  // is left out deliberately.
  d.app.states().get<pd::PickedFiles>()->remember(tmp / "in" / "cat.png");
  // One value for each rule: a picked path with stray spaces, a path nobody picked, a "model" that
  // must lose to modelCode, and an ordinary parameter.
  json::Value params = {{"ref_images", {" " + (tmp / "in" / "cat.png").string() + " "}},
                        {"caption", (tmp / "in" / "notes.txt").string()},
                        {"model", "ignored"},
                        {"size", "1024x1024"}};
  json::Value job = reply_of(d.call("cloud_studio_submit", {{"mode", "images"}, {"modelTitle", "M"}, {"modelCode", "m1"},
                                                  {"channelCode", " ch "}, {"params", params}, {"prompt", "a cat"}}));
  // The id is the six characters of "cloud-" followed by 32 more.
  ASSERT_EQ(job["id"].get<std::string>().size(), 6u + 32u);
  EXPECT_EQ(job["task_id"], "t-1");
  // The job keeps the channel as it was given; the body sent to the cloud has it trimmed to "ch".
  EXPECT_EQ(job["channel_code"], " ch ");

  // One upload, of the picked file only; the task body holds its link.
  auto uploads = cloud.requests_to("/api/v1/upload");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(cloud.submitted().size(), 1u);
  json::Value body = cloud.submitted()[0];
  // The local path was replaced by the link the upload returned, so no path of this file reaches
  // the task.
  std::string link = body["ref_images"][0];
  EXPECT_EQ(cloud.uploaded(link), "PNG-BYTES");
  EXPECT_EQ(link.find(' '), std::string::npos) << "the link is trimmed";
  EXPECT_EQ(body["caption"], (tmp / "in" / "notes.txt").string()) << "a text naming an unpicked file stays text";
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["channel"], "ch");

  std::string id = job["id"];
  ASSERT_TRUE(eventually([&] { return job_of(d, id)["status"] == "done"; })) << job_of(d, id).dump();
  json::Value done = job_of(d, id);
  EXPECT_EQ(done["message"], "已完成并自动下载 1 个成品到本地");
  EXPECT_EQ(done["points_cost"], 5.0);
  ASSERT_EQ(done["outputs"].size(), 1u);
  json::Value asset = done["outputs"][0];
  // The suffix is the place of the link in the task's results, counted from one.
  fs::path file = d.cloud->assets_dir / (id + "_01.png");
  EXPECT_EQ(asset["path"], file.string());
  EXPECT_EQ(asset["name"], id + "_01.png");
  EXPECT_EQ(asset["kind"], "image");
  // Width and height are those of the served picture.
  EXPECT_EQ(asset["width"], 3);
  EXPECT_EQ(asset["height"], 2);
  EXPECT_EQ(read_file(file), image::testing::png_image(3, 2));
  // No .part file may remain beside the finished one.
  EXPECT_FALSE(fs::exists(d.cloud->assets_dir / (id + "_01.part")));

  // Follow-up threads add events under this lock. It is declared after the desktop, so it is
  // released before the desktop is torn down.
  std::lock_guard l(d.app.mu);
  std::size_t updates = 0;
  for (const auto& [name, payload] : d.app.events)
    if (name == "cloud-studio-updated" && payload == json::Value{{"job_id", id}}) ++updates;
  EXPECT_GE(updates, 4u) << "submitted, queued, running, downloading, done";
}

TEST_F(CloudRoad, SubmitRepliesWithoutATaskId) {
  CloudDesktop d(data);
  login(d);
  // Deliberately odd input: a capitalised mode and params that are not an object. The job falls
  // back to "images", and the body holds the model alone, since empty channel and prompt are left
  // out too.
  auto submit = [&] {
    return reply_of(d.call("cloud_studio_submit", {{"mode", "Video"}, {"modelTitle", "M"}, {"modelCode", "m1"},
                                                {"channelCode", ""}, {"params", {"x"}}, {"prompt", ""}}));
  };
  // Results at once: downloaded without a poll.
  cloud.set_submit_payload(json::OrderedValue{{"task_id", 7}, {"usage", {{"points_cost", "2"}}}, {"points_cost", 3},
                                              {"outputs", {cloud.base_url() + "/files/r1.png"}}});
  json::Value direct = submit();
  // The number 7 is not taken as a task id, so the job has nothing to poll and lives from its
  // outputs.
  EXPECT_EQ(direct["task_id"], "");
  EXPECT_EQ(direct["mode"], "images");
  // The cost at the top level, 3, wins over the "2" inside usage.
  EXPECT_EQ(direct["points_cost"], 3.0);
  std::string id = direct["id"];
  ASSERT_TRUE(eventually([&] { return job_of(d, id)["status"] == "done"; })) << job_of(d, id).dump();
  EXPECT_EQ(json::Value::parse(cloud.submitted().back().dump()), (json::Value{{"model", "m1"}}));
  // Nothing to follow: the job ends failed and the command still succeeds.
  cloud.set_submit_payload(json::OrderedValue{{"status", "ok"}});
  // The submit itself succeeded, so the command returns the job, already failed, instead of an
  // error.
  json::Value nothing = submit();
  EXPECT_EQ(nothing["status"], "failed");
  EXPECT_EQ(nothing["message"], "云端接口未返回 task_id 或媒体结果");
  // A refusal creates no job.
  cloud.set_submit_payload(std::nullopt);
  std::size_t before = reply_of(d.call("cloud_studio_jobs")).size();
  cloud.accept_key(kKey, 1);
  {
    std::lock_guard l(d.cloud->auth->mu);
    // Swaps in a key the cloud does not know, in memory only.
    d.cloud->auth->value.api_key = "sk-not-known-anymore";
  }
  // The saved connection would win over the record; with its key file gone, the submit has to use
  // the unknown key.
  fs::remove(data / "agent-state" / "desktop-cloud.key");
  EXPECT_EQ(d.call("cloud_studio_submit", {{"mode", "images"}, {"modelTitle", "M"}, {"modelCode", "m1"},
                                           {"channelCode", ""}, {"params", json::Value::object()}, {"prompt", ""}}),
            "无效的 API Key");
  EXPECT_EQ(reply_of(d.call("cloud_studio_jobs")).size(), before);
}

// Four ways to end a job: a cancel the cloud refuses, a status changed behind the follow-up's
// back, a failure told by the cloud, and a cancel without credentials.
TEST_F(CloudRoad, EndStatesAreFinal) {
  CloudDesktop d(data);
  login(d);
  // This script never reaches an end state, so only the test's own actions can end these jobs.
  cloud.set_task_script({"processing"});
  auto submit = [&] {
    return reply_of(d.call("cloud_studio_submit", {{"mode", "video"}, {"modelTitle", "V"}, {"modelCode", "v1"},
                                                {"channelCode", ""}, {"params", json::Value::object()}, {"prompt", ""}}))["id"]
        .get<std::string>();
  };
  // The owner's cancel ends the job here whatever the cloud answers, and
  // its follow-up stops polling.
  std::string refused = submit();
  std::string refused_task = job_of(d, refused)["task_id"];
  // The follow-up must be polling before the cancel, or the silence checked below would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return cloud.polls(refused_task) >= 1; }));
  cloud.set_cancel_refused(true);
  json::Value canceled = reply_of(d.call("cloud_studio_cancel", {{"jobId", refused}}));
  EXPECT_EQ(canceled["status"], "canceled");
  EXPECT_EQ(canceled["message"], "已取消云端任务");
  // The cloud was asked to cancel, and its refusal did not keep the job alive here.
  EXPECT_EQ(cloud.requests_to("/api/v1/tasks/" + refused_task + "/cancel").size(), 1u);
  // Lets a poll already under way come back. After that the count must stand still for 200 ms,
  // several times the 30 ms between polls.
  std::this_thread::sleep_for(100ms);
  std::size_t polled = cloud.polls(refused_task);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cloud.polls(refused_task), polled) << "the follow-up ended";
  EXPECT_EQ(job_of(d, refused)["status"], "canceled");
  cloud.set_cancel_refused(false);
  EXPECT_EQ(d.call("cloud_studio_cancel", {{"jobId", "cloud-none"}}), "云端任务不存在");

  // An in-progress reply that lands after the job ended does not revive it.
  std::string late = submit();
  ASSERT_TRUE(eventually([&] { return cloud.polls("t-2") >= 1; }));
  {
    // Changes the list directly instead of using the cancel command, so the follow-up is not told
    // and has to notice the end itself when its next reply arrives.
    std::lock_guard l(d.cloud->jobs->mu);
    for (auto& j : d.cloud->jobs->value)
      if (j.id == late) j.status = "canceled";
  }
  std::size_t at = cloud.polls("t-2");
  std::this_thread::sleep_for(200ms);
  // One more poll is allowed, because it may have been under way when the status changed.
  EXPECT_LE(cloud.polls("t-2"), at + 1) << "the follow-up ends";
  EXPECT_EQ(job_of(d, late)["status"], "canceled");

  cloud.set_task_script({"queued", "failed"});
  std::string failed = submit();
  ASSERT_TRUE(eventually([&] { return job_of(d, failed)["status"] == "failed"; }));
  EXPECT_EQ(job_of(d, failed)["message"], "内容未通过审核");

  // Nor do credentials that are gone keep a job running.
  cloud.set_task_script({"processing"});
  std::string orphan = submit();
  // Both sources have to go: the saved connection's key here, and the key and token of the record
  // below.
  fs::remove(data / "agent-state" / "desktop-cloud.key");
  {
    std::lock_guard l(d.cloud->auth->mu);
    d.cloud->auth->value.api_key.clear();
    d.cloud->auth->value.user_token.clear();
  }
  // With no key the cloud cannot be asked, yet the owner's cancel still ends the job.
  EXPECT_EQ(reply_of(d.call("cloud_studio_cancel", {{"jobId", orphan}}))["status"], "canceled");
}

// Polls that answer late and result links that trickle, of other jobs:
// a job still runs its whole road in the time it takes alone.
TEST_F(CloudRoad, SlowWorkOfOtherJobsDelaysNoJob) {
  CloudDesktop d(data);
  login(d);
  auto submit = [&] {
    return reply_of(d.call("cloud_studio_submit", {{"mode", "images"}, {"modelTitle", "M"}, {"modelCode", "m1"},
                                                {"channelCode", ""}, {"params", json::Value::object()}, {"prompt", ""}}))["id"]
        .get<std::string>();
  };
  // Measures from the submit to the finished download. It uses EXPECT because an ASSERT cannot
  // leave a lambda that returns a value.
  auto whole_run = [&] {
    auto start = std::chrono::steady_clock::now();
    std::string id = submit();
    EXPECT_TRUE(eventually([&] { return job_of(d, id)["status"] == "done"; }, 30s)) << job_of(d, id).dump();
    return std::chrono::steady_clock::now() - start;
  };
  // Measured on the machine at hand, so the limits below follow its speed.
  auto alone = whole_run();
  // A job stuck behind a single slow poll would miss its limit: if a run alone takes 0.3 s, the
  // polls hang for 5.3 s and the limit is 2.3 s.
  const auto slow = alone + 5s;

  cloud.set_poll_delay(std::chrono::duration_cast<std::chrono::milliseconds>(slow));
  std::vector<std::string> hanging;
  for (int i = 0; i < 4; ++i) hanging.push_back(job_of(d, submit())["task_id"]);
  cloud.set_poll_delay(0ms);
  // The timed run starts only after each of the four tasks has been polled.
  for (const auto& task : hanging) ASSERT_TRUE(eventually([&] { return cloud.polls(task) >= 1; }));
  EXPECT_LT(whole_run(), alone + 2s) << "four polls that answer late";

  cloud.add_file("/files/trickle.png", std::string(32, 'x'), "image/png", 1s);
  // Results in the submit reply send these jobs straight to the download, so this half tests slow
  // downloads and not slow polls.
  cloud.set_submit_payload(json::OrderedValue{{"outputs", {cloud.base_url() + "/files/trickle.png"}}});
  submit();
  submit();
  // Restored before the timed job, which has to go the normal way through a task.
  cloud.set_submit_payload(std::nullopt);
  // Both slow downloads must have begun before the timing starts.
  ASSERT_TRUE(eventually([&] { return cloud.requests_to("/files/trickle.png").size() >= 2; }));
  EXPECT_LT(whole_run(), alone + 2s) << "two results that trickle";
}

TEST_F(CloudRoad, ResultsOnlyFromAllowedAddressesAndUnderTheCap) {
  CloudDesktop d(data);
  login(d);
  auto state = d.cloud;
  // Builds a follow-up of its own around a job placed in the list by hand, because the size cap
  // cannot be set through the commands.
  auto run = [&](std::vector<std::string> links, std::uint64_t cap) {
    CloudJob j;
    // Made from the link count and the cap, so runs can share an id: one link under 1048576 bytes
    // is cloud-11048576 for each of the first two cases. The upsert puts such a job back to
    // "downloading".
    j.id = "cloud-" + std::to_string(links.size()) + std::to_string(cap);
    j.status = "downloading";
    EXPECT_TRUE(cloud_studio::upsert_cloud_job(*state, j).ok());
    auto o = fast_followups(10ms);
    o.max_result_bytes = cap;
    cloud_studio::CloudFollowUps f(state, nullptr, o);
    f.download(cloud.base_url(), platform::SecretString(kKey), j.id, "images", std::move(links), std::nullopt);
    // Nothing followed any more means the download has ended either way, so the job read next is
    // final.
    EXPECT_TRUE(eventually([&] { return f.following() == 0; }));
    return *cloud_studio::find_cloud_job(*state, j.id);
  };
  std::string good = cloud.base_url() + "/files/r1.png";
  // Plain http to another host and a private address over https are named
  // (without the signature in the query); a result over the cap is not the link's fault.
  const std::string refused = "云端成品链接不是公网 HTTPS 地址，已拒绝下载：";
  // The third case mixes a missing file with a private address, and the refusal is what the owner
  // reads. The fourth has an allowed link but a cap of 10 bytes, less than the picture.
  struct Case {
    std::vector<std::string> links;
    std::uint64_t cap;
    std::string message;
  } cases[] = {
      {{"http://example.com/a.png"}, 1ull << 20, refused + "http://example.com/a.png"},
      {{"https://user:pw@10.1.2.3/a.png?sig=s3cret"}, 1ull << 20, refused + "https://10.1.2.3/a.png"},
      {{cloud.base_url() + "/files/missing.png", "https://192.168.1.2/b.png"}, 1ull << 20,
       refused + "https://192.168.1.2/b.png"},
      {{good}, 10ull, "云端成品下载失败，请检查网络连接"},
  };
  for (const auto& c : cases) {
    CloudJob after = run(c.links, c.cap);
    EXPECT_EQ(after.status, "failed") << c.links[0];
    EXPECT_EQ(after.message, c.message);
  }
  // Runs its body only if a file exists: neither refused links nor the result over the cap may
  // leave one, not even a partial one.
  for (const auto& [path, bytes] : stored_files(state->assets_dir)) ADD_FAILURE() << "left behind: " << path;

  // A 404 first: the one saved result keeps its index.
  CloudJob two = run({cloud.base_url() + "/files/missing.png", good}, 1 << 20);
  // One saved result is enough for "done"; the missing one does not fail the job.
  EXPECT_EQ(two.status, "done");
  ASSERT_EQ(two.outputs.size(), 1u);
  EXPECT_EQ(two.outputs[0].name, two.id + "_02.png");
}

TEST_F(CloudRoad, OpenAndDeleteStayInsideTheAssetsFolder) {
  // Stands in for the system's file manager and notes each request, so the list at the end also
  // shows that refused paths never reached it.
  struct Recorder : pd::FileShell {
    Status open(const fs::path& p) override { return opened.push_back("open " + p.string()), ok_status(); }
    Status reveal(const fs::path& p) override { return opened.push_back("reveal " + p.string()), ok_status(); }
    std::vector<std::string> opened;
  } shell;
  CloudDesktop d(data);
  // Blank and ampersand would be split or interpreted by a command line; the path has to arrive
  // unchanged.
  fs::path inside = d.cloud->assets_dir / "a & b.png";
  write_file(inside, "x");
  write_file(tmp / "outside.png", "x");
  EXPECT_TRUE(cloud_studio::cloud_studio_open_asset(*d.cloud, shell, inside.string(), false).ok());
  EXPECT_TRUE(cloud_studio::cloud_studio_open_asset(*d.cloud, shell, inside.string(), true).ok());
  // Showing a file that is gone opens the assets folder instead, while opening it is an error.
  EXPECT_TRUE(cloud_studio::cloud_studio_open_asset(*d.cloud, shell, (d.cloud->assets_dir / "gone.png").string(), true).ok());
  EXPECT_EQ(cloud_studio::cloud_studio_open_asset(*d.cloud, shell, (d.cloud->assets_dir / "gone.png").string(), false)
                .error().text(), "文件或目录不存在");
  // Three paths that must be refused: a file elsewhere, one that starts inside the folder but
  // climbs out with "..", and the folder itself.
  for (std::string p : {(tmp / "outside.png").string(), (d.cloud->assets_dir / ".." / "auth.json").string(),
                        d.cloud->assets_dir.string()})
    EXPECT_EQ(cloud_studio::cloud_studio_open_asset(*d.cloud, shell, p, false).error().text(),
              "只能打开云端创作下载的成品文件") << p;
  EXPECT_EQ(shell.opened, (std::vector<std::string>{"open " + inside.string(), "reveal " + inside.string(),
                                                    "open " + d.cloud->assets_dir.string()}));
}

TEST_F(CloudRoad, TwoHundredResumedJobsShareOneScheduler) {
  std::vector<CloudJob> jobs;
  for (int i = 0; i < 200; ++i) {
    CloudJob j;
    j.id = "cloud-" + std::to_string(i);
    j.task_id = "gone-" + std::to_string(i);  // the fake knows none: every poll is ignored
    j.status = "running";
    jobs.push_back(j);
  }
  // Written before the desktop exists, because unfinished jobs are taken up when it is
  // constructed.
  ASSERT_NO_FATAL_FAILURE(stored_before_start(jobs));
  CloudDesktop d(data, 50ms);
  EXPECT_EQ(d.followups()->following(), 200u);
  // 400 requests for 200 jobs is two rounds on average, so the jobs are polled repeatedly and not
  // just once at the start.
  ASSERT_TRUE(eventually([&] { return cloud.server().request_count() >= 400; }));
  auto started = std::chrono::steady_clock::now();
  json::Value listed = reply_of(d.call("cloud_studio_jobs"));
  // Listing must stay quick while the polling goes on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(listed.size(), 200u);
  // The number of threads does not grow with the number of jobs.
  EXPECT_EQ(d.followups()->threads(), 2u);
}

// Results the cloud gave with no task to poll, not yet saved when the
// program stopped: the next start fetches their links again.
TEST_F(CloudRoad, ResultsGivenWithoutATaskAreFetchedAgainAtTheNextStart) {
  CloudJob j;
  j.id = "cloud-direct";
  j.mode = "images";
  j.status = "downloading";
  // Links but no task id: the stored links are all the next start has to go by.
  j.remote_urls = {cloud.base_url() + "/files/r1.png"};
  ASSERT_NO_FATAL_FAILURE(stored_before_start({j}));
  CloudDesktop d(data);
  ASSERT_TRUE(eventually([&] { return job_of(d, "cloud-direct")["status"] == "done"; })) << job_of(d, "cloud-direct");
  EXPECT_EQ(read_file(d.cloud->assets_dir / "cloud-direct_01.png"), image::testing::png_image(3, 2));
}

// A desktop process killed while it polls: the next start polls the task
// again and the job completes.
TEST_F(CloudRoad, KilledWhilePollingThenResumedAtTheNextStart) {
  // Thirty answers with 30 ms between polls take about 0.9 s, so the job is still unfinished when
  // the child is killed after its third poll.
  cloud.set_task_script({"queued", "processing", "processing", "processing", "processing", "processing",
                         "processing", "processing", "processing", "processing", "processing", "processing",
                         "processing", "processing", "processing", "processing", "processing", "processing",
                         "processing", "processing", "processing", "processing", "processing", "processing",
                         "processing", "processing", "processing", "processing", "processing", "success"});
  // Runs cloud_child over pipes: one JSON command per line goes in and one answer line comes back,
  // so each call must read its answer before the next is sent.
  struct Child {
    explicit Child(const fs::path& data) {
      platform::ProcessOptions o;
      o.program = testkit::built_program("cloud_child");
      o.args = {data.string()};
      o.in = platform::Stdio::pipe();
      o.out = platform::Stdio::pipe();
      o.err = platform::Stdio::inherit();
      auto started = platform::spawn_process(o);
      EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().chain());
      if (started.ok()) process = std::move(*started);
      // Printed once the studio has started on the folder, so unfinished jobs have been taken up
      // by the time the constructor returns.
      EXPECT_EQ(line(), "ready");
    }
    // Reads byte by byte, so nothing after the newline is swallowed. A child that has died ends
    // the line early, with whatever had arrived.
    std::string line() {
      std::string out;
      char c;
      while (::read(process.stdout_fd(), &c, 1) == 1 && c != '\n') out.push_back(c);
      return out;
    }
    std::string call(const json::Value& command) {
      std::string text = command.dump() + "\n";
      EXPECT_EQ(::write(process.stdin_fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
      return line();
    }
    platform::ChildProcess process;
  };
  std::string id;
  {
    Child first(data);
    reply_of(first.call({{"command", "cloud_studio_login"},
                      {"args", {{"apiOrigin", cloud.base_url()}, {"account", "owner"}, {"password", kPassword}}}}));
    json::Value job = reply_of(first.call({{"command", "cloud_studio_submit"},
                                 {"args",
                                  {{"mode", "images"}, {"modelTitle", "M"}, {"modelCode", "m1"}, {"channelCode", ""},
                                   {"params", json::Value::object()}, {"prompt", "p"}}}}));
    id = job["id"];
    ASSERT_TRUE(eventually([&] { return cloud.polls("t-1") >= 3; }));
    // A kill, not an orderly stop: the next start can only rely on what was already on disk.
    EXPECT_TRUE(first.process.kill().ok());
    EXPECT_TRUE(first.process.wait_for(5s).ok());
  }
  auto stored = load_cloud_studio_state(data / "cloud-studio");
  ASSERT_EQ(stored->jobs->value.size(), 1u);
  // The job must have been stored as unfinished, or the second start would have nothing to resume.
  EXPECT_FALSE(cloud_studio::job_ended(stored->jobs->value[0].status)) << stored->jobs->value[0].status;
  // Taken while no child runs, so a higher count later can only come from the second one.
  std::size_t before = cloud.polls("t-1");

  Child second(data);
  // The second child gets no command at all. Progress is read from the stored job list, which
  // shows that the start alone resumes the job.
  ASSERT_TRUE(eventually([&] {
    auto s = load_cloud_studio_state(data / "cloud-studio");
    return !s->jobs->value.empty() && s->jobs->value[0].status == "done";
  }, 20s));
  EXPECT_GT(cloud.polls("t-1"), before);
  EXPECT_EQ(read_file(data / "cloud-studio" / "assets" / (id + "_01.png")), image::testing::png_image(3, 2));
  expect_no_secret_in_clear(data);
}

}  // namespace
}  // namespace tessarix::desktop::cloud_testing
