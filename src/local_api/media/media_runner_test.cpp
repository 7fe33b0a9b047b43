// From a validated request to a queued studio job, and from a stored job
// back to what the caller sees: overrides per model, staged speaker audio,
// the failures of the runner, the job view's states and the asset route.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "core/util/uuid.h"
#include "src/local_api/media/media_jobs.h"
#include "src/local_api/media/media_runner.h"
#include "studio-core/store/roots.h"
#include "tests/local_api_doubles/media_api_fixture.h"

namespace tessarix::local_api {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Base for the tests that call the runner directly, without going through HTTP. gtest builds a new
// one for each test, so stored jobs do not carry over.
struct Runner : ::testing::Test {
  testing::MediaApiFixture t;
  // The job runner is kept from taking the queued jobs these tests inspect.
  Runner() { t.studio->studio_in_use = false; }

  // Goes through the real validation, so the tests feed the runner what a submission would. An
  // invalid body is recorded as a failure and gives an empty request, which avoids a throw from
  // std::get.
  MediaRequest request(std::string_view body) {
    auto r = validate_media_job(json::parse(body).value());
    EXPECT_TRUE(std::holds_alternative<MediaRequest>(r)) << body;
    return std::get_if<MediaRequest>(&r) ? std::get<MediaRequest>(r) : MediaRequest{};
  }
  // Empty when no job is stored under the id, which is how a test shows that nothing was queued.
  std::optional<studio::Job> job(const std::string& id) {
    return studio::get_record<studio::Job>(t.studio->store(), "job", id, studio::read_job).value();
  }
  // The prefixes must match those passed to staging_folder in the runner; with others this would
  // find nothing and the emptiness checks would pass without meaning.
  std::vector<fs::path> staging_folders() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(t.studio->data_dir() / "state")) {
      std::string name = e.path().filename().string();
      if (name.starts_with("media-input-") || name.starts_with("tts-input-")) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(Runner, MusicJobsBindTheirFieldsAndDrawASeedWhenNoneIsGiven) {
  const std::string id = util::uuid_v4();
  MediaRequest yue = request(R"({"model":"yue2-3b","prompt":"rock","lyrics":"[Verse] la","format":"wav"})");
  // Set after validation, since JSON text cannot carry an infinity. It has to reach the override
  // as null.
  yue.yue2->duration = std::numeric_limits<double>::infinity();
  ASSERT_EQ(run_media_job(*t.studio, yue, id), std::nullopt);
  auto j = job(id);
  ASSERT_TRUE(j);
  // Its status is not checked: the studio's job runner may claim it at once.
  EXPECT_EQ(j->request.overrides.at("2.value"), "rock");
  EXPECT_EQ(j->request.overrides.at("3.value"), "[Verse] la");
  EXPECT_TRUE(j->request.overrides.at("5.value").is_null());
  // The request gave no seed, so this one was drawn; its value is unknown but its bound is not.
  EXPECT_LT(j->request.overrides.at("4.value").get<std::uint64_t>(), std::uint64_t{1} << 53);
  EXPECT_EQ(j->request.audio_format, studio::AudioFormat::wav);
  // Queued once: the same id again is the same job.
  ASSERT_EQ(run_media_job(*t.studio, yue, id), std::nullopt);
  // An equal creation time shows that the second call did not replace the stored job with a new
  // one.
  EXPECT_EQ(job(id)->created, j->created);

  const std::string ace_id = util::uuid_v4();
  // The lower-case marker with a trailing space must still count as instrumental, although the
  // runner compares exactly, so validation has to bring it to the standard form.
  ASSERT_EQ(run_media_job(*t.studio, request(R"({"model":"ace-step-1.5-turbo","prompt":"p","lyrics":"[instrumental] ","seed":0})"),
                          ace_id),
            std::nullopt);
  auto ace = job(ace_id);
  // Zero is a seed like others and must not be taken for a missing one.
  EXPECT_EQ(ace->request.overrides.at("5.value"), 0);
  EXPECT_EQ(ace->request.overrides.at("6.tags"), "p\nInstrumental only, no human voice.");
  const std::string sung_id = util::uuid_v4();
  ASSERT_EQ(run_media_job(*t.studio, request(R"({"model":"ace-step-1.5-turbo","prompt":"p","lyrics":"[Instrumental]x"})"),
                          sung_id),
            std::nullopt);
  // The "x" after the marker makes these ordinary lyrics, so the prompt is passed on without the
  // added sentence.
  EXPECT_EQ(job(sung_id)->request.overrides.at("6.tags"), "p");
}

TEST_F(Runner, SpeakerVoicesAreStagedAndLeftOutOfTheSpeakersText) {
  const fs::path inputs = t.studio->data_dir() / "state" / "media-inputs";
  // The second speaker alone gets a voice, so one run covers both the staged and the skipped
  // branch of the speaker loop.
  testing::make_tone(inputs / "two.wav", 2);
  Value body = {{"model", "voxcpm2"},
                {"text", "[spk1]你好[spk2]再见"},
                {"speakers", Value::array({{{"id", "spk1"}, {"prompt", "low"}},
                                           {{"id", "spk2"}, {"reference_audio", (inputs / "two.wav").string()}}})}};
  const std::string id = util::uuid_v4();
  auto issue = run_media_job(*t.studio, request(json::write(body)), id);
  // The message is read only if the assertion fails, which is when there is an issue to read it
  // from.
  ASSERT_EQ(issue, std::nullopt) << issue->message;
  auto j = job(id);
  // Compared as exact text: spk2 keeps its id and loses its reference_audio, so no local path
  // shows up in the workflow input.
  EXPECT_EQ(j->request.overrides.at("1.speakers"), R"([{"id":"spk1","prompt":"low"},{"id":"spk2"}])");
  EXPECT_TRUE(j->request.overrides.contains("1.speaker_audio_2"));
  // The number comes from the speaker's id, not from a count of the voices: the single voice here
  // is number 2.
  EXPECT_FALSE(j->request.overrides.contains("1.speaker_audio_1"));
  EXPECT_FALSE(j->request.overrides.contains("1.speed"));
  // The override alone would not be enough to show this: node 1 of the job's own graph must have
  // gained the input as well.
  EXPECT_TRUE(j->workflow.graph.at("1").inputs.contains("speaker_audio_2"));
  // The staging folder goes after success too, so the job cannot depend on files in it.
  EXPECT_TRUE(staging_folders().empty());

  // A speaker's bad voice names its place in the list.
  body["speakers"][1]["reference_audio"] = (inputs / "missing.wav").string();
  // The first speaker has no voice and is skipped, yet still counts for the index, so the failure
  // is placed at 1.
  auto failed = run_media_job(*t.studio, request(json::write(body)), util::uuid_v4());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->field, "speakers[1].reference_audio");
  // The text comes from the staging step as it is; the runner changes the field and nothing else.
  EXPECT_EQ(failed->message, "本机参考音频不可读");
}

TEST_F(Runner, QueueingFailuresGiveTheRunnersOwnMessageAndLeaveNothing) {
  const fs::path inputs = t.studio->data_dir() / "state" / "media-inputs";
  testing::make_tone(inputs / "ref.flac", 2);
  // A workflow that already has a node "13" cannot take the timbre nodes.
  Value graph = testing::media_graph("ace-step-1.5-turbo");
  graph["13"] = {{"class_type", "LoadAudio"}, {"inputs", {{"audio", ""}}}};
  studio::Workflow w;
  // Stored under the id that run_ace loads, so the runner meets this graph when it wants to add
  // its nodes.
  w.id = media_workflow_id("ace-step-1.5-turbo");
  w.name = "ace";
  w.revision = std::string(media_bundle_digest("ace-step-1.5-turbo"));
  w.graph = studio::deserialize_api_graph(graph).value();
  ASSERT_TRUE(studio::put_record(t.studio->store(), "workflow", w.id, w, studio::write_workflow).ok());
  // The reference audio matters: without it the runner binds the workflow directly and does not
  // look for a node "13".
  Value body = {{"model", "ace-step-1.5-turbo"}, {"prompt", "p"}, {"reference_audio", (inputs / "ref.flac").string()}};
  const std::string id = util::uuid_v4();
  auto issue = run_media_job(*t.studio, request(json::write(body)), id);
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->code, "INTERNAL_ERROR");
  // The general message, not the more exact one from add_timbre_reference about nodes already
  // there.
  EXPECT_EQ(issue->message, "无法将工作流加入执行队列");
  EXPECT_FALSE(job(id));
  EXPECT_TRUE(staging_folders().empty()) << "the staged audio goes with its folder";

