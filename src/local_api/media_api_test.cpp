// The media API over loopback HTTP with the ComfyUI stand-in behind the
// studio: jobs from POST to their asset bytes, idempotent resubmission,
// the refusal table and a restart while a job was being prepared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/util/uuid.h"
#include "platform/process/process.h"
#include "src/local_api/media/issue.h"
#include "src/local_api/media/media_jobs.h"
#include "src/local_api/media/media_runner.h"
#include "src/local_api/media/test_https.h"
#include "core/image/test_images.h"
#include "studio-core/jobs/enqueue.h"
#include "tests/fakes/wait.h"
#include "tests/local_api_doubles/media_api_fixture.h"
#include "tests/testkit/raw_socket.h"

namespace tessarix::local_api {
namespace {

using testing::MediaApiFixture;
using json::Value;
namespace fs = std::filesystem;

// Drives submissions as a client would: a POST gives a job id, the test waits for that id to
// finish, then compares the JSON answer with the stored job record and the bytes under /v1/assets.
// Other tests edit store records directly to reach states that requests alone do not, or swap the
// job starter for a slow one. A ticket and its studio job share one id, so counting both kinds
// shows what a request left behind. body_of gives an empty Value for a failed transfer and for an
// unreadable body alike, so tests that must tell them apart check the result first.
Value body_of(const httplib::Result& r) {
  if (!r) return Value();
  auto v = json::parse(r->body);
  return v.ok() ? *v : Value();
}

// Google Test builds a new fixture object for each TEST_F, so state does not pass between tests
// through it. A fatal failure in SetUp skips the test body, so nothing runs against a server that
// did not start.
struct MediaRoad : ::testing::Test {
  MediaApiFixture t;
  void SetUp() override { ASSERT_NE(t.serve(), 0); }
};

// Looks at the job twice: right after the POST, when it is only accepted, and after it finished.
// No seed was sent, so the first answer shows null there, and outputs is an empty array, not
// absent.
TEST_F(MediaRoad, AnImageJobFromItsPostToItsAssetBytes) {
  auto posted = t.post(R"({"model":"ideogram-46-dev","prompt":"a red fox","ratio":"3:2","resolution":"2K"})");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 202) << posted->body;
  Value job = body_of(posted);
  EXPECT_EQ(job["status"], "preparing");
  EXPECT_EQ(job["outputs"], Value::array());
  EXPECT_TRUE(job["seed"].is_null());
  EXPECT_FALSE(job.contains("error"));
  const std::string id = job["job_id"];

  Value done = t.wait_for_job(id);
  ASSERT_EQ(done["status"], "succeeded") << json::write(done) << t.studio_job_text(done.value("job_id", ""));
  ASSERT_EQ(done["outputs"].size(), 1u);
  const Value& out = done["outputs"][0];
  EXPECT_EQ(out["media_type"], "image/png");
  EXPECT_EQ(out["role"], "image");
  EXPECT_EQ(out["url"], "http://127.0.0.1:" + std::to_string(t.port()) + "/v1/assets/" + out["asset_id"].get<std::string>());

  // The workflow ran with the prompt, the picture size and ten placeholder slots.
  auto stored = studio::get_record<studio::Job>(t.studio->store(), "job", id, studio::read_job).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->request.overrides.at("9.text"), "a red fox");
  // 3:2 at 2K becomes 2016 by 1344 pixels, and 2016 / 1344 = 1.5. Width and height are read from
  // two different nodes, so a size that reached only one of them fails here.
  EXPECT_EQ(stored->workflow.graph.at("15").inputs.at("width"), 2016);
  EXPECT_EQ(stored->workflow.graph.at("17").inputs.at("height"), 1344);
  // The request named no reference image, yet the tenth slot is still overridden, with the
  // placeholder.
  EXPECT_TRUE(stored->request.overrides.contains("ref_10.image"));

