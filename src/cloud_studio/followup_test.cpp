// The pure parts of the cloud road: reply checks, link collection, file
// extensions, the job list, and the poll loop's limits on a fake cloud.
#include "src/cloud_studio/followup.h"
#include "src/cloud_studio/job_list.h"
#include "src/cloud_studio/result_links.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/cloud_studio/api.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::cloud_studio {
namespace {
using OV = json::OrderedValue;
using namespace std::chrono_literals;
using testkit::FakeHttpServer;
using testkit::Reply;

// Each case pins one rule of the reply check. A `code` of 1 yields `data`, or an empty object when
// `data` is absent. For a failure the text inside `error` beats `msg`. An empty `msg` still counts
// as given, so its error text is empty too. A null `error` is no failure, and a reply with neither
// `code` nor `error` is itself the payload. The number 1.0 and the string "1" pass as 1.
TEST(CloudReply, JudgedByItsBody) {
  struct Case {
    const char* reply;
    std::string want;  // the payload's JSON, or "error: <text>"
  } cases[] = {
      {R"({"code":1})", "{}"},
      {R"({"code":1,"data":null})", "null"},
      {R"({"code":1,"data":[1]})", "[1]"},
      {R"({"code":0,"msg":"m"})", "error: m"},
      {R"({"code":0,"msg":"m","error":{"message":"e"}})", "error: e"},
      {R"({"code":0,"message":"x"})", "error: x"},
      {R"({"code":0})", "error: 云端接口返回异常"},
      {R"({"code":0,"msg":""})", "error: "},
      {R"({"error":"bad"})", "error: bad"},
      {R"({"error":7})", "error: 云端请求失败"},
      {R"({"error":null,"data":{"a":1}})", R"({"a":1})"},
      {R"({"a":1})", R"({"a":1})"},
      {R"([1,2])", "[1,2]"},
      {R"({"code":"1","data":5})", "5"},
      {R"({"code":1.0,"data":5})", "5"},
  };
  // Payload and error are folded into one string, so a single comparison also catches a success
  // where a failure was due. Comparing the dumped JSON keeps a null payload apart from an empty
  // object.
  for (const auto& c : cases) {
    auto got = check_cloud_reply(OV::parse(c.reply));
    EXPECT_EQ(got.ok() ? got->dump() : "error: " + got.error().text(), c.want) << c.reply;
  }
}

// Both helpers guard text that goes outside: task ids are put into URL paths, so a slash must be
// escaped or it would split the path, and event names are checked before the sink sees them.
TEST(CloudReply, PercentEncodingAndEventNames) {
  EXPECT_EQ(percent_encode_component("a b/c~d.e_f-g"), "a%20b%2Fc~d.e_f-g");
  // Escaping works on UTF-8 bytes, not on characters: this one letter is the two bytes C3 and A9,
  // hence two escapes.
  EXPECT_EQ(percent_encode_component("é"), "%C3%A9");
  std::vector<std::string> sent;
  EventSink sink = [&](const std::string& e, const json::Value&) { sent.push_back(e); };
  EXPECT_TRUE(emit_json_event(sink, "cloud-studio-updated", nullptr).ok());
  // The space makes the name invalid. The list compared next holds just the first event, so a
  // refused name never reached the sink.
  EXPECT_FALSE(emit_json_event(sink, "bad name", nullptr).ok());
  EXPECT_EQ(sent, std::vector<std::string>{"cloud-studio-updated"});
}

// The cases cover, in turn: a `result` member hides the `data` beside it; links are trimmed and
// repeats dropped; known keys come before the rest, which follow alphabetically (`alpha` before
// `zeta`); excluded keys are skipped at the top and inside `x`; and the scheme must be lower-case
// http or https.
TEST(ResultLinks, SearchOrderAndSkippedKeys) {
  struct Case {
    const char* reply;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"result":{"url":"https://a/1"},"data":{"url":"https://a/2"}})", {"https://a/1"}},
      {R"({"video_url":" https://a/v ","outputs":["https://a/v","https://a/w"]})", {"https://a/v", "https://a/w"}},
      {R"({"zeta":"https://a/z","alpha":["https://a/a"],"url":"https://a/u"})",
       {"https://a/u", "https://a/a", "https://a/z"}},
      {R"({"avatar":"https://a/1","icon":"https://a/2","input":{"url":"https://a/3"},"webhook":"https://a/4",
          "callback_url":"https://a/5","request_params":["https://a/6"],"x":{"avatar":"https://a/7"}})", {}},
      {R"({"url":"HTTPS://a/1","urls":["ftp://a/2","data:x","http://a/3"]})", {"http://a/3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_result_urls(OV::parse(c.reply)), c.want) << c.reply;
}

// The sources are tried in order: a known Content-Type wins over the link, as in the first case,
// where mp4 beats .png. An unknown type falls through to the link, whose query is cut first, so
// `a.PNG?sig=1.mp4` gives png. An unlisted extension such as exe, or a name with nothing before
// its dot, leaves the choice to the mode.
TEST(ResultLinks, Extensions) {
  struct Case {
    std::optional<std::string> type;
    std::string link, mode, want;
  } cases[] = {
      {"Video/MP4; charset=x", "https://a/x.png", "images", "mp4"},
      {"image/jpg", "https://a/x", "images", "jpg"},
      {"application/octet-stream", "https://a/dir/a.PNG?sig=1.mp4", "images", "png"},
      {std::nullopt, "https://a/b.jpeg", "images", "jpeg"},
      {std::nullopt, "https://a/b.exe", "images", "png"},
      {std::nullopt, "https://a/b.exe", "video", "mp4"},
      {std::nullopt, "https://a/.png", "images", "png"},
      {std::nullopt, "https://a/..", "video", "mp4"},
  };
  // The optional string is turned into an optional view by hand. The view points into the case
  // itself, which outlives the call.
  for (const auto& c : cases) {
    std::optional<std::string_view> type;
    if (c.type) type = *c.type;
    EXPECT_EQ(result_extension(type, c.link, c.mode), c.want) << c.link;
  }
}

// Gives each test its own temporary folder, a state loaded from it, and a sink that notes the job
// id of each event. Follow-ups started through `follow` have ended or run into its deadline by the
// time it returns, so tests check the stored job right afterwards.
class JobListTest : public ::testing::Test {
 protected:
  // Follows job `id` (task `task`) on `cloud` until the follow-up ends.
  void follow(const FakeHttpServer& cloud, const EventSink& events, std::uint32_t max_polls, const std::string& id,
              const std::string& task) {
    // Waits of 2 ms stand in for the real ones, so the poll limit is reached in a moment. The
    // ten-second deadline below matters only when a follow-up hangs: the test then fails on its
    // checks instead of blocking for good.
    FollowUpOptions o;
    o.wait = [](std::uint32_t) { return 2ms; };
    o.max_polls = max_polls;
    CloudFollowUps f(state, events, o);
    f.poll(cloud.base_url(), platform::SecretString("k"), id, task);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (f.following() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  }
  // The job gets a task id of its own, but the polls ask for the `task` handed to `follow`; the
  // two may differ.
  CloudJob job(std::string id, std::string status = "queued") {
    CloudJob j;
    j.id = std::move(id);
    j.status = std::move(status);
    j.task_id = "t";
    return j;
  }
  testkit::TempDir tmp;
  // Must stay below `tmp`: members are initialised in the order declared, and loading needs the
  // folder to exist.
  std::shared_ptr<CloudStudioState> state = load_cloud_studio_state(tmp / "cloud-studio");
  std::vector<std::string> events;
  EventSink sink = [this](const std::string&, const json::Value& p) { events.push_back(p["job_id"]); };
};

// Jobs go in at the front, so after j0 to j199 job jN stands at index 199 - N, which puts j5 at
// 194. Updating j5 must neither move it nor grow the list. Adding one more makes 201, and the cut
// drops j0 from the back, leaving j1 last.
TEST_F(JobListTest, UpsertKeepsTwoHundredNewestFirst) {
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(upsert_cloud_job(*state, job("j" + std::to_string(i))).ok());
  ASSERT_TRUE(upsert_cloud_job(*state, job("j5", "running")).ok());
  EXPECT_EQ(state->jobs->value.size(), 200u);
  EXPECT_EQ(state->jobs->value[194].status, "running") << "replaced where it stands";
  ASSERT_TRUE(upsert_cloud_job(*state, job("new")).ok());
  EXPECT_EQ(state->jobs->value.size(), 200u);
  EXPECT_EQ(state->jobs->value.front().id, "new");
  EXPECT_EQ(state->jobs->value.back().id, "j1");
  // A second load from the same folder shows that the trimmed list reached the disk and not just
  // memory.
  EXPECT_EQ(load_cloud_studio_state(state->dir)->jobs->value.size(), 200u);
}

// Three situations: a queued job becomes failed, a canceled one keeps its state, and an unknown id
// changes nothing. All three are announced, in the order of the calls.
TEST_F(JobListTest, FailingEndsOnlyUnfinishedJobsAndAlwaysAnnounces) {
  ASSERT_TRUE(upsert_cloud_job(*state, job("a")).ok());
  ASSERT_TRUE(upsert_cloud_job(*state, job("b", "canceled")).ok());
  mark_cloud_job_failed(*state, sink, "a", "boom");
  mark_cloud_job_failed(*state, sink, "b", "boom");
  mark_cloud_job_failed(*state, sink, "nobody", "boom");
  EXPECT_EQ(find_cloud_job(*state, "a")->status, "failed");
  EXPECT_EQ(find_cloud_job(*state, "a")->message, "boom");
  EXPECT_TRUE(find_cloud_job(*state, "a")->finished_at);
  EXPECT_EQ(find_cloud_job(*state, "b")->status, "canceled");
  EXPECT_EQ(events, (std::vector<std::string>{"a", "b", "nobody"}));
}

// The poll loop on a fake cloud, with waits of a few milliseconds.
TEST_F(JobListTest, PollsUntilTheLimitThenFails) {
  FakeHttpServer cloud;
  // The first reply cannot be parsed and the other carries HTTP status 500 with a good body, so
  // neither may end the follow-up early.
  cloud.route("GET", testkit::Match::prefix("/api/v1/tasks/"),
              {Reply::text(200, "not json"), Reply::json(500, R"({"code":1,"data":{"status":"processing"}})")});
  ASSERT_TRUE(upsert_cloud_job(*state, job("p")).ok());
  // The task id has a space, so the path checked below proves that it is escaped before it goes
  // into the URL.
  follow(cloud, sink, 6, "p", "a b");
  auto after = *find_cloud_job(*state, "p");
  EXPECT_EQ(after.status, "failed");
  EXPECT_EQ(after.message, "云端任务轮询超时，请前往平台任务记录查看");
  // Exactly as many requests as the limit allows: the unreadable reply used up a poll as well, and
  // no seventh is sent before the job fails.
  EXPECT_EQ(cloud.request_count(), 6u);
  EXPECT_EQ(cloud.requests()[0].path, "/api/v1/tasks/a%20b");
  EXPECT_EQ(cloud.requests()[0].header("Authorization"), "Bearer k");
  // An unreadable reply changes nothing; a processing one (whatever its HTTP
  // status) moves the progress on: the 6th poll shows 0.12 + 0.03 * 6.
  EXPECT_DOUBLE_EQ(after.progress, 0.30);
}

// Progress arrives either as a percentage or as a fraction: 45 is shown as 45%. While the task
// runs, the shown value stays within 10% and 90%, so 0.05 (5%) is raised to 10% and 100 is held at
// 90%, since the result has still to come. PENDING maps to the queued state with its own message.
TEST_F(JobListTest, ProgressAndQueueMessages) {
  FakeHttpServer cloud;
  cloud.route("GET", testkit::Match::prefix("/api/v1/tasks/"),
              {Reply::json(200, R"({"code":1,"data":{"status":"PENDING"}})"),
               Reply::json(200, R"({"code":1,"data":{"status":"running","progress":45}})"),
               Reply::json(200, R"({"code":1,"data":{"status":"running","progress":0.05}})"),
               Reply::json(200, R"({"code":1,"data":{"status":"running","progress":100}})")});
  ASSERT_TRUE(upsert_cloud_job(*state, job("p")).ok());
  std::vector<std::pair<std::string, std::string>> seen;
  // Reads the job back from inside the event, so the test sees what a listener would: the list
  // must be updated before the event goes out. The lookup takes the jobs lock, so the sender must
  // not be holding it.
  EventSink watch = [&](const std::string&, const json::Value&) {
    auto j = find_cloud_job(*state, "p");
    seen.emplace_back(j->status, j->message);
  };
  follow(cloud, watch, 4, "p", "t");
  // At least four rather than exactly four, because running into the limit after the last poll
  // announces the job once more. Asserting here also keeps the indexing below in range.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"queued", "云端排队中，等待算力节点调度..."}));
  EXPECT_EQ(seen[1].second, "云端极速生成中（45%）...");
  EXPECT_EQ(seen[2].second, "云端极速生成中（10%）...");
  EXPECT_EQ(seen[3].second, "云端极速生成中（90%）...");
}

// Stopping cuts waits and requests under way; the jobs keep their state.
TEST_F(JobListTest, StopEndsWaitingAndAskingFollowUpsAtOnce) {
  FakeHttpServer cloud;
  Reply late = Reply::json(200, R"({"code":1,"data":{"status":"processing"}})");
  // Far longer than the two seconds allowed below, so the test passes only when stopping breaks
  // off the request itself.
  late.delay = 30s;
  cloud.route("GET", testkit::Match::prefix("/api/v1/tasks/"), late);
  ASSERT_TRUE(upsert_cloud_job(*state, job("waiting")).ok());
  ASSERT_TRUE(upsert_cloud_job(*state, job("asking")).ok());
  FollowUpOptions o;
  // The first wait is short so that this follow-up soon has a request open. Later waits are a
  // minute long, so it could not slip through by polling again.
  o.wait = [](std::uint32_t counter) { return counter == 1 ? 1ms : std::chrono::milliseconds(60s); };
  CloudFollowUps f(state, sink, o);
  f.poll(cloud.base_url(), platform::SecretString("k"), "asking", "t");
  // Stopping before the request has arrived would only test a wait, so the server must have seen
  // it first.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (cloud.request_count() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // Here the very first wait takes a minute, which keeps this follow-up in its wait when it is
  // stopped.
  o.wait = [](std::uint32_t) { return std::chrono::milliseconds(60s); };
  CloudFollowUps waiting(state, sink, o);
  waiting.poll(cloud.base_url(), platform::SecretString("k"), "waiting", "t");
  // The clock covers both stops together: one has to cut a request of 30 seconds, the other a wait
  // of 60.
  auto started = std::chrono::steady_clock::now();
  f.stop();
  waiting.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(f.following() + waiting.following(), 0u);
  // Stopping is not failing: both jobs stay queued, so the next start can take them up again.
  EXPECT_EQ(find_cloud_job(*state, "asking")->status, "queued");
  EXPECT_EQ(find_cloud_job(*state, "waiting")->status, "queued");
}

// Folders the user may not write: saves fail quietly and keep memory as it
// is; a result that cannot be written fails its job and leaves no file.
TEST(CloudFiles, ReadOnlyFoldersFailQuietly) {
  testkit::run_also_unprivileged([] {
    testkit::TempDir tmp;
    auto state = load_cloud_studio_state(tmp / "cloud-studio");
    std::filesystem::permissions(state->assets_dir, std::filesystem::perms(0555));
    std::filesystem::permissions(state->dir, std::filesystem::perms(0555));
    // Root may write whatever the permission bits say, so the expectations below flip with the
    // user the body runs as.
    bool enforced = ::geteuid() != 0;
    CloudJob j;
    j.id = "a";
    j.status = "downloading";
    // The save's outcome follows the folder's permissions, but the job must be found in memory
    // either way, as the download below depends on it.
    EXPECT_EQ(upsert_cloud_job(*state, j).ok(), !enforced);
    EXPECT_TRUE(find_cloud_job(*state, "a"));
    if (enforced) {
      EXPECT_FALSE(std::filesystem::exists(state->dir / "jobs.json"));
    }

    FakeHttpServer files;
    files.route("GET", "/r.png", Reply::bytes(200, "png-bytes", "image/png"));
    FollowUpOptions o;
    // The result link points at the fake server on loopback, which the follow-up has to be told to
    // accept.
    o.allow_loopback_media = true;
    {
      // The sink is empty, so the download has to manage without a listener. The surrounding block
      // ends the follow-ups before the results are checked.
      CloudFollowUps f(state, nullptr, o);
      f.download(files.base_url(), platform::SecretString("k"), "a", "images", {files.base_url() + "/r.png"},
                 std::nullopt);
      auto end = std::chrono::steady_clock::now() + 10s;
      while (f.following() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(find_cloud_job(*state, "a")->status, enforced ? "failed" : "done");
    if (enforced) {
      // A failed write must not leave a partial or temporary file behind.
      EXPECT_TRUE(std::filesystem::is_empty(state->assets_dir));
    }
    // Entries can only be deleted from a folder that is writable, so the permissions come back
    // before the temporary folder is cleared away.
    std::filesystem::permissions(state->dir, std::filesystem::perms(0755));
    std::filesystem::permissions(state->assets_dir, std::filesystem::perms(0755));
  });
}

}  // namespace
}  // namespace tessarix::cloud_studio