  // With this flag set the studio takes no new job, which makes the last step of run_speech fail.
  t.studio->stopping = true;
  auto stopping = run_media_job(*t.studio, request(R"({"model":"omnivoice","text":"a"})"), util::uuid_v4());
  // Put back before the assertion, which would leave the test early with the flag still set.
  t.studio->stopping = false;
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->message, "无法准备音频素材或将任务加入队列");

  // The task stores the issue in the ticket.
  Ticket ticket{"digest", "omnivoice", "1.0.0", process_instance_id(), std::nullopt};
  const std::string task_id = util::uuid_v4();
  // Stored without an error first, as for an accepted submission, so the error read back below
  // must come from the task.
  ASSERT_TRUE(t.studio->store().put_text(kTicketKind, task_id, write_ticket(ticket)).ok());
  t.studio->stopping = true;
  // Called directly instead of through the starter, so the result is there as soon as it returns.
  // The ticket is passed by value and the local one stays without an error.
  media_job_task(t.studio, task_id, request(R"({"model":"omnivoice","text":"a"})"), ticket);
  t.studio->stopping = false;
  auto stored = load_ticket(t.studio->store(), task_id).value();
  ASSERT_TRUE(stored && stored->error);
  EXPECT_EQ(stored->error->code, "INTERNAL_ERROR");
}