  auto asset = t.client().Get("/v1/assets/" + out["asset_id"].get<std::string>(), t.auth());
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  EXPECT_EQ(asset->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(asset->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(asset->body.size(), out["size_bytes"].get<std::size_t>());
  EXPECT_EQ(asset->body.substr(0, 8), "\x89PNG\r\n\x1a\n");

  // No staging folder is left in state/.
  for (const auto& e : fs::directory_iterator(t.studio->data_dir() / "state"))
    EXPECT_FALSE(e.path().filename().string().starts_with("media-input-")) << e.path();
}

TEST_F(MediaRoad, AReferenceImageTravelsFromItsHttpsAddressToTheWorkflow) {
  testing::TestHttps https;
  const std::string jpeg = image::testing::jpeg_image(16, 16);
  https.serve("/ref.jpg", jpeg, "image/jpeg");
  // Declared after https, so it is destroyed first: the variable is gone and the settings are back
  // before the server shuts down.
  testing::SwitchScope scope(&https);
  auto posted = t.post(R"({"model":"ideogram-46-dev","prompt":"like this","urls":["https://localhost/ref.jpg"]})");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 202) << posted->body;
  const std::string id = body_of(posted)["job_id"];
  Value done = t.wait_for_job(id);
  ASSERT_EQ(done["status"], "succeeded") << json::write(done) << t.studio_job_text(id);
  // The job holds its own copy of the fetched bytes in slot 1, the
  // placeholder in the others.
  auto stored = studio::get_record<studio::Job>(t.studio->store(), "job", id, studio::read_job).value();
  // Overrides hold file paths, not image data, and this path must lie in the job's own folder.
  fs::path slot1 = stored->request.overrides.at("ref_01.image").get<std::string>();
  EXPECT_TRUE(slot1.string().starts_with((t.studio->data_dir() / "state" / "jobs" / id).string())) << slot1;
  // Equal bytes show that the JPEG is passed on as it came, without being decoded and saved again.
  EXPECT_EQ(testkit::read_file(slot1), jpeg);
  EXPECT_EQ(testkit::read_file(stored->request.overrides.at("ref_02.image").get<std::string>()),
            fakes::FakeComfy::tiny_png());
}

TEST_F(MediaRoad, AMusicJobGivesOneStereoFlacAtTheModelsRate) {
  // Sets the sound that the fake backend produces; the same 48000 Hz, two channels and 3 seconds
  // must come back in the output entry below.
  t.comfy_settings({{"audio_flac", {{"rate", 48000}, {"channels", 2}, {"seconds", 3}}}});
  auto posted = t.post(R"({"model":"ace-step-1.5-turbo","prompt":"calm piano","seed":7})");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 202) << posted->body;
  const std::string id = body_of(posted)["job_id"];
  Value done = t.wait_for_job(id);
  ASSERT_EQ(done["status"], "succeeded") << json::write(done) << t.studio_job_text(done.value("job_id", ""));
  EXPECT_EQ(done["seed"], 7);
  const Value& out = done["outputs"][0];
  EXPECT_EQ(out["media_type"], "audio/flac");
  EXPECT_EQ(out["sample_rate_hz"], 48000);
  EXPECT_EQ(out["channels"], 2);
  EXPECT_DOUBLE_EQ(out["duration"].get<double>(), 3.0);
  auto stored = studio::get_record<studio::Job>(t.studio->store(), "job", id, studio::read_job).value();
  // No lyrics were sent, so the prompt gains a second line asking for instrumental music, and the
  // language is "unknown".
  EXPECT_EQ(stored->request.overrides.at("6.tags"), "calm piano\nInstrumental only, no human voice.");
  EXPECT_EQ(stored->request.overrides.at("6.language"), "unknown");
  auto asset = t.client().Get("/v1/assets/" + out["asset_id"].get<std::string>(), t.auth());
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->get_header_value("Content-Type"), "audio/flac");
  EXPECT_EQ(asset->body.substr(0, 4), "fLaC");
}

TEST_F(MediaRoad, ASpeechJobWithReferenceAudioFromTheMediaInputsFolder) {
  t.comfy_settings({{"audio_flac", {{"rate", 24000}, {"channels", 1}, {"seconds", 2}}}});
  // The source is a two-second stereo MP3 at 44100 Hz, so a WAV at 48000 Hz found later proves a
  // conversion and not a plain copy.
  fs::path voice = testing::make_tone(t.studio->data_dir() / "state" / "media-inputs" / "voice.mp3", 2.0, 44100, 2);
  Value body = {{"model", "omnivoice"},
                {"text", "你好，世界"},
                {"reference_audio", voice.string()},
                {"reference_text", "参考"}};
  auto posted = t.post(json::write(body));
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 202) << posted->body;
  const std::string id = body_of(posted)["job_id"];
  Value done = t.wait_for_job(id);
  ASSERT_EQ(done["status"], "succeeded") << json::write(done) << t.studio_job_text(done.value("job_id", ""));
  EXPECT_EQ(done["outputs"][0]["sample_rate_hz"], 24000);

