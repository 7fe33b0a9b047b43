// Reference media of media jobs: the public-address rule, downloads from a
// loopback HTTPS server with a test certificate authority (reachable only
// through the test switch), pinned addresses, redirects and caps; image
// slots; local and downloaded audio with its conversion by PyAV.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <httplib.h>

#include "core/image/test_images.h"
#include "platform/process/process.h"
#include "src/local_api/media/field_checks.h"
#include "src/local_api/media/reference_media.h"
#include "src/local_api/media/test_https.h"
#include "tests/local_api_doubles/media_api_fixture.h"
#include "tests/testkit/processes.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::local_api {
namespace {

using testing::SwitchScope;
using testing::TestHttps;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Success is folded into the text "ok", so one string comparison covers both outcomes and an
// unexpected issue shows its own message in the test output.
std::string message_of(const Checked<std::string>& r) { return r.ok() ? "ok" : r.issue().message; }

// The server stays up through the whole test, so the zero request count at the end shows that each
// refusal came before a connection and not from a failed one.
TEST(ReferenceDownload, WithoutTheTestSwitchLoopbackIsRefusedBeforeAnyConnection) {
  TestHttps https;
  https.serve("/a.png", "x");
  SwitchScope scope(nullptr);
  auto r = fetch_reference_media("https://localhost/a.png");
  EXPECT_EQ(message_of(r), "素材地址不在允许的公网范围");
  EXPECT_FALSE(r.issue().retryable);
  reference_media_settings().resolve = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"8.8.8.8", "10.0.0.7"};
  };
  EXPECT_EQ(message_of(fetch_reference_media("https://mixed.test/a.png")), "素材地址不在允许的公网范围");
  // A failed lookup may be passing trouble and is retryable, unlike the address refusal above,
  // which would come out the same again.
  reference_media_settings().resolve = [](const std::string&) -> Result<std::vector<std::string>> {
    return Error("no such host");
  };
  auto unresolved = fetch_reference_media("https://nowhere.test/a.png");
  EXPECT_EQ(message_of(unresolved), "无法解析素材地址");
  EXPECT_TRUE(unresolved.issue().retryable);
  // The failing resolver is still installed, so getting the range message and not the lookup
  // message shows that the IPv6 literal was judged without a lookup.
  EXPECT_EQ(message_of(fetch_reference_media("https://[::1]/a.png")), "素材地址不在允许的公网范围");
  EXPECT_EQ(https.requests, 0);
}

TEST(ReferenceDownload, EveryFormOfAHostIsReadAsABrowserReadsItBeforeItsAddressIsChecked) {
  TestHttps https;
  https.serve("/a.png", "x");
  SwitchScope scope(nullptr);
  std::vector<std::string> resolved;
  // The private answer gives the same message as a refused literal, so the message alone cannot
  // tell the two apart; the recorded hosts show whether a numeric form was mistaken for a name.
  reference_media_settings().resolve = [&](const std::string& host) -> Result<std::vector<std::string>> {
    resolved.push_back(host);
    return std::vector<std::string>{"10.0.0.1"};  // names lead to a private address here
  };
  // Private and loopback addresses, in the forms a browser reads as them.
  for (const char* refused :
       {"https://2130706433/a.png", "https://0x7f000001/a.png", "https://0x7f.1/a.png", "https://127.1/a.png",
        "https://0177.0.0.1/a.png", "https://127.0.0.1./a.png", "https://%31%32%37.0.0.1/a.png",
        "https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/a.png", "https://167772161/a.png",
        "https://0xa.0.0.1/a.png", "https://192.168.257/a.png", "https://0/a.png", "https://0x0/a.png",
        "https://169.254.169.254./a.png", "https://0xA9FEA9FE/a.png", "https://[::ffff:7f00:1]/a.png"}) {
    // The URL check by itself accepts these forms, which places the refusal in the address check
    // made by the fetch.
    ASSERT_TRUE(check_public_https_url(refused).ok()) << refused;
    EXPECT_EQ(message_of(fetch_reference_media(refused)), "素材地址不在允许的公网范围") << refused;
  }
  // The streamed text is evaluated only when the expectation fails, so front() is not called on
  // the empty vector.
  EXPECT_TRUE(resolved.empty()) << "an address was resolved as a name: " << resolved.front();
  // The literal is split after \xBC because a hex escape would otherwise swallow the following
  // "c". The resolver must receive the name in its ASCII (punycode) form.
  EXPECT_EQ(message_of(fetch_reference_media("https://b\xC3\xBC" "cher.example/a.png")), "素材地址不在允许的公网范围");
  EXPECT_EQ(resolved, std::vector<std::string>{"xn--bcher-kva.example"});
  EXPECT_EQ(https.requests, 0);

  // The public ones are valid references.
  for (auto [url, host] : {std::pair{"https://134744072/", "8.8.8.8"}, {"https://0x08080808/", "8.8.8.8"},
                           {"https://8.8.4.4./", "8.8.4.4"}, {"https://b\xC3\xBC" "cher.example/", "xn--bcher-kva.example"}}) {
    auto checked = check_public_https_url(url);
    ASSERT_TRUE(checked.ok()) << url;
    EXPECT_EQ(checked->host, host) << url;
    EXPECT_TRUE(is_reference_source(url)) << url;
  }
}