TEST_F(Runner, SubmissionsRacingOnOneKeyStartOneRunner) {
  // Straight to the submission from twenty threads, so the store's
  // insert-if-absent decides and the losers read the winner's ticket.
  std::atomic<int> started{0};
  // The starter is shared by the whole process, so it has to be put back. The stub also refers to
  // a local counter that ends with this test.
  MediaJobStarter saved = media_job_starter();
  // Counts the start and queues nothing, so the test measures submissions and not the runner.
  media_job_starter() = [&](auto, std::string, MediaRequest, Ticket) { ++started; };
  JobSubmission s{std::string("race"), R"({"model":"yue2-3b","prompt":"a","lyrics":"b"})"};
  // The same key with other lyrics, "c" for "b": a conflict and not a repeat.
  JobSubmission other{std::string("race"), R"({"model":"yue2-3b","prompt":"a","lyrics":"c"})"};
  // Each thread writes its own element, so the results need no lock; they are read after the
  // joins.
  std::vector<int> statuses(20);
  // Holds the threads back until all twenty exist. Without it the first could finish before the
  // last is created and there would be no race.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto r = submit_media_job(t.studio, "http://127.0.0.1:1", s);
      // The status is taken from a reply or an error alike, so an unexpected error shows up as a
      // wrong count below.
      statuses[i] = std::holds_alternative<SubmissionReply>(r) ? std::get<SubmissionReply>(r).status
                                                               : std::get<MediaApiError>(r).status;
    });
  go = true;
  for (auto& th : threads) th.join();
  // Sent after the joins, when the key surely belongs to the first body.
  auto conflict = submit_media_job(t.studio, "http://127.0.0.1:1", other);
  media_job_starter() = saved;
  // Still one after the conflicting submission too, which must not start a runner.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 202), 1);
  // With the single 202 this accounts for all twenty: one creates the job, nineteen are told of
  // it.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 19);
  ASSERT_TRUE(std::holds_alternative<MediaApiError>(conflict));
  EXPECT_EQ(std::get<MediaApiError>(conflict).status, 409);
}