  // The job holds its own copy of the converted reference: 48 kHz, 16-bit WAV.
  auto stored = studio::get_record<studio::Job>(t.studio->store(), "job", id, studio::read_job).value();
  fs::path copied = stored->request.overrides.at("1.reference_audio").get<std::string>();
  EXPECT_TRUE(copied.string().starts_with((t.studio->data_dir() / "state" / "jobs" / id).string())) << copied;
  std::string wav = testkit::read_file(copied);
  // A plain WAV header takes 44 bytes, so this guards the fixed offsets read below and demands
  // that sample data follows.
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  std::uint32_t rate = 0;
  // Bytes 24 to 27 hold the sample rate, low byte first: 48000 is 80 BB 00 00. The plain copy
  // relies on a little-endian host.
  std::memcpy(&rate, wav.data() + 24, 4);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(wav[22], 2);  // channels of the source
}

TEST_F(MediaRoad, TheSameKeyAndBodyMakeOneJobAndAnotherBodyConflicts) {
  t.comfy_settings({{"run_seconds", 0.5}});
  const std::string body = R"({"model":"ideogram-46-dev","prompt":"same"})";
  // Each thread writes only its own index, and the vectors are read after the joins, so no lock is
  // needed.
  std::vector<int> statuses(20);
  std::vector<std::string> ids(20);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto r = t.post(body, "retry-me");
      // A failed transfer becomes -1, which is neither 202 nor 200, so it cannot hide in the
      // totals below.
      statuses[i] = r ? r->status : -1;
      if (r) ids[i] = body_of(r).value("job_id", "");
    });
  go = true;
  for (auto& th : threads) th.join();
  // One request creates the job (202) and the other 19 find it (200). Which thread wins is left
  // open.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 202), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 19);
  // The id is computed from the key, so the test can predict it and later wait for the job without
  // reading an answer.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), job_id_for_key("retry-me")), 20);

  int tickets = 0;
  (void)t.studio->store().list(kTicketKind, [&](std::string_view) -> Status {
    ++tickets;
    return {};
  });
  EXPECT_EQ(tickets, 1);
  Value done = t.wait_for_job(job_id_for_key("retry-me"));
  EXPECT_EQ(done["status"], "succeeded");
  // Jobs are counted only after the job has succeeded, because by then its record must have been
  // written.
  int jobs = 0;
  (void)t.studio->store().list("job", [&](std::string_view) -> Status {
    ++jobs;
    return {};
  });
  EXPECT_EQ(jobs, 1);

  // The body text differs from the first one but its meaning does not, so the comparison cannot be
  // on the raw bytes.
  auto again = t.post(R"({"model":"ideogram-46-dev","prompt":"same","version":"1.1.0"})", "retry-me");
  EXPECT_EQ(again->status, 200) << "the default version stated is the same request";
  EXPECT_EQ(body_of(again)["status"], "succeeded");
  auto other = t.post(R"({"model":"ideogram-46-dev","prompt":"different"})", "retry-me");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 409);
  EXPECT_EQ(body_of(other)["error"]["code"], "IDEMPOTENCY_CONFLICT");
}