// The chain r1, r2, r3, r4, img takes exactly four redirects and succeeds. Starting at r0 adds a
// fifth and fails, so the pair fixes the limit from both sides.
TEST(ReferenceDownload, FollowsUpToFourRedirectsEachCheckedAgain) {
  TestHttps https;
  SwitchScope scope(&https);
  https.serve("/img", "image bytes");
  https.redirect("/r1", "/r2");
  https.redirect("/r2", "https://media.test/r3", 301);
  https.redirect("/r3", "r4");
  https.redirect("/r4", "/img", 307);
  https.redirect("/r0", "/r1");
  https.redirect("/to-http", "http://localhost/img");
  https.redirect("/to-private", "https://private.test/img");
  https.server->Get("/no-location", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  // Only private.test leads to a private address, so its refusal shows that the rule is applied to
  // the redirect's target as well as to the first host.
  reference_media_settings().resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "private.test") return std::vector<std::string>{"10.0.0.1"};
    return std::vector<std::string>{"127.0.0.1"};
  };
  EXPECT_EQ(message_of(fetch_reference_media("https://localhost/r1")), "ok");
  EXPECT_EQ(*fetch_reference_media("https://localhost/r1"), "image bytes");
  EXPECT_EQ(message_of(fetch_reference_media("https://localhost/r0")), "素材下载重定向无效");
  EXPECT_EQ(message_of(fetch_reference_media("https://localhost/to-http")), "素材跳转到不支持的地址");
  EXPECT_EQ(message_of(fetch_reference_media("https://localhost/to-private")), "素材地址不在允许的公网范围");
  EXPECT_EQ(message_of(fetch_reference_media("https://localhost/no-location")), "素材下载重定向无效");
}

// If checking and connecting each did their own lookup, a name could answer differently the second
// time. Counting the lookups shows that one answer serves both.
TEST(ReferenceDownload, TheAddressThatPassedTheCheckIsTheOneConnectedTo) {
  TestHttps https;
  SwitchScope scope(&https);
  https.serve("/img", "pinned");
  // "media.test" is known to no resolver but ours: reaching it proves the
  // pin, and the certificate is still checked against the name.
  std::atomic<int> lookups{0};
  reference_media_settings().resolve = [&](const std::string&) -> Result<std::vector<std::string>> {
    ++lookups;
    return std::vector<std::string>{"127.0.0.1"};
  };
  EXPECT_EQ(message_of(fetch_reference_media("https://media.test/img")), "ok");
  EXPECT_EQ(lookups, 1);
  // A name that answers a public address first and loopback second: the
  // connection goes to the first, never to this machine.
  lookups = 0;
  https.requests = 0;
  reference_media_settings().resolve = [&](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{lookups++ == 0 ? "100.128.0.1" : "127.0.0.1"};
  };
  auto r = fetch_reference_media("https://rebind.test/img");
  EXPECT_EQ(message_of(r), "素材下载连接失败");
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(https.requests, 0);
}