TEST_F(Runner, TheStudiosShutdownWaitsForItsServerAndMediaTasks) {
  // The server's thread and a media task (converting its reference audio)
  // hold the studio while they run; once the shutdown has returned neither
  // does, so neither can outlive the process.
  ASSERT_NE(t.serve(), 0);
  // An mp3 at 44100 Hz in stereo gives the task real conversion work, so it may well still be
  // running when the shutdown begins.
  fs::path voice = testing::make_tone(t.studio->data_dir() / "state" / "media-inputs" / "voice.mp3", 2.0, 44100, 2);
  Value body = {
      {"model", "omnivoice"}, {"text", "你好"}, {"reference_audio", voice.string()}, {"reference_text", "参考"}};
  auto posted = t.post(json::write(body));
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 202) << posted->body;
  // Called right after the 202, without waiting for the job, so the shutdown itself has to do the
  // waiting.
  t.host->shutdown();
  // The task's closure holds a shared_ptr of its own, so a task still running would make the count
  // at least 3.
  EXPECT_EQ(t.studio.use_count(), 2) << "held by the fixture and the host alone";
}

// Builds the view from a hand-made job record, so any status can be shown without running a
// workflow.
struct View : Runner {
  const std::string base = "http://127.0.0.1:1";

  // The job is taken by value and given a new id, so a test can change one job and view it again
  // without meeting the earlier record. The ticket is handed over directly and is not stored.
  Value view(const std::string& model, studio::Job job) {
    job.id = util::uuid_v4();
    EXPECT_TRUE(studio::put_record(t.studio->store(), "job", job.id, job, studio::write_job).ok());
    Ticket ticket{"d", model, "1.0.0", process_instance_id(), std::nullopt};
    auto v = media_job_view(*t.studio, base, job.id, ticket);
    EXPECT_TRUE(std::holds_alternative<Value>(v));
    return std::get_if<Value>(&v) ? std::get<Value>(v) : Value();
  }
  // The fixed id and size come back in the view as "x:0" and 10. The info is given in the order
  // duration, sample rate, channels, bit depth.
  studio::Asset audio_asset(const std::string& name, studio::AudioInfo info) {
    studio::Asset a;
    a.id = "x:0";
    a.name = name;
    a.kind = "audio";
    a.bytes = 10;
    a.audio = info;
    return a;
  }
};

TEST_F(View, StudioStatesFoldIntoTheApisSix) {
  struct Case {
    std::string status;
    // Whether inference_started_at is set. It splits "running" in two: without a start time the
    // API still says queued.
    bool started;
    std::optional<std::string> failure;
    std::string shown;
    std::string code;  // of the error, when failed
  };
  // Covers five of the six; succeeded needs outputs and has its own test below. A status the view
  // does not know reads as preparing, so a new studio state does not look like a failure.
  const std::vector<Case> cases = {
      {"queued", false, {}, "queued", ""},       {"submitting", false, {}, "queued", ""},
      {"preparing", false, {}, "preparing", ""}, {"running", false, {}, "queued", ""},
      {"running", true, {}, "running", ""},      {"uncertain", false, {}, "running", ""},
      {"canceled", false, {}, "canceled", ""},   {"failed", false, {}, "failed", "INFERENCE_FAILED"},
      {"failed", false, std::string("INFERENCE_OUT_OF_MEMORY"), "failed", "INFERENCE_OUT_OF_MEMORY"},
      {"failed", false, std::string("NODE_MISSING"), "failed", "NODE_MISSING"},
      {"archive_failed", false, {}, "failed", "OUTPUT_SAVE_FAILED"},
      {"something new", false, {}, "preparing", ""}};
  for (const Case& c : cases) {
    // Names the status in a failure message, since all the cases share the same assertions.
    SCOPED_TRACE(c.status);
    studio::Job j;
    j.status = c.status;
    j.failure_code = c.failure;
    if (c.started) j.inference_started_at = 1.0;
    Value v = view("ideogram-46-dev", j);
    EXPECT_EQ(v["status"], c.shown);
    // An empty code means the error key must be missing altogether, not present and null.
    if (c.code.empty()) {
      EXPECT_FALSE(v.contains("error"));
    } else {
      EXPECT_EQ(v["error"]["code"], c.code);
      // A code without a text of its own, such as NODE_MISSING, keeps its code and gets the
      // general message.
      EXPECT_EQ(v["error"]["message"], c.code == "INFERENCE_OUT_OF_MEMORY" ? "显存不足"
                                       : c.code == "OUTPUT_SAVE_FAILED"    ? "成品未能校验或归档"
                                                                           : "工作流执行失败");
    }
  }
  studio::Job running;
  running.status = "running";
  running.inference_started_at = 1.0;
  // A running job has no final time, so the view counts from the start until now. A start at
  // second 1 of the Unix epoch makes that more than 1e9 seconds.
  EXPECT_GT(view("ideogram-46-dev", running)["inference_time"].get<double>(), 1e9);
}