// Uses TEST with its own fixture because the model is started before serve here, while MediaRoad
// already serves in SetUp.
TEST(MediaApiServer, AStreamKeepsItsPaceWhileFiftySubmissionsArrive) {
  MediaApiFixture t;
  ASSERT_TRUE(t.start_model().ok());
  ASSERT_NE(t.serve(), 0);
  // 80 tokens at 50 ms each make a stream of about 4 seconds, which leaves time for the
  // submissions to overlap it.
  t.engine({{"tokens", Value(std::vector<std::string>(80, "x"))}, {"token_interval_ms", 50}});
  // Each job's start takes a while, as a slow store write would.
  MediaJobStarter saved = media_job_starter();
  std::atomic<int> started{0};
  // Takes the place of the real start: it sleeps and counts, and no job is run. The lambda refers
  // to the local counter, so the saved starter has to be put back before this function ends.
  media_job_starter() = [&](auto, std::string, MediaRequest, Ticket) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ++started;
  };
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::mutex arrivals_lock;
  std::thread stream([&] {
    httplib::Client c = t.client();
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.headers = t.auth();
    req.set_header("Content-Type", "application/json");
    req.body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    req.content_receiver = [&](const char*, std::size_t, std::uint64_t, std::uint64_t) {
      std::lock_guard lock(arrivals_lock);
      arrivals.push_back(std::chrono::steady_clock::now());
      return true;
    };
    httplib::Response res;
    httplib::Error err;
    c.send(req, res, err);
  });
  // The submissions are held back until three pieces have arrived, so the load meets a stream that
  // is already running.
  ASSERT_TRUE(fakes::wait_until([&] {
    std::lock_guard lock(arrivals_lock);
    return arrivals.size() >= 3;
  }, std::chrono::seconds(10)));
  std::vector<int> statuses(50);
  std::vector<std::thread> posts;
  std::atomic<bool> go{false};
  for (int i = 0; i < 50; ++i)
    posts.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto r = t.post(R"({"model":"ideogram-46-dev","prompt":"a cat"})");
      statuses[i] = r ? r->status : -1;
    });
  go = true;
  for (auto& p : posts) p.join();
  stream.join();
  media_job_starter() = saved;
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 202), 50);
  EXPECT_EQ(started, 50);
  // With no arrival or just one, longest would stay at zero and the limit below would pass with
  // nothing measured.
  ASSERT_GT(arrivals.size(), 10u);
  std::chrono::steady_clock::duration longest{};
  for (std::size_t i = 1; i < arrivals.size(); ++i) longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
  // The limit lies between the normal pace of 50 ms and the 250 ms of one start. If a single start
  // held up the stream, the gap would reach 250 ms and fail.
  EXPECT_LT(longest, std::chrono::milliseconds(200))
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms between two fragments";
}

TEST_F(MediaRoad, AChunkedSubmissionIsReadByItsFramingAndBrokenFramingIsABadRequest) {
  // Goes over a raw socket, because an HTTP client library would write correct chunk sizes by
  // itself. The head ends with its blank line, and each case supplies only the chunked body.
  const std::string head = "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.port()) +
                           "\r\nAuthorization: Bearer " + t.key() +
                           "\r\nContent-Type: application/json\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string job = R"({"model":"ideogram-46-dev","prompt":"a fox"})";
  char size[16];
  // Chunk sizes are hexadecimal: the 44 bytes of job give "2c".
  std::snprintf(size, sizeof size, "%zx", job.size());
  // 300 * 1024 = 307200 bytes, "4b000" in hexadecimal. That is over 262144 although the framing is
  // right, so the refusal must be for the size.
  const std::string big(300 * 1024, ' ');
  char big_size[16];
  std::snprintf(big_size, sizeof big_size, "%zx", big.size());
  // With a stated size of 2 the server takes the first two bytes of the JSON and then needs a line
  // end, but finds more JSON. A null code means that only the status line is checked.
  struct Case {
    const char* name;
    std::string body;
    const char* status;
    const char* code;
  } cases[] = {
      {"well framed", std::string(size) + "\r\n" + job + "\r\n0\r\n\r\n", "HTTP/1.1 202", nullptr},
      {"a size that is no number", "zz\r\n" + job + "\r\n0\r\n\r\n", "HTTP/1.1 400", "INVALID_REQUEST"},
      {"a chunk longer than its size", "2\r\n" + job + "\r\n0\r\n\r\n", "HTTP/1.1 400", "INVALID_REQUEST"},
      {"well framed but over 256 KiB", std::string(big_size) + "\r\n" + big + "\r\n0\r\n\r\n", "HTTP/1.1 413",
       "REQUEST_TOO_LARGE"},
  };
  for (const Case& c : cases) {
    std::string reply = testkit::raw_conversation(t.port(), head + c.body);
    EXPECT_THAT(reply, ::testing::StartsWith(c.status)) << c.name << "\n" << reply.substr(0, 300);
    if (c.code) {
      EXPECT_THAT(reply, ::testing::HasSubstr(std::string("\"code\":\"") + c.code + "\"")) << c.name;
    }
  }
}