// The limit is inclusive: 33554432 bytes pass and 33554433 are refused.
TEST(ReferenceDownload, BodiesAreCappedAt32MiBAndStatusesTellRetries) {
  TestHttps https;
  SwitchScope scope(&https);
  https.serve("/exact", std::string(kMaxReferenceBytes, 'e'));
  https.serve("/over", std::string(kMaxReferenceBytes + 1, 'o'));
  // A chunked reply announces no length, so the cap has to hold on the bytes as they arrive and
  // not on a header.
  https.server->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      static const std::string block(1 << 20, 'c');
      // The stream ends only once its offset is past 34 MiB, well over the cap, so a client that
      // never stopped reading would still finish and fail the test instead of hanging.
      if (offset > kMaxReferenceBytes + (2u << 20)) {
        sink.done();
        return true;
      }
      return sink.write(block.data(), block.size());
    });
  });
  // 429 and 503 describe a passing state of the server and are retryable; 404 is not. The issue
  // carries this difference in its retryable flag.
  for (int status : {404, 429, 503}) {
    https.server->Get("/status" + std::to_string(status), [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
    });
  }
  auto exact = fetch_reference_media("https://localhost/exact");
  ASSERT_TRUE(exact.ok()) << exact.issue().message;
  EXPECT_EQ(exact->size(), kMaxReferenceBytes);
  EXPECT_EQ(message_of(fetch_reference_media("https://localhost/over")), "参考素材最多 32 MiB");
  EXPECT_EQ(message_of(fetch_reference_media("https://localhost/chunked")), "参考素材最多 32 MiB");
  EXPECT_FALSE(fetch_reference_media("https://localhost/status404").issue().retryable);
  EXPECT_TRUE(fetch_reference_media("https://localhost/status429").issue().retryable);
  EXPECT_TRUE(fetch_reference_media("https://localhost/status503").issue().retryable);
  EXPECT_EQ(fetch_reference_media("https://localhost/status503").issue().message, "素材地址返回错误");
}

TEST(ReferenceImages, EachFormatIsRecognisedByItsLeadingBytes) {
  EXPECT_EQ(*reference_image_format(image::testing::png_image(2, 2)), "png");
  EXPECT_EQ(*reference_image_format(image::testing::jpeg_image(2, 2)), "jpg");
  EXPECT_EQ(*reference_image_format(image::testing::webp_image(2, 2)), "webp");
  // The explicit lengths keep the embedded zero bytes, which a plain C string would cut off. These
  // formats are known but not accepted, and get another message than bytes that match nothing.
  for (std::string refused : {std::string("GIF89a...."), std::string("BM\0\0", 4), std::string("II*\0", 4),
                              std::string("\0\0\0\0ftypavif", 12), std::string("P6 2 2 255"), std::string("qoif")})
    EXPECT_EQ(reference_image_format(refused).issue().message, "参考图须为 PNG、JPEG 或 WebP") << refused;
  EXPECT_EQ(reference_image_format("random bytes").issue().message, "无法识别参考图格式");
  EXPECT_EQ(reference_image_format("").issue().message, "无法识别参考图格式");
  // 8192 pixels is the last accepted side length and 8193 the first refused; a height of 1 keeps
  // the pixel budget out of the result.
  EXPECT_TRUE(decode_reference_image(image::testing::png_image(8192, 1), "png").ok());
  EXPECT_FALSE(decode_reference_image(image::testing::png_image(8193, 1), "png").ok());
  // Half a JPEG still has valid leading bytes, so only decoding the pixels can show that it is cut
  // short.
  std::string jpeg = image::testing::jpeg_image(64, 64);
  EXPECT_FALSE(decode_reference_image(jpeg.substr(0, jpeg.size() / 2), "jpg").ok());
}