TEST_F(View, OutputsAndSeedsOfSucceededJobs) {
  studio::Job j;
  j.status = "succeeded";
  j.inference_time = 2.5;
  j.workflow.graph = studio::deserialize_api_graph(testing::media_graph("omnivoice")).value();
  j.request.overrides["1.seed"] = 42;
  // Everything fits but the rate: 48000 here, 24000 in the accepted asset below. The studio's
  // "succeeded" alone is not enough for the API.
  j.outputs = {audio_asset("x.wav", {3.0, 48000, 1, 16})};
  Value wrong_rate = view("omnivoice", j);
  EXPECT_EQ(wrong_rate["status"], "failed");
  EXPECT_EQ(wrong_rate["error"]["message"], "未取得有效的音频成品");
  j.outputs = {audio_asset("x.wav", {3.0, 24000, 1, 16})};
  Value good = view("omnivoice", j);
  EXPECT_EQ(good["status"], "succeeded");
  // Read back from the "1.seed" override set above.
  EXPECT_EQ(good["seed"], 42);
  EXPECT_EQ(good["inference_time"], 2.5);
  // Compares the whole object, so an extra field, such as a local path, would fail the test as
  // well.
  EXPECT_EQ(good["outputs"][0], Value({{"asset_id", "x:0"},
                                       {"bit_depth", 16},
                                       {"channels", 1},
                                       {"duration", 3.0},
                                       {"media_type", "audio/wav"},
                                       {"role", "audio"},
                                       {"sample_rate_hz", 24000},
                                       {"size_bytes", 10},
                                       {"url", base + "/v1/assets/x:0"}}));
  // One above the largest seed draw_media_seed can give. Past this bound a JSON reader using
  // doubles may change the number, so the view gives null.
  j.request.overrides["1.seed"] = std::uint64_t{1} << 53;
  EXPECT_TRUE(view("omnivoice", j)["seed"].is_null());

  // Two seed fields that disagree give none; image outputs keep their order.
  studio::Job image;
  image.status = "succeeded";
  // No override is set, so the seeds come from the graph itself, 1 and 2, and neither may be
  // picked.
  image.workflow.graph = studio::deserialize_api_graph(
                             json::parse(R"({"1":{"class_type":"KSampler","inputs":{"seed":1}},
                                             "2":{"class_type":"KSampler","inputs":{"seed":2}}})")
                                 .value())
                             .value();
  studio::Asset a, b;
  a.id = "j:0";
  a.kind = "image";
  // Width without height, to show that a missing dimension is given as null and not left out.
  a.width = 8;
  b.id = "j:1";
  b.kind = "image";
  image.outputs = {a, b};
  Value two = view("ideogram-46-dev", image);
  EXPECT_TRUE(two["seed"].is_null());
  ASSERT_EQ(two["outputs"].size(), 2u);
  EXPECT_EQ(two["outputs"][0]["width"], 8);
  EXPECT_TRUE(two["outputs"][0]["height"].is_null());
  EXPECT_EQ(two["outputs"][1]["asset_id"], "j:1");
}