TEST_F(MediaRoad, EachRefusalAnswersWithItsStatusCodeAndField) {
  // An empty field means that the error must not contain one; an empty key is passed on to auth as
  // no key.
  struct Case {
    const char* name;
    std::string body;
    std::string content_type = "application/json";
    std::optional<std::string> key;
    int status;
    std::string code;
    std::optional<std::string> field;
  };
  // The row that uses this has 39 bytes before the spaces and 1 after, so its body is 262105 + 40
  // = 262145 bytes, one over the limit.
  const std::string big(262145 - 40, ' ');
  // Some rows also fix which member is named. With foo and bar both unknown the error names bar,
  // though foo comes first in the body; urls[2] is the third address, counted from zero. A bpm of
  // 96.0 is refused although its value is whole, the seed 9007199254740992 is 2 to the power of
  // 53, and Yue2-3b differs from a served name only by its capital letter.
  std::vector<Case> cases = {
      {"wrong media type", R"({"model":"yue2-3b"})", "text/plain", {}, 415, "UNSUPPORTED_MEDIA_TYPE", {}},
      {"body over 256 KiB", R"({"model":"ideogram-46-dev","prompt":"x")" + big + "}", "application/json", {}, 413,
       "REQUEST_TOO_LARGE", {}},
      {"not JSON", "{\"model\":", "application/json", {}, 400, "INVALID_REQUEST", {}},
      {"not an object", "[1]", "application/json", {}, 422, "INVALID_PARAMETER", "body"},
      {"no model", "{}", "application/json", {}, 422, "INVALID_PARAMETER", "model"},
      {"unknown key", R"({"model":"ideogram-46-dev","prompt":"a","foo":1,"bar":2})", "application/json", {}, 422,
       "INVALID_PARAMETER", "bar"},
      {"numeric version", R"({"model":"yue2-3b","version":1})", "application/json", {}, 422, "INVALID_PARAMETER",
       "version"},
      {"blank prompt", R"({"model":"yue2-3b","prompt":"   ","lyrics":"la"})", "application/json", {}, 422,
       "INVALID_PARAMETER", "prompt"},
      {"ratio on 1.0.0", R"({"model":"ideogram-46-dev","version":"1.0.0","prompt":"a","ratio":"1:1"})",
       "application/json", {}, 422, "INVALID_PARAMETER", "ratio"},
      {"unsupported ratio", R"({"model":"ideogram-46-dev","prompt":"a","ratio":"1:2"})", "application/json", {}, 422,
       "INVALID_PARAMETER", "ratio"},
      {"plain-http reference", R"({"model":"ideogram-46-dev","prompt":"a","urls":["https://a.example/1.png","https://a.example/2.png","http://a.example/3.png"]})",
       "application/json", {}, 422, "INVALID_PARAMETER", "urls[2]"},
      {"lyrics", R"({"model":"yue2-3b","prompt":"rock"})", "application/json", {}, 422, "INVALID_PARAMETER", "lyrics"},
      {"bpm", R"({"model":"ace-step-1.5-turbo","prompt":"a","bpm":96.0,"key":"g major"})", "application/json", {},
       422, "INVALID_PARAMETER", "bpm"},
      {"format before 1.1.0", R"({"model":"ace-step-1.5-turbo","version":"1.0.0","prompt":"a","format":"mp3"})",
       "application/json", {}, 422, "INVALID_PARAMETER", "format"},
      {"reference audio before 1.2.0",
       R"({"model":"ace-step-1.5-turbo","version":"1.1.0","prompt":"a","reference_audio":"https://a.example/v.wav"})",
       "application/json", {}, 422, "INVALID_PARAMETER", "reference_audio"},
      {"speech text", R"({"model":"omnivoice","text":" \t "})", "application/json", {}, 422, "INVALID_PARAMETER", "text"},
      {"speakers", R"({"model":"voxcpm2","text":"[spk1]a","speakers":[{"id":"spk1"}]})", "application/json", {}, 422,
       "INVALID_PARAMETER", "speakers"},
      {"seed", R"({"model":"omnivoice","text":"a","seed":9007199254740992})", "application/json", {}, 422,
       "INVALID_PARAMETER", "seed"},
      {"format", R"({"model":"voxcpm2","text":"a","format":"WAV"})", "application/json", {}, 422,
       "INVALID_PARAMETER", "format"},
      {"unserved version", R"({"model":"yue2-3b","version":"1.2.0","prompt":"a","lyrics":"b"})", "application/json",
       {}, 404, "NOT_FOUND", {}},
      {"unserved model", R"({"model":"Yue2-3b","prompt":"a"})", "application/json", {}, 404, "NOT_FOUND", {}},
      {"over-long key", R"({"model":"ideogram-46-dev","prompt":"a"})", "application/json", std::string(129, 'k'), 422,
       "INVALID_PARAMETER", "Idempotency-Key"},
      {"blank key", R"({"model":"ideogram-46-dev","prompt":"a"})", "application/json", std::string("   "), 422,
       "INVALID_PARAMETER", "Idempotency-Key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = t.auth(c.key);
    auto r = t.client().Post("/v1/jobs", headers, c.body, c.content_type.c_str());
    // Without an answer the checks below have nothing to read, so this ends the test; a mere
    // mismatch lets the remaining rows run.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    Value error = body_of(r)["error"];
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["retryable"], false);
    if (c.field) EXPECT_EQ(error["field"], *c.field);
    else EXPECT_FALSE(error.contains("field"));
  }
  // 262,144 bytes exactly are read (and then refused only for what they hold).
  std::string exact = R"({"model":"ideogram-46-dev","prompt":"x"})";
  // JSON allows spaces after the value, so 40 bytes of text and 262104 spaces make a valid body of
  // 262144.
  exact += std::string(262144 - exact.size(), ' ');
  // The media type has capitals and a parameter here and still counts as JSON.
  auto r = t.client().Post("/v1/jobs", t.auth(), exact, "Application/JSON; charset=utf-8");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202) << r->body;
  // A 128-byte key passes; nothing was stored for the refused requests.
  auto keyed = t.post(R"({"model":"ideogram-46-dev","prompt":"a"})", std::string(128, 'k'));
  EXPECT_EQ(keyed->status, 202);
  int tickets = 0;
  (void)t.studio->store().list(kTicketKind, [&](std::string_view) -> Status {
    ++tickets;
    return {};
  });
  // The padded submission and the one with the 128-byte key account for both tickets, so no
  // refused row left one. The padded one had no key and still got a ticket.
  EXPECT_EQ(tickets, 2);
}