// The member t must stay declared before staging, whose initialiser reads t.scratch; members are
// initialised in order of declaration.
struct Staging : ::testing::Test {
  testing::MediaApiFixture t;
  fs::path staging = t.scratch / "staging";
  void SetUp() override { fs::create_directories(staging); }
};

// The addresses carry no file extension, so the staged names get theirs from the detected format.
// File numbers count from 0 like the list, which makes slot 1 reference-0.
TEST_F(Staging, ImageSlotsTakeTheStagedFilesInOrderAndThePlaceholderForTheRest) {
  TestHttps https;
  SwitchScope scope(&https);
  https.serve("/0", image::testing::png_image(4, 4));
  https.serve("/1", image::testing::jpeg_image(4, 4));
  https.serve("/2", image::testing::webp_image(4, 4));
  auto slots = stage_reference_images(*t.studio, {"https://localhost/0", "https://localhost/1", "https://localhost/2"},
                                      staging);
  ASSERT_TRUE(slots.ok()) << slots.issue().message;
  EXPECT_EQ((*slots)[0], (staging / "reference-0.png").string());
  EXPECT_EQ((*slots)[1], (staging / "reference-1.jpg").string());
  EXPECT_EQ((*slots)[2], (staging / "reference-2.webp").string());
  for (int i = 3; i < 10; ++i) EXPECT_EQ((*slots)[i], (t.scratch / "bundle-inputs" / "ideogram-empty-slot.png").string());

  https.serve("/gif", "GIF89a-not-allowed");
  // Resetting the counter leaves out the three downloads above, so the 2 expected below covers
  // only this call: one good image and the refused one.
  https.requests = 0;
  auto failed = stage_reference_images(
      *t.studio, {"https://localhost/0", "https://localhost/gif", "https://localhost/2"}, staging);
  ASSERT_FALSE(failed.ok());
  // The issue names the position in the caller's list, counted from 0, so the user can tell which
  // address to replace.
  EXPECT_EQ(failed.issue().field, "urls[1]");
  EXPECT_EQ(failed.issue().message, "参考图须为 PNG、JPEG 或 WebP");
  EXPECT_EQ(https.requests, 2) << "the third address is never fetched";
}

TEST_F(Staging, ASlotPastItsTimeLimitFailsRetryable) {
  TestHttps https;
  SwitchScope scope(&https);
  // The reply takes 1500 ms against a limit of 400 ms, so the connection succeeds and it is the
  // slot's time limit that ends the download.
  https.server->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "image/png");
  });
  reference_media_settings().item_limit = 400ms;
  auto r = stage_reference_images(*t.studio, {"https://localhost/slow"}, staging);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.issue().message, "参考图下载超时");
  EXPECT_TRUE(r.issue().retryable);
  EXPECT_EQ(r.issue().field, "urls[0]");
}

TEST_F(Staging, WithoutTheImageWorkflowsSourceNothingIsFetched) {
  // The address list is empty, yet the call still fails: the workflow's source is needed even when
  // every slot would hold the placeholder.
  ASSERT_TRUE(t.studio->store().remove("workflow-source", media_workflow_id("ideogram-46-dev")).ok());
  auto r = stage_reference_images(*t.studio, {}, staging);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.issue().code, "MODEL_NOT_READY");
}

using testing::make_tone;

// Copies four bytes in the machine's own order, which matches WAV's little-endian fields only on a
// little-endian host. The caller must make sure that at + 4 lies within the data.
std::uint32_t wav_u32(const std::string& wav, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, wav.data() + at, 4);
  return v;
}