// These tests go through the HTTP server, so the key check, the headers and the file reading are
// all covered.
struct Assets : ::testing::Test {
  testing::MediaApiFixture t;
  fs::path results;
  void SetUp() override {
    t.serve();
    // Read from the store, so the test files land under the same results root the studio uses.
    results = studio::load_roots(t.studio->store()).value().results;
  }
  // A finished job with one output file; `ticket` false for a job of the studio's own queue.
  std::string finished(const std::string& model, const std::string& name, const std::string& kind,
                       const std::string& bytes, bool ticket = true) {
    const std::string id = util::uuid_v4();
    // The job id is part of the path, so equal file names of two jobs do not meet.
    fs::path file = results / "assets" / id / name;
    testkit::write_file(file, bytes);
    studio::Asset a;
    // Job id, colon and output index; the uuid takes the first 36 characters, which the tests
    // below cut off with substr.
    a.id = id + ":0";
    a.name = name;
    a.path = file;
    a.kind = kind;
    a.bytes = bytes.size();
    // Set for images and videos as well, so a refusal of those cannot be put down to missing audio
    // info.
    a.audio = studio::AudioInfo{1.0, 48000, 2, 16};
    studio::Job j;
    j.id = id;
    j.status = "succeeded";
    j.outputs = {a};
    EXPECT_TRUE(studio::put_record(t.studio->store(), "job", id, j, studio::write_job).ok());
    if (ticket) {
      Ticket tk{"d", model, "1.0.0", process_instance_id(), std::nullopt};
      EXPECT_TRUE(t.studio->store().put_text(kTicketKind, id, write_ticket(tk)).ok());
    }
    return a.id;
  }
  int status(const std::string& asset_id) {
    auto r = t.client().Get("/v1/assets/" + asset_id, t.auth());
    // No response gives -1, which no expected status equals, so a dead connection fails the check
    // instead of crashing it.
    return r ? r->status : -1;
  }
};

TEST_F(Assets, OnlyOutputsOfMediaJobsOfTheRightKindAreServed) {
  // Neither the name nor the content is a png, so the type in the answer has to come from
  // somewhere other than the file.
  std::string png = finished("ideogram-46-dev", "0-out.webp", "image", "not really");
  auto r = t.client().Get("/v1/assets/" + png, t.auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png") << "whatever the extension";
  EXPECT_EQ(r->body, "not really");
  auto head = t.client().Head("/v1/assets/" + png, t.auth());
  // HEAD reports the length a GET would send, the ten bytes of "not really", without the body.
  EXPECT_EQ(head->get_header_value("Content-Length"), "10");
  EXPECT_TRUE(head->body.empty());
  // A file of no bytes is still an output: it gives 200 with length 0 and is not treated as
  // missing.
  std::string empty = finished("yue2-3b", "0-empty.wav", "audio", "");
  auto zero = t.client().Get("/v1/assets/" + empty, t.auth());
  EXPECT_EQ(zero->status, 200);
  EXPECT_EQ(zero->get_header_value("Content-Length"), "0");

  EXPECT_EQ(status(png.substr(0, 36)), 404) << "no colon";
  // A job of the studio's own queue has no ticket, and its files must look to the API as if they
  // did not exist.
  EXPECT_EQ(status(finished("ideogram-46-dev", "0-a.png", "image", "x", false)), 404) << "no ticket";
  EXPECT_EQ(status(finished("yue2-3b", "0-a.mp4", "video", "x")), 404);
  // The kind has to fit the model: an image from a music model is refused here, and audio from an
  // image model on the next line.
  EXPECT_EQ(status(finished("yue2-3b", "0-a.png", "image", "x")), 404);
  EXPECT_EQ(status(finished("ideogram-46-dev", "0-a.wav", "audio", "x")), 404);
  // Differs from the audio served above in the case of its extension: ".wav" passes, ".WAV" does
  // not.
  EXPECT_EQ(status(finished("yue2-3b", "0-a.WAV", "audio", "x")), 404);
  std::string gone = finished("yue2-3b", "0-gone.wav", "audio", "x");
  // The job record still lists the output, so this checks that a file gone from disk gives 404 and
  // not a server error.
  fs::remove(results / "assets" / gone.substr(0, 36) / "0-gone.wav");
  EXPECT_EQ(status(gone), 404);
  // The same asset was served above with the right key, so the 401 comes from the key alone.
  auto bad_key = t.client().Get("/v1/assets/" + png, {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(bad_key->status, 401);
}

}  // namespace
}  // namespace tessarix::local_api