TEST_F(MediaRoad, AccessNeedsTheBearerKeyAndAStoppedServerAnswers503) {
  auto none = t.client().Get("/v1/workflows");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(none->body, R"({"error":{"code":"UNAUTHENTICATED","message":"API Key 无效或缺失","retryable":false}})");
  auto api_key = t.client().Get("/v1/workflows", {{"x-api-key", t.key()}});
  EXPECT_EQ(api_key->status, 401) << "the media routes read only Authorization";
  // The scheme name is matched without regard to case, but a second space before the key is
  // refused, as the next request shows.
  auto lower = t.client().Get("/v1/workflows", {{"Authorization", "bearer " + t.key()}});
  EXPECT_EQ(lower->status, 200);
  auto two_spaces = t.client().Get("/v1/workflows", {{"Authorization", "Bearer  " + t.key()}});
  EXPECT_EQ(two_spaces->status, 401);
  Value list = body_of(lower);
  ASSERT_EQ(list["data"].size(), 5u) << json::write(list);
  EXPECT_EQ(list["data"][0]["model"], "ideogram-46-dev");
  EXPECT_EQ(list["data"][1]["version"], "1.2.0");

  auto del = t.client().Delete("/v1/jobs", t.auth());
  EXPECT_EQ(del->status, 405);
  EXPECT_EQ(del->get_header_value("Allow"), "POST");
  auto head = t.client().Head("/v1/workflows", t.auth());
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());

  // A workflow stored under another revision leaves its model out; a job
  // posted before still answers under its key.
  auto before = t.post(R"({"model":"yue2-3b","prompt":"rock","lyrics":"la"})", "before");
  ASSERT_EQ(before->status, 202);
  t.import_workflow("yue2-3b", std::string(64, 'a'));
  // The key is looked up before the model's readiness: this repeat gets its old job, while the
  // same body without a key is refused below.
  EXPECT_EQ(t.post(R"({"model":"yue2-3b","prompt":"rock","lyrics":"la"})", "before")->status, 200);
  EXPECT_EQ(t.get_json("/v1/workflows")["data"].size(), 4u);
  auto refused = t.post(R"({"model":"yue2-3b","prompt":"rock","lyrics":"la"})");
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(body_of(refused)["error"]["code"], "MODEL_NOT_READY");
  // The model is gone from the list, but its version still has an answer of its own, with ready
  // false.
  Value detail = t.get_json("/v1/workflows/yue2-3b/versions/1.0.0");
  EXPECT_EQ(detail["ready"], false);

  // Stopped between the key check and the next request: 503, retryable.
  auto saved_key = t.key();
  auto c = t.client();
  t.host->local_api().with([](studio::LocalApiFields& f) {
    if (f.server) f.server->stop();
  });
  auto stopped = c.Get("/v1/jobs/x", {{"Authorization", "Bearer " + saved_key}});
  // A stopped listener may refuse the connection, and then there is no answer to check; if one
  // does come, it must be 503 and retryable.
  if (stopped) {
    EXPECT_EQ(stopped->status, 503);
    EXPECT_EQ(body_of(stopped)["error"]["retryable"], true);
  }
}