TEST_F(Staging, LocalAudioMustLieInsideTheMediaInputsFolder) {
  const fs::path inputs = t.studio->data_dir() / "state" / "media-inputs";
  auto stage = [&](const fs::path& p) { return stage_reference_audio(*t.studio, p.string(), staging); };
  // Asked before this test has put anything in the folder, so the message tells the user to place
  // audio there. Once files exist, a missing one is reported as unreadable instead, as missing.wav
  // shows below.
  EXPECT_EQ(message_of(stage(inputs / "none.wav")), "请先将本机音频放入Tessarin state/media-inputs 目录");
  fs::path flac = make_tone(inputs / "voice.flac", 2, 44100, 1);
  auto ok = stage(flac);
  ASSERT_TRUE(ok.ok()) << ok.issue().message;
  EXPECT_EQ(*ok, (staging / "reference.wav").string());

  fs::path outside = make_tone(t.scratch / "outside" / "secret.flac", 2, 44100, 1);
  // The link lies inside the folder but its target does not, so the resolved path has to decide
  // and not the path as given.
  fs::create_symlink(outside, inputs / "link.flac");
  EXPECT_EQ(message_of(stage(inputs / "link.flac")), "本机参考音频须位于Tessarin state/media-inputs 目录");
  // The three ".." steps climb from media-inputs over state and the data directory, so the text
  // begins with the allowed folder while the file lies elsewhere.
  EXPECT_EQ(message_of(stage(inputs / ".." / ".." / ".." / "outside" / "secret.flac")),
            "本机参考音频须位于Tessarin state/media-inputs 目录");
  EXPECT_EQ(message_of(stage(t.scratch / "outside" / "secret.flac")),
            "本机参考音频须位于Tessarin state/media-inputs 目录");
  EXPECT_EQ(message_of(stage(inputs / "missing.wav")), "本机参考音频不可读");
  // A folder with an audio file's name exists and lies inside, so it passes the location check and
  // must be stopped by the file type.
  fs::create_directories(inputs / "folder.wav");
  EXPECT_EQ(message_of(stage(inputs / "folder.wav")), "参考音频须为不超过 32 MiB 的文件");
  testkit::write_file(inputs / "big.wav", std::string(kMaxReferenceBytes + 1, 'x'));
  EXPECT_EQ(message_of(stage(inputs / "big.wav")), "参考音频须为不超过 32 MiB 的文件");
  testkit::write_file(inputs / "cap.wav", std::string(kMaxReferenceBytes, 'x'));
  EXPECT_EQ(message_of(stage(inputs / "cap.wav")),
            "参考音频须为可解码的 WAV、FLAC、MP3 或 AAC/M4A，时长 1 至 30 秒")
      << "exactly 32 MiB is read and then judged by the conversion";
}

