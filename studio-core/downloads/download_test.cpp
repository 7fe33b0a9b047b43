/*
 * Exercises the download code against fake servers: how sources are ordered and failures worded,
 * the settings action, the single-stream transfer and the segmented one. The settings from
 * small_segments let files of a few MiB split into 4 MiB segments. The Segmented fixture keeps one
 * target folder, so a second run in a test meets whatever the first left behind. Server faults
 * such as after_requests count requests, and the one-byte probe that opens a parallel transfer
 * counts as the first, which explains many of the totals checked here.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/util/sha256.h"
#include "platform/process/process.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/downloads/download_settings.h"
#include "studio-core/downloads/resumable_download.h"
#include "studio-core/downloads/segmented_download.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/fake_file_server.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio {
namespace {

using namespace std::chrono_literals;
using testkit::FakeFileServer;
using testkit::FakeHttpServer;
using testkit::FileFaults;
using testkit::read_file;
using testkit::Reply;
using testkit::TempDir;
using testkit::write_file;

using Range = std::pair<std::uint64_t, std::uint64_t>;
// A probe answers true to stop the transfer, so this one lets it run to its end.
const CancelProbe kNever = [] { return false; };
void no_progress(std::uint64_t, std::uint64_t) {}

http::Client client() { return *build_download_client(3, 1); }

// Settings that let small test files take the segmented path.
DownloadSettings small_segments(std::uint8_t connections = 4) {
  // With these values a 12 MiB file is above the 1 MiB threshold and splits into three 4 MiB
  // segments. The 2 second limit keeps tests with a stalled connection short. Tests that count
  // segments rely on the 4, so changing it breaks their totals.
  DownloadSettings s;
  s.min_parallel_mib = 1;
  s.segment_mib = 4;
  s.max_connections = connections;
  s.segment_timeout_secs = 2;
  return s;
}

// Replaces the endpoints for the life of the object. The destructor clears the override instead of
// restoring an earlier one, so two of these must not be nested: the inner one would end the outer
// one's effect.
struct EndpointsScope {
  explicit EndpointsScope(DownloadEndpoints e) { set_download_endpoints_override(std::move(e)); }
  ~EndpointsScope() { set_download_endpoints_override(std::nullopt); }
};

TEST(DownloadSources, CandidatesRanksAndPreference) {
  // Duplicates collapse to one entry, and a mirror is placed ahead of the original address.
  // Matching is on exact text: a trailing slash makes a different source, and the capitals in
  // HuggingFace.co mean that no mirror is added.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {}},
      {{"https://huggingface.co/a/b", "https://huggingface.co/a/b"},
       {"https://hf-mirror.com/a/b", "https://huggingface.co/a/b"}},
      {{"https://github.com/o/r/releases/x.zip"},
       {"https://ghfast.top/https://github.com/o/r/releases/x.zip", "https://github.com/o/r/releases/x.zip"}},
      {{"https://e.org/x", "https://e.org/x/"}, {"https://e.org/x", "https://e.org/x/"}},
      {{"https://HuggingFace.co/a"}, {"https://HuggingFace.co/a"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(candidate_source_urls(in), want);

  // Only the exact hosts in the first three rows get a rank below 2. A subdomain such as
  // cdn.modelscope.cn gets no credit for its parent, and text without a usable host ranks last
  // instead of failing.
  const std::pair<std::string, int> ranks[] = {
      {"https://huggingface.co/x", 0}, {"https://modelscope.cn/x", 1}, {"https://www.modelscope.cn/x", 1},
      {"https://cdn.modelscope.cn/x", 2}, {"https://hf-mirror.com/x", 2}, {"not a url", 2}, {"https:///x", 2}};
  for (const auto& [url, rank] : ranks) EXPECT_EQ(source_host_rank(url), rank) << url;

  // The preferred provider's addresses move to the front and the rest keep their input order. This
  // is not a sort by rank: junk stays ahead of the huggingface.co entries although its rank would
  // put it behind them.
  std::vector<std::string> urls = {"junk", "https://huggingface.co/1", "https://modelscope.cn/1",
                                   "https://huggingface.co/2", "https://modelscope.cn/2"};
  EXPECT_EQ(order_sources_by_preference(SourceProvider::model_scope, urls),
            (std::vector<std::string>{"https://modelscope.cn/1", "https://modelscope.cn/2", "junk",
                                      "https://huggingface.co/1", "https://huggingface.co/2"}));
  EXPECT_EQ(order_sources_by_preference(SourceProvider::hugging_face, urls)[0], "https://huggingface.co/1");
}

TEST(DownloadSources, FailuresAreDescribedAndJudged) {
  // The status sits one level down the chain, under "wrapped", and must still be found. The
  // description names the provider and the code, and leaves out the address with its query string.
  Error ms503 = Error("wrapped").because(http_status_error(503, "", "https://modelscope.cn/m/x?sig=1"));
  EXPECT_EQ(describe_download_failure(ms503), "ModelScope返回 HTTP 503");
  EXPECT_TRUE(is_transient_download_error(ms503));

  // Nothing listens on a closed port, so this yields a real connection error from the client. A
  // host that is no known provider is described by the general word for a download source.
  auto refused = client().get("http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(describe_download_failure(refused.error()), "无法连接 下载源");
  EXPECT_TRUE(is_transient_download_error(refused.error()));

  // Builds an error shaped like the client's own: the kind is offset by kClientKindBase, and the
  // request line is the cause. The descriptions below take the provider's name from the address in
  // that request line.
  auto client_failure = [](std::string_view text, http::ErrorKind kind, std::string request) {
    return Error(std::string(text)).with_kind(http::kClientKindBase + static_cast<int>(kind)).because(request);
  };
  Error timeout = client_failure(http::kTextTimeout, http::ErrorKind::kTimeout, "GET https://huggingface.co/x");
  EXPECT_EQ(describe_download_failure(timeout), "连接 Hugging Face 或接收数据超时");
  // The owner reads the system's own words first, the client's cause after them.
  EXPECT_EQ(download_failure_text(Error("安装失败").because(timeout)),
            "连接 Hugging Face 或接收数据超时：安装失败: request timed out: GET https://huggingface.co/x");
  Error cut = client_failure(http::kTextInterrupted, http::ErrorKind::kInterrupted, "GET https://e.org/x");
  EXPECT_EQ(describe_download_failure(cut), "与 下载源 的网络传输中断");
  EXPECT_TRUE(is_transient_download_error(cut));
  EXPECT_EQ(describe_download_failure(Error("磁盘坏了").because("io")), "磁盘坏了: io");
  // When the description is already the whole chain, it is not followed by the chain a second
  // time.
  EXPECT_EQ(download_failure_text(Error("磁盘坏了").because("io")), "磁盘坏了: io");
  // Failures are told apart by the kind the client gave them, not by
  // words: another error that happens to read like one is not taken for it.
  Error lookalike = Error(std::string(http::kTextTimeout)).because("GET https://huggingface.co/x");
  EXPECT_EQ(describe_download_failure(lookalike), lookalike.chain());
  EXPECT_FALSE(is_transient_download_error(Error("HTTP 503 Service Unavailable")));

  // The two loops pin the edges of the transient range: 500 and 599 are worth another try, 499 is
  // not.
  for (int code : {500, 599}) EXPECT_TRUE(is_transient_download_error(http_status_error(code, "", "https://a/")));
  for (int code : {404, 499}) EXPECT_FALSE(is_transient_download_error(http_status_error(code, "", "https://a/")));
  EXPECT_FALSE(is_transient_download_error(Error(kTextRedirectRefused)));
}

TEST(DownloadSources, ModelClientFollowsOnlyRegisteredRedirects) {
  // The server called first only redirects. The origin of allowed is registered and that of other
  // is not, so the two fetches below differ in nothing but the redirect's destination.
  FakeFileServer allowed(1000), other(1000), first(10);
  DownloadEndpoints e;
  e.extra_model_origins = {allowed.base_url()};
  EndpointsScope scope(e);
  auto model = *build_model_download_client(3, 1);

  first.set_faults({.redirect_to = allowed.url()});
  auto ok = model.get(first.url());
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, allowed.bytes(0, 1000));

  first.set_faults({.redirect_to = other.url()});
  auto refused = model.get(first.url());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kTextRedirectRefused);
  // The refusal has to come before the redirect is followed, so the unregistered server must have
  // served nothing.
  EXPECT_TRUE(other.ranges_served().empty());

}

TEST(DownloadSettingsAction, SavesAndRepliesWithDefaultsFilledIn) {
  testing::StudioFixture t;
  auto saved = download_settings_save(t.store(), json::Value::parse(R"({"settings":{"max_connections":16}})"));
  ASSERT_TRUE(saved.ok()) << saved.error().chain();
  EXPECT_EQ((*saved)["max_connections"], 16);
  EXPECT_EQ((*saved)["segment_mib"], 16);
  EXPECT_EQ(load_download_settings(t.store())->max_connections, 16);

  // An empty object is valid and means all defaults. It is not merged with the stored record, so
  // the 16 saved above is replaced by the default.
  auto defaults = download_settings_save(t.store(), json::Value::parse(R"({"settings":{}})"));
  EXPECT_EQ(json::write(*defaults), json::write(download_settings_json(DownloadSettings{})));

  // 300 does not fit the field's eight bits, so it fails while being read and the message carries
  // the format prefix.
  auto wide = download_settings_save(t.store(), json::Value::parse(R"({"settings":{"max_connections":300}})"));
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().chain(), "下载设置格式无效: invalid value: integer `300`, expected u8");
  auto none = download_settings_save(t.store(), json::Value::parse("[]"));
  EXPECT_EQ(none.error().text(), kTextBadSettings);
  // 0 fits the type and passes the read, then fails the bounds check when the record is saved.
  // That is why this message has no format prefix.
  auto bounds = download_settings_save(
      t.store(), json::Value::parse(R"({"settings":{"max_connections":0,"segment_mib":100}})"));
  EXPECT_EQ(bounds.error().chain(), "最大并发数必须在 1–16 之间");
  EXPECT_EQ(load_download_settings(t.store())->max_connections, 8);  // the defaults saved last stay
}

// --- single stream ---------------------------------------------------------

TEST(ResumableDownload, ResumesRestartsAndRefusesBadRanges) {
  FakeHttpServer server;
  const std::string body(1000, 'b');
  // One row describes a transfer from start to end: what is on disk, what the server answers in
  // turn, and what must be left. An expected size of 0 means the size is unknown, so a 1000 byte
  // body is accepted without a length check.
  struct Case {
    std::string name;
    std::string on_disk;
    std::uint64_t expected;
    std::vector<Reply> replies;
    std::string error;        // empty: success
    std::string file;         // the file afterwards
    std::vector<std::optional<std::string>> ranges;  // Range header of each request
  };
  // The header and the body are set independently, so a row can pair a Content-Range with bytes
  // that do not match it.
  auto part = [&](std::string cr, std::string b) {
    return Reply::bytes(206, std::move(b), "application/octet-stream").header("Content-Range", std::move(cr));
  };
  const std::string on_disk(100, 'b');
  // Two outcomes matter here. A 404 or an unusable 206 leaves the 100 bytes on disk untouched, so
  // a later call can still resume. A 200 or a 416 means the old bytes cannot be continued, and the
  // file is written again from its start; after a 416 that takes a second request without a Range
  // header.
  const std::vector<Case> cases = {
      {"complete already", body, 1000, {}, "", body, {}},
      {"longer than expected", body + "xx", 1000, {Reply::bytes(200, body, "x")}, "", body, {std::nullopt}},
      {"resume", on_disk, 0, {part("bytes 100-999/1000", body.substr(100))}, "", body, {"bytes=100-"}},
      {"end not read", on_disk, 0, {part("bytes 100-5/1000", body.substr(100))}, "", body, {"bytes=100-"}},
      {"200 restarts", "zz", 0, {Reply::bytes(200, body, "x")}, "", body, {"bytes=2-"}},
      {"416 asks again", on_disk, 0, {Reply::empty(416), Reply::bytes(200, body, "x")}, "", body,
       {"bytes=100-", std::nullopt}},
      {"404", on_disk, 0, {Reply::text(404, "no")}, "HTTP 404 Not Found", on_disk, {"bytes=100-"}},
      {"start differs", on_disk, 0, {part("bytes 0-999/1000", body)}, "服务器返回的续传起点与本地不一致", on_disk, {"bytes=100-"}},
      {"star total", on_disk, 0, {part("bytes 100-999/*", body)}, "续传范围无效", on_disk, {"bytes=100-"}},
      {"capital", on_disk, 0, {part("Bytes 100-999/1000", body)}, "续传范围无效", on_disk, {"bytes=100-"}},
      {"no header", on_disk, 0, {Reply::bytes(206, body, "x")}, "续传缺少 Content-Range", on_disk, {"bytes=100-"}},
      {"length differs", "", 999, {Reply::bytes(200, body, "x")}, kTextSizeMismatch, "", {std::nullopt}},
      {"204", "", 0, {Reply::empty(204)}, "不支持的下载响应 204 No Content", "", {std::nullopt}},
      {"short body", "", 0, {[&] { Reply r = Reply::bytes(200, body.substr(0, 600), "x"); r.content_length = 1000; return r; }()},
       "", "", {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path file = t / "f.part";
    if (!c.on_disk.empty()) write_file(file, c.on_disk);
    // The server is shared by all rows, so its log is emptied to let the request count below
    // belong to this row alone.
    server.clear_requests();
    if (!c.replies.empty()) server.route("GET", "/f", c.replies);
    auto s = resumable_download(client(), server.base_url() + "/f", file, c.expected, kNever, no_progress);
    // This row's empty error would otherwise be taken to mean success, so it is checked here and
    // skips the comparisons below.
    if (c.name == "short body") {
      // The connection ends early: the bytes so far stay for the next call.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(fs::file_size(file), 600u);
      continue;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().chain();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.error);
    }
    // A missing file counts as empty, so rows that start with nothing on disk need not say whether
    // a file was created.
    EXPECT_EQ(fs::exists(file) ? read_file(file) : "", c.file);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.ranges.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      // An expected value of nullopt means that the request must carry no Range header at all.
      EXPECT_EQ(reqs[i].header("Range"), c.ranges[i]);
      // A compressed body would have other byte offsets than the file, so resuming by length
      // requires the plain encoding.
      EXPECT_EQ(reqs[i].header("Accept-Encoding"), "identity");
      EXPECT_EQ(reqs[i].header("User-Agent"), kDownloadUserAgent);
    }
  }
}

TEST(ResumableDownload, DigestWhileStreamingProgressAndPause) {
  FakeFileServer files(3 * kMiB);
  TempDir t;
  fs::path part = t / "x.part";
  // The first 12345 bytes are already on disk and are not streamed again. The digest reported for
  // the transfer must cover them too, which the comparison with the server's digest of the whole
  // file proves.
  write_file(part, files.bytes(0, 12345));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  util::FileDigest d;
  auto s = resumable_download(client(), files.url(), part, files.size(), kNever,
                              [&](std::uint64_t a, std::uint64_t b) { seen.emplace_back(a, b); }, &d);
  ASSERT_TRUE(s.ok()) << s.error().chain();
  EXPECT_EQ(d.hex, files.sha256());
  EXPECT_EQ(d.size, files.size());
  EXPECT_EQ(util::sha256_file(part)->hex, files.sha256());
  ASSERT_GE(seen.size(), 2u);  // the first chunk at once, the end always
  EXPECT_EQ(seen.back(), Range(files.size(), files.size()));
  EXPECT_EQ(files.ranges_served().at(0).first, 12345u);

  // A stop after a chunk leaves the bytes flushed; the next call resumes.
  fs::path paused = t / "p.part";
  // At 4 MiB a second the 3 MiB file needs about 0.75 s, which leaves time for the stop set in the
  // first progress call to land before the end.
  files.set_faults({.rate_per_connection = 4 * kMiB});
  std::atomic<bool> stop{false};
  auto r = resumable_download(client(), files.url(), paused, files.size(), stop_flag_probe(stop),
                              [&](std::uint64_t done, std::uint64_t) { stop = done > 0; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kTextPaused);
  auto kept = fs::file_size(paused);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, files.size());
  // The kept bytes must be an exact prefix of the file, because a resume continues from the file's
  // length and does not look at its content.
  EXPECT_EQ(read_file(paused), files.bytes(0, kept));
  EXPECT_EQ(resumable_download(client(), files.url(), paused, 0, stop_flag_probe(stop), no_progress).error().text(),
            kTextPaused);  // asked before anything is sent
}

TEST(ResumableDownload, Reporters) {
  std::vector<std::string> lines;
  PercentReporter percent("模型 a", [&](const std::string& l) {
    lines.push_back(l);
    return Status();
  });
  // 150 of 1000 is 15% and prints nothing, while 250, 600 and 1000 each print a line. The line
  // shows the real percentage reached.
  for (std::uint64_t d : {150, 250, 600, 1000}) percent(d, 1000);
  EXPECT_EQ(lines, (std::vector<std::string>{"模型 a 下载进度 25%", "模型 a 下载进度 60%", "模型 a 下载进度 100%"}));

  testing::StudioFixture t;
  // The clock is a local variable captured by reference, so the test moves time forward itself and
  // the speeds come out exact.
  auto now = std::chrono::steady_clock::time_point{} + 10s;
  DownloadProgressReporter report(t.store(), Transfer{"comfy", "ComfyUI", "running", 0, 0, 0, ""},
                                  [&] { return now; });
  report(0, 100);
  now += 2s;
  // 60 bytes over the 2 s since the first report gives the speed of 30 bytes per second.
  report(60, 100);
  EXPECT_EQ(get_transfer(t.store(), "comfy")->value(), (Transfer{"comfy", "ComfyUI", "running", 60, 100, 30, "正在下载"}));
  now += 500ms;
  // The count drops from 60 to 10. The speed must be 0 here, since an unsigned difference would
  // wrap to a huge number.
  report(10, 100);  // started over
  EXPECT_EQ(get_transfer(t.store(), "comfy")->value().bytes_per_second, 0u);
  // Reaching the total changes the text to the verify or install stage and sets the speed to 0.
  report(100, 100);
  EXPECT_EQ(get_transfer(t.store(), "comfy")->value(),
            (Transfer{"comfy", "ComfyUI", "running", 100, 100, 0, "正在校验或安装"}));
}

// --- segmented -------------------------------------------------------------

struct Segmented {
  // This must stay declared before target, whose initializer uses it.
  TempDir t;
  fs::path target = t / "model.safetensors";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

  // Without a digest the server's own is used, so a plain run is expected to verify. Passing
  // another digest provokes a mismatch, and passing urls replaces the single default source.
  // Progress pairs pile up over repeated runs.
  Result<fs::path> run(FakeFileServer& files, const DownloadSettings& s, const CancelProbe& stop = kNever,
                       std::optional<std::string> sha = std::nullopt, std::vector<std::string> urls = {}) {
    if (urls.empty()) urls = {files.url()};
    return segmented_download(client(), urls, target, sha.value_or(files.sha256()), files.size(), s, stop,
                              [&](std::uint64_t a, std::uint64_t b) { progress.emplace_back(a, b); });
  }
  // True while either form of unfinished work remains: the single stream's partial file or the
  // segments folder. A finished download must remove both.
  bool leftovers() const {
    return fs::exists(partial_file(target)) || fs::exists(segments_folder(target));
  }
};

TEST(SegmentedDownload, FetchesSegmentsInParallelAndVerifies) {
  // Segments start at 0, 4, 8, 12 and 16 MiB. The last holds 2 MiB and 5 bytes, so an uneven tail
  // is covered as well.
  FakeFileServer files(18 * kMiB + 5);
  Segmented d;
  auto got = d.run(files, small_segments());
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(*got, d.target);
  EXPECT_EQ(util::sha256_file(d.target)->hex, files.sha256());
  EXPECT_FALSE(d.leftovers());
  auto ranges = files.ranges_served();
  ASSERT_EQ(ranges.size(), 1u + 5u);  // the probe, then five 4 MiB segments
  // Only the probe's place in the log is fixed. The segments run in parallel and may be logged in
  // any order.
  EXPECT_EQ(ranges[0], Range(0, 0));
  EXPECT_EQ(d.progress.back(), Range(files.size(), files.size()));

  // Present and verified: returned without a request.
  files.clear_log();
  ASSERT_TRUE(d.run(files, small_segments()).ok());
  EXPECT_TRUE(files.ranges_served().empty());
  // A file at the target with the wrong digest is reported and left as it is, not overwritten,
  // since the download cannot know whose file it is.
  write_file(d.target, "tampered");
  EXPECT_EQ(d.run(files, small_segments()).error().text(), kTextCachedFileBad);
  EXPECT_EQ(read_file(d.target), "tampered");
}

TEST(SegmentedDownload, ServersThatDoNotHonourRangesGetOneStream) {
  struct Case {
    std::string name;
    FileFaults faults;
  };
  // The first row is refused at the probe, before any segment starts. In the second the probe is
  // honoured and the segment requests are not, so the fall-back to one stream has to happen after
  // the parallel work began.
  const Case cases[] = {
      {"probe answered 200", {.ignore_ranges = true}},
      {"segments answered 200", {.honour_ranges_first = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileServer files(9 * kMiB);
    files.set_faults(c.faults);
    Segmented d;
    auto got = d.run(files, small_segments());
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(util::sha256_file(d.target)->hex, files.sha256());
    EXPECT_FALSE(d.leftovers());
  }
  // Serial settings without a cache send no probe at all.
  FakeFileServer files(9 * kMiB);
  Segmented d;
  auto serial = small_segments();
  serial.parallel = false;
  ASSERT_TRUE(d.run(files, serial).ok());
  ASSERT_EQ(files.ranges_served().size(), 1u);
  EXPECT_EQ(files.ranges_served()[0], Range(0, files.size() - 1));
}

TEST(SegmentedDownload, SegmentFaultsAreRetried) {
  struct Case {
    std::string name;
    FileFaults faults;
    // False for a fault that costs no further request.
    bool asked_again = true;
  };
  // Each fault lands on a segment request, after the probe.
  const Case cases[] = {
      {"reset mid body", {.after_requests = 1, .reset_mid_body = 2}},
      {"stall mid body", {.after_requests = 1, .stall_mid_body = 1}},
      // Every byte arrived before the connection broke: nothing is asked again.
      {"wrong length", {.after_requests = 1, .wrong_length = 2}, false},
      {"5xx burst", {.after_requests = 1, .fail_5xx = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileServer files(12 * kMiB);
    files.set_faults(c.faults);
    Segmented d;
    // A row injects at most two faults, so even if both hit the same segment they stay within its
    // three retries.
    auto s = small_segments(2);
    s.segment_retries = 3;
    auto got = d.run(files, s);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(util::sha256_file(d.target)->hex, files.sha256());
    EXPECT_FALSE(d.leftovers());
    // The probe and three segments, and the failed attempts again.
    if (c.asked_again) {
      // Only a lower bound is checked: one more than the four requests of an undisturbed run is
      // enough to show a retry.
      EXPECT_GT(files.http().request_count(), 1u + 3u);
    } else {
      EXPECT_EQ(files.http().request_count(), 1u + 3u);
    }
  }
}

TEST(SegmentedDownload, AWorkerErrorIsReportedAsItself) {
  // The probe is honoured; then the first segment meets a 503 while the
  // second is answered with the whole file. The 503 is the answer, not a
  // quiet fall-back to one stream.
  const std::uint64_t size = 8 * kMiB;
  const std::string body(size, 'q');
  FakeHttpServer server;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> n{0};
  server.route("GET", "/f", [&](const testkit::RecordedRequest& r) {
    // The probe is answered before the gate below. It comes alone, so waiting there for a second
    // request would cost it the full 5 seconds.
    if (n++ == 0) return Reply::bytes(206, "q", "x").header("Content-Range", "bytes 0-0/" + std::to_string(size));
    {
      // Both segment answers leave together.
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // The time limit keeps the handler from hanging if the other segment's request never comes.
      cv.wait_for(lock, 5s, [&] { return arrived >= 2; });
    }
    // The 8 MiB file has two segments. The first asks for bytes=0-4194303 and matches this prefix;
    // the second asks for bytes=4194304-8388607 and gets the whole file with a 200.
    if (r.header("Range").value_or("").rfind("bytes=0-", 0) == 0) return Reply::text(503, "busy");
    return Reply::bytes(200, body, "x");
  });
  Segmented d;
  auto s = small_segments(2);
  // Without retries the single 503 is final for its segment, so the outcome does not depend on a
  // later attempt.
  s.segment_retries = 0;
  auto got = segmented_download(client(), {server.base_url() + "/f"}, d.target, util::sha256_hex(body), size, s,
                                kNever, no_progress);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "HTTP 503 Service Unavailable");
  EXPECT_EQ(describe_download_failure(got.error()), "下载源返回 HTTP 503");
  EXPECT_FALSE(fs::exists(d.target));

  FakeFileServer files(6 * kMiB);
  // More failures than the retries can use up, so the last 503 must surface as the error.
  files.set_faults({.fail_5xx = 1000});
  auto storm = d.run(files, small_segments());
  ASSERT_FALSE(storm.ok());
  EXPECT_EQ(storm.error().text(), "HTTP 503 Service Unavailable");
}

TEST(SegmentedDownload, WrongDigestsAreSetAsideAndOnlyTheNewestKept) {
  FakeFileServer files(5 * kMiB);
  Segmented d;
  // Has the length of a digest but does not match the served bytes, so the transfer itself
  // completes and the failure comes at the final check.
  const std::string wrong(64, '0');
  for (int i = 0; i < 3; ++i) {
    auto got = d.run(files, small_segments(), kNever, wrong);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), kTextDigestMismatch);
  }
  // A fresh transfer with the wrong digest is not fetched a second time.
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel ? "segmented" : "one stream");
    files.clear_log();
    auto settings = small_segments();
    settings.parallel = parallel;
    ASSERT_FALSE(d.run(files, settings, kNever, wrong).ok());
    // The segmented path sends the file once plus the probe's single byte, and one stream sends
    // just the file. A second fetch after the mismatch would double the total.
    EXPECT_EQ(files.body_bytes_sent(), files.size() + (parallel ? 1 : 0));
  }
  int bad = 0;
  for (const auto& e : fs::directory_iterator(d.t.path()))
    if (e.path().filename().string().rfind("model.bad-", 0) == 0) ++bad;
  // Five runs failed the digest check above, and each newer rejected file must have replaced the
  // one before it.
  EXPECT_EQ(bad, 1);
  EXPECT_FALSE(fs::exists(d.target));
}

TEST(SegmentedDownload, AFileThatChangesIsFetchedAgainFromScratch) {
  // This server is never asked for anything. It supplies the digest that the 9 MiB file has after
  // its content changes, which the transfer below must end up with.
  FakeFileServer later(9 * kMiB);
  later.change_content();
  const std::string final_sha = later.sha256();
  FakeFileServer files(9 * kMiB);
  // The probe and the first segment see the old bytes, the rest the new.
  files.set_faults({.change_after = 2});
  Segmented d;
  // One connection keeps the requests in order, so it is certain which segment receives the old
  // bytes.
  auto got = d.run(files, small_segments(1), kNever, final_sha);
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(util::sha256_file(d.target)->hex, final_sha);
  // Mixed bytes were caught and the file fetched again in one stream.
  EXPECT_EQ(files.ranges_served().back(), Range(0, files.size() - 1));
}

TEST(SegmentedDownload, PauseKeepsTheCacheAndTheResumeSkipsFinishedSegments) {
  // Six segments over two connections at 16 MiB a second each take about 0.75 s, long enough for
  // the thread below, which looks every 10 ms, to stop the transfer part way.
  FakeFileServer files(24 * kMiB);
  files.set_faults({.rate_per_connection = 16 * kMiB});
  Segmented d;
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    // Gives up after about 4 seconds, so the join below returns even if two finished segments are
    // never seen.
    for (int i = 0; i < 400 && !stop; ++i) {
      std::this_thread::sleep_for(10ms);
      // The folder does not exist until the download creates it. With an error code the iterator
      // is then simply empty instead of throwing.
      std::error_code ec;
      int done = 0;
      for (const auto& e : fs::directory_iterator(segments_folder(d.target), ec))
        if (e.path().extension() == ".done" && fs::file_size(e.path()) == 0) ++done;
      if (done >= 2) stop = true;
    }
  });
  auto paused = d.run(files, small_segments(2), stop_flag_probe(stop));
  stopper.join();
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error().text(), kTextPaused);
  ASSERT_TRUE(fs::exists(segments_folder(d.target) / "data"));
  std::vector<std::uint64_t> finished;
  // The plan's end is the last byte itself, while the marker call takes the position after it,
  // hence the + 1. A segment is finished when its marker gives its full length.
  for (const auto& seg : segment_plan_new(files.size(), 4))
    if (read_segment_marker(segments_folder(d.target), seg.start, seg.end + 1) == seg.length())
      finished.push_back(seg.start);
  ASSERT_GE(finished.size(), 2u);

  files.clear_log();
  files.set_faults({});
  auto resumed = d.run(files, small_segments(2));
  ASSERT_TRUE(resumed.ok()) << resumed.error().chain();
  EXPECT_EQ(util::sha256_file(d.target)->hex, files.sha256());
  // The probe and the first segment both start at 0, so last > 0 is needed to keep the probe from
  // being taken for a repeated segment.
  for (const auto& [first, last] : files.ranges_served()) {
    for (auto start : finished) EXPECT_FALSE(first == start && last > 0) << first;
  }
}

TEST(SegmentedDownload, TheSecondCallForATargetWaitsForTheFirst) {
  FakeFileServer files(6 * kMiB);
  files.set_faults({.rate_per_connection = 8 * kMiB});
  Segmented d;
  // Written by the other thread and read only after the join, so it needs no lock.
  Result<fs::path> first = Error("not run");
  std::thread a([&] { first = d.run(files, small_segments()); });
  // Waiting for a request on the server proves that the first call is under way before the second
  // begins. At 8 MiB a second its 4 MiB segment takes about half a second, so the two calls
  // overlap.
  ASSERT_TRUE(files.http().wait_for_requests(1, 5s));
  auto second = d.run(files, small_segments());
  a.join();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(files.ranges_served().size(), 3u);  // the first call's only: probe and two segments
}

TEST(SegmentedDownload, NoSourceAndAllSourcesFailing) {
  FakeFileServer files(10);
  Segmented d;
  EXPECT_EQ(segmented_download(client(), {}, d.target, files.sha256(), 10, small_segments(), kNever, no_progress)
                .error()
                .text(),
            kTextNoSource);
  // No route is set here, so the first source fails and the list has to be followed to the next
  // one.
  FakeHttpServer missing;
  auto got = d.run(files, small_segments(), kNever, std::nullopt, {missing.base_url() + "/x", files.url()});
  ASSERT_TRUE(got.ok()) << got.error().chain();  // the second source serves it
}

// Bytes of the file that the GETs to `path` asked for, the one-byte probe left out.
std::uint64_t bytes_asked(const FakeFileServer& files, const std::string& path) {
  std::uint64_t sum = 0;
  for (const auto& r : const_cast<FakeFileServer&>(files).http().requests_to(path)) {
    auto range = r.header("Range");
    // A request without a byte range asks for the whole file and is counted at full size.
    if (!range || range->rfind("bytes=", 0) != 0) {
      sum += files.size();
      continue;
    }
    std::string spec = range->substr(6);
    auto dash = spec.find('-');
    std::uint64_t first = std::stoull(spec.substr(0, dash));
    // An open range such as bytes=100- runs to the last byte: for a file of 1000 bytes it counts
    // 900, since both ends are included.
    std::uint64_t last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : files.size() - 1;
    if (last == 0) continue;
    sum += last - first + 1;
  }
  return sum;
}

// Bytes the segment markers hold for `target`.
std::uint64_t bytes_marked(const fs::path& target, std::uint64_t size, std::uint64_t segment_mib) {
  // Adds finished segments at full length and unfinished ones at the part their marker vouches
  // for.
  std::uint64_t sum = 0;
  for (const auto& s : segment_plan_new(size, segment_mib)) sum += read_segment_marker(segments_folder(target), s.start, s.end + 1);
  return sum;
}

// A segmented download in a child process, killed mid-transfer, resumes
// from what its markers hold: finished segments and the durable part of
// the unfinished ones are not fetched again, and no corrupt file is left.
// The resume asks under another name, so requests the dying child had
// already sent are not counted as the resume's.
TEST(SegmentedDownload, KilledChildResumesFromWhatItsMarkersHold) {
  // A separate process is needed because a kill must end the download with no chance to clean up
  // or write a last marker.
  auto child_program = testkit::built_program("download_child");
  ASSERT_FALSE(child_program.empty());
  struct Case {
    std::string name;
    std::uint64_t size, rate;
    std::function<bool(const fs::path& target)> ready;  // when to kill
  };
  auto finished = [](const fs::path& target, std::uint64_t size) {
    std::size_t n = 0;
    for (const auto& s : segment_plan_new(size, 4))
      if (read_segment_marker(segments_folder(target), s.start, s.end + 1) == s.length()) ++n;
    return n;
  };
  // The 40 MiB file has ten segments, and the kill comes once four are finished, with at least 16
  // MiB kept. The 8 MiB file has two, and 2 MiB marked in total is less than one whole segment, so
  // partial markers count there.
  const Case cases[] = {
      {"some segments finished", 40 * kMiB, 6 * kMiB,
       [&](const fs::path& t) { return finished(t, 40 * kMiB) >= 4; }},
      // Each 4 MiB segment takes 8 s here: only the markers a running
      // segment moves as bytes arrive can keep its bytes over a kill.
      {"every segment half way", 8 * kMiB, kMiB / 2,
       [&](const fs::path& t) { return bytes_marked(t, 8 * kMiB, 4) >= 2 * kMiB; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileServer files(c.size);
    files.set_faults({.rate_per_connection = c.rate});
    Segmented d;
    platform::ProcessOptions o;
    o.program = child_program;
    o.args = {"download", files.url(), d.target.string(), files.sha256(), std::to_string(files.size()), "4", "4"};
    auto child = platform::spawn_process(o);
    ASSERT_TRUE(child.ok());
    // Waits at most about 30 seconds. The loop can also end by running out, which is why the
    // condition is asserted again after the kill.
    for (int i = 0; i < 3000 && !c.ready(d.target); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(child->kill().ok());
    (void)child->wait();
    // Read once the child is gone, so the markers can no longer move and the number can be
    // compared exactly.
    const std::uint64_t kept = bytes_marked(d.target, files.size(), 4);
    ASSERT_TRUE(c.ready(d.target));
    ASSERT_LT(kept, files.size());
    EXPECT_FALSE(fs::exists(d.target));

    files.set_faults({});
    auto resumed = d.run(files, small_segments(4), kNever, std::nullopt, {files.url("resumed.bin")});
    ASSERT_TRUE(resumed.ok()) << resumed.error().chain();
    EXPECT_EQ(util::sha256_file(d.target)->hex, files.sha256());
    EXPECT_FALSE(d.leftovers());
    // An exact match works both ways: a larger sum means kept bytes were fetched again, a smaller
    // one means missing bytes were never asked for. With 16 MiB kept of 40, the resume must ask
    // for 24 MiB.
    EXPECT_EQ(bytes_asked(files, "/files/resumed.bin"), files.size() - kept);
  }
}

// A slow link finishes: a segment fails only when nothing arrives for the
// stall limit, and what a failed attempt received is kept, so no byte is
// served twice.
TEST(SegmentedDownload, SlowLinksFinishWithoutFetchingAnythingTwice) {
  struct Case {
    std::string name;
    FileFaults faults;
  };
  const Case cases[] = {
      // A 4 MiB segment takes about 3 s, longer than the 2 s limit.
      {"paced below the limit", {.rate_per_connection = 3 * kMiB / 2}},
      {"stalled half way", {.after_requests = 1, .stall_mid_body = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two segments, one for each connection. In the stall row both can therefore be cut half way
    // and have to continue from the bytes they already hold.
    FakeFileServer files(8 * kMiB);
    files.set_faults(c.faults);
    Segmented d;
    auto got = d.run(files, small_segments(2));
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(util::sha256_file(d.target)->hex, files.sha256());
    EXPECT_EQ(files.body_bytes_sent(), files.size() + 1);  // and the probe's byte
  }
}

// Segments that keep failing over several connections leave the rest to
// one connection, which keeps every byte already received.
TEST(SegmentedDownload, SegmentsThatKeepFailingGoOnOverOneConnection) {
  // A host that serves one transfer at a time and answers 503 to any
  // request made while one runs; its bodies are paced, so little is in
  // flight when a connection is cut.
  const std::uint64_t size = 12 * kMiB;
  // Used only as a source of content and its digest; the requests go to the server below.
  FakeFileServer bytes(size);
  const std::string sha = bytes.sha256();
  FakeHttpServer server;
  std::atomic<int> running{0};
  std::atomic<std::uint64_t> sent{0};
  server.route_raw("GET", testkit::Match::exact("/f"), [&](const testkit::RecordedRequest& r, testkit::RawConnection& conn) {
    std::string spec = r.header("Range").value_or("bytes=0-").substr(6);
    auto dash = spec.find('-');
    std::uint64_t first = std::stoull(spec.substr(0, dash));
    std::uint64_t last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : size - 1;
    // fetch_add returns the count before this request, so anything above 0 means another transfer
    // is running. The probe, whose last byte is 0, is never refused.
    if (running.fetch_add(1) > 0 && last > 0) {
      // The refused request takes back its own count. Without this the host would look busy for
      // good and refuse every later segment.
      running.fetch_sub(1);
      conn.write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    conn.write("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
               std::to_string(last) + "/" + std::to_string(size) + "\r\nContent-Length: " +
               std::to_string(last - first + 1) + "\r\nConnection: close\r\n\r\n");
    for (std::uint64_t at = first; at <= last;) {
      std::uint64_t n = std::min<std::uint64_t>(64 * 1024, last + 1 - at);
      // A failed write means the client closed the connection. Leaving the loop still reaches the
      // decrement at the end, which frees the host for the next request.
      if (!conn.write(bytes.bytes(at, n))) break;
      sent += n;
      at += n;
      // 64 KiB every 5 ms is at most 12.5 MiB a second, so a 4 MiB segment holds the host for
      // about a third of a second while the others are turned away.
      std::this_thread::sleep_for(5ms);
    }
    running.fetch_sub(1);
  });
  Segmented d;
  auto s = small_segments(3);
  // Three connections compete for a host that serves one, and with a single retry the refused
  // segments soon run out of attempts. That brings about the change to one connection.
  s.segment_retries = 1;
  auto got = segmented_download(client(), {server.base_url() + "/f"}, d.target, sha, size, s, kNever, no_progress);
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(util::sha256_file(d.target)->hex, sha);
  // Only what was in flight when the parallel attempts were cut is served again.
  EXPECT_LE(sent.load(), size + 1 + kMiB);
}

}  // namespace
}  // namespace tessarix::studio