// The ticket is written straight into the store, so no runner is working on it and the status has
// to be worked out from the ticket when it is read.
TEST_F(MediaRoad, AJobCutOffByARestartWhilePreparedReadsFailedAndRetryable) {
  Ticket earlier;
  earlier.request_digest = std::string(64, '0');
  earlier.model = "omnivoice";
  earlier.version = "1.0.0";
  earlier.process = util::uuid_v4();  // another run of the application
  const std::string id = util::uuid_v4();
  ASSERT_TRUE(t.studio->store().put_text(kTicketKind, id, write_ticket(earlier)).ok());
  Value job = t.get_json("/v1/jobs/" + id);
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["error"],
            Value({{"code", "SERVICE_UNAVAILABLE"}, {"message", "素材准备期间服务已重启"}, {"retryable", true}}));
  // The same ticket of this run is still being prepared.
  earlier.process = process_instance_id();
  // Overwrites the same id with only the process changed, so the different status rests on that
  // field alone.
  ASSERT_TRUE(t.studio->store().put_text(kTicketKind, id, write_ticket(earlier)).ok());
  EXPECT_EQ(t.get_json("/v1/jobs/" + id)["status"], "preparing");
  // An id with neither a ticket nor a job is not found, rather than failed.
  EXPECT_EQ(t.client().Get("/v1/jobs/" + util::uuid_v4(), t.auth())->status, 404);
}

TEST_F(MediaRoad, AFailedPreparationIsStoredInTheTicketAndRepeatsUnderItsKey) {
  // No workflow source: the image placeholder cannot be found.
  ASSERT_TRUE(t.studio->store().remove("workflow-source", media_workflow_id("ideogram-46-dev")).ok());
  // The submission is still accepted with 202. The lack shows only during preparation, so the
  // error appears in the job and not in the answer to the POST.
  auto posted = t.post(R"({"model":"ideogram-46-dev","prompt":"a"})", "k1");
  ASSERT_EQ(posted->status, 202);
  Value done = t.wait_for_job(body_of(posted)["job_id"]);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error"]["code"], "MODEL_NOT_READY");
  EXPECT_EQ(done["error"]["message"], "找不到已导入的工作流素材");
  auto again = t.post(R"({"model":"ideogram-46-dev","prompt":"a"})", "k1");
  // The repeat finds the stored failure at once; the same key does not start another attempt.
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(body_of(again)["status"], "failed");
}

}  // namespace
}  // namespace tessarix::local_api