TEST_F(Staging, AFileTheUserMayNotReadIsUnreadable) {
  // Root reads any file, so the case runs as an unprivileged user.
  const fs::path inputs = t.studio->data_dir() / "state" / "media-inputs";
  const fs::path locked = inputs / "locked.wav";
  testkit::write_file(locked, "RIFF....WAVE");
  fs::permissions(locked, fs::perms::none);
  // Opens every folder from the inputs up to the scratch root to other users, so that the refusal
  // comes from the file's own mode and not from a closed parent. The loop ends only if the inputs
  // lie below the scratch folder.
  for (fs::path p = inputs; p != t.scratch.path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // The verdict comes back as an exit code, 0 only for the expected message, and is asserted by
  // the test itself.
  int code = testkit::exit_code_as(testkit::nobody(), [&] {
    auto r = stage_reference_audio(*t.studio, locked.string(), staging);
    return !r.ok() && r.issue().message == "本机参考音频不可读" ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

// The before_open hook runs after the path has been resolved and before the open, which makes the
// race happen on every run.
TEST_F(Staging, ALinkSwappedInAfterTheChecksCannotLeadTheReadOutside) {
  const fs::path inputs = t.studio->data_dir() / "state" / "media-inputs";
  fs::path outside = make_tone(t.scratch / "outside" / "secret.flac", 2, 44100, 1);
  fs::path voice = make_tone(inputs / "sub" / "voice.flac", 2, 44100, 1);
  // The file itself becomes a link: the open refuses to follow it.
  reference_media_settings().before_open = [&] {
    fs::remove(voice);
    fs::create_symlink(outside, voice);
  };
  EXPECT_EQ(message_of(stage_reference_audio(*t.studio, voice.string(), staging)), "本机参考音频不可读");
  // Its folder becomes a link: what was opened lies outside, which the
  // check after the open sees.
  fs::remove(voice);
  // The link left by the first case has just been removed, so this writes a fresh regular file and
  // does not write through the link to the outside one.
  make_tone(voice, 2, 44100, 1);
  // The outside folder needs a file of the same name; otherwise the open would fail as unreadable
  // and the check after it would not be reached.
  fs::copy_file(outside, t.scratch / "outside" / "voice.flac");
  reference_media_settings().before_open = [&] {
    fs::remove_all(inputs / "sub");
    fs::create_directory_symlink(t.scratch / "outside", inputs / "sub");
  };
  EXPECT_EQ(message_of(stage_reference_audio(*t.studio, voice.string(), staging)),
            "本机参考音频须位于Tessarin state/media-inputs 目录");
  // The hook holds references to this test's locals, while the settings live as long as the
  // process, so it must be cleared before they go out of scope.
  reference_media_settings().before_open = nullptr;
}

TEST_F(Staging, TheConversionTakesOneToThirtySecondsOfOneOrTwoChannels) {
  const fs::path dir = t.studio->data_dir() / "state" / "media-inputs";
  struct Case {
    const char* name;
    fs::path file;
    bool ok;
  };
  // The refused cases each break one rule: length below 1 s or above 30 s, container, channel
  // count, sample rate, or a video stream beside the audio.
  const std::vector<Case> cases = {
      {"10 s stereo mp3", make_tone(dir / "a.mp3", 10, 44100, 2), true},
      {"m4a", make_tone(dir / "b.m4a", 2, 44100, 1, {"-c:a", "aac"}), true},
      {"48 kHz wav of one second", make_tone(dir / "c.wav", 1, 48000, 1), true},
      {"0.5 s", make_tone(dir / "d.wav", 0.5, 48000, 1), false},
      {"31 s", make_tone(dir / "e.flac", 31, 16000, 1), false},
      {"ogg", make_tone(dir / "f.ogg", 2, 44100, 1, {"-c:a", "libvorbis"}), false},
      {"three channels", make_tone(dir / "g.wav", 2, 44100, 3), false},
      {"4000 Hz", make_tone(dir / "h.wav", 2, 4000, 1), false},
      {"mp4 with video",
       make_tone(dir / "i.mp4", 2, 44100, 1, {"-f", "lavfi", "-i", "color=c=red:s=32x32:d=2", "-c:a", "aac", "-shortest"}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder named after the file's stem, since the output is called
    // reference.wav every time; the checks after the loop read the one from "a".
    fs::path out = staging / c.file.stem();
    fs::create_directories(out);
    auto r = stage_reference_audio(*t.studio, c.file.string(), out);
    EXPECT_EQ(r.ok(), c.ok) << message_of(r);
    if (!r.ok()) {
      EXPECT_EQ(r.issue().code, "MEDIA_INVALID");
      EXPECT_EQ(r.issue().field, "reference_audio");
    }
  }
  std::string wav = testkit::read_file(staging / "a" / "reference.wav");
  // Guards the fixed header offsets read below.
  ASSERT_GT(wav.size(), 44u);
  // In the plain 44-byte header, 24 holds the sample rate, 22 the channels, 34 the bits per sample
  // and 40 the size of the data. The source had 44100 Hz, so 48000 proves the resampling.
  EXPECT_EQ(wav_u32(wav, 24), 48000u);
  EXPECT_EQ(wav[22], 2);
  EXPECT_EQ(wav[34], 16);
  // A frame is two channels of two bytes, hence 4. Ten seconds at 48000 Hz make 480000 frames, and
  // the tolerance of 2048 is about 43 ms.
  std::uint32_t frames = wav_u32(wav, 40) / 4;
  EXPECT_NEAR(frames, 480000u, 2048u);
}

TEST_F(Staging, AConversionPastItsLimitEndsWithItsWholeProcessTree) {
  // A "Python" that never finishes and leaves a child of its own.
  fs::path program = t.scratch / "hang" / "python3";
  fs::path pid_file = t.scratch / "hang" / "child.pid";
  // The shell starts a sleep in the background, records its process id and waits for it, so ending
  // the shell alone would leave the sleep running.
  testkit::write_file(program, "#!/bin/sh\nsleep 300 &\necho $! > " + pid_file.string() + "\nwait\n");
  fs::permissions(program, fs::perms::owner_all);
  // Only the program differs from the fixture's runtime; storing the copy as the active record is
  // what makes the conversion start the script.
  studio::RuntimeSpec hang = t.comfy;
  hang.program = program;
  ASSERT_TRUE(studio::put_record(t.studio->store(), studio::kRuntimeActiveKind, studio::kEngineComfy, hang,
                                 studio::write_runtime_spec)
                  .ok());
  testkit::write_file(t.studio->data_dir() / "state" / "media-inputs" / "v.wav", "RIFF....WAVE");
  reference_media_settings().probe_limit = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto r = stage_reference_audio(*t.studio, (t.studio->data_dir() / "state" / "media-inputs" / "v.wav").string(),
                                 staging);
  reference_media_settings().probe_limit = 60s;
  // The bound is far above the 500 ms limit and far below the 300 s sleep, so it tells an enforced
  // limit from a wait for the child without depending on exact timing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Running out of time gives the same message as audio that cannot be decoded.
  EXPECT_EQ(message_of(r), "参考音频须为可解码的 WAV、FLAC、MP3 或 AAC/M4A，时长 1 至 30 秒");
  pid_t child = std::stoi(testkit::read_file(pid_file));
  EXPECT_TRUE(testkit::ends_within(child, 5s));
}

TEST_F(Staging, DownloadedAudioKeepsTheDownloadsIssueUnderItsOwnField) {
  TestHttps https;
  SwitchScope scope(&https);
  // A 503 is retryable for a plain download; the test expects that flag and the message to survive
  // while the field becomes reference_audio.
  https.server->Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  auto r = stage_reference_audio(*t.studio, "https://localhost/gone", staging);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.issue().message, "素材地址返回错误");
  EXPECT_TRUE(r.issue().retryable);
  EXPECT_EQ(r.issue().field, "reference_audio");

  https.serve("/v.wav", testkit::read_file(make_tone(t.scratch / "dl.wav", 2, 44100, 1)));
  // Both the active record and the runtime's own record go, so that no ComfyUI runtime is left to
  // be found.
  ASSERT_TRUE(t.studio->store().remove(studio::kRuntimeActiveKind, studio::kEngineComfy).ok());
  ASSERT_TRUE(t.studio->store().remove(studio::runtime_kind(studio::kEngineComfy), t.comfy.id).ok());
  auto no_runtime = stage_reference_audio(*t.studio, "https://localhost/v.wav", staging);
  ASSERT_FALSE(no_runtime.ok());
  EXPECT_EQ(no_runtime.issue().code, "MODEL_NOT_READY");
  EXPECT_TRUE(fs::exists(staging / "reference-source")) << "written before the runtime is looked up";
}

}  // namespace
}  // namespace tessarix::local_api
