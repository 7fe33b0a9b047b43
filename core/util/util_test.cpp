/*
 * Checks the small utilities against published vectors, fixed instants and the shape of random
 * output. Hashing, base64 and date-times are compared with exact expected text, and their refusals
 * with exact error text. Random values can only be checked for length, alphabet, range and
 * repeats. The file tests make their own temporary folder and remove it at the end, and the
 * local-offset test changes the process's time zone and puts it back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>

#include "core/errors/system_error.h"
#include "core/util/base64.h"
#include "core/util/clock.h"
#include "core/util/random.h"
#include "core/util/sha256.h"
#include "tests/testkit/fifo.h"
#include "core/util/time.h"
#include "core/util/uuid.h"

namespace tessarix::util {
namespace {

using namespace std::chrono;

TEST(Sha256, KnownDigestsAndStreamingMatchesOneShot) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string data;
  // 31 is odd, so the low byte runs through all 256 values before it repeats.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 31);
  Sha256 h;
  // 777 is 12 blocks of 64 bytes plus 9, so the pieces drift across SHA-256's block boundaries and
  // the hash has to carry partial blocks between updates. The last piece is only 544 bytes.
  for (std::size_t at = 0; at < data.size(); at += 777) h.update(std::string_view(data).substr(at, 777));
  EXPECT_EQ(h.finish_hex(), sha256_hex(data));
  // finish() starts over.
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

TEST(Sha256, FileInOnePass) {
  char dir[] = "/tmp/tessarix-sha-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f.bin";
  // An odd length cannot be a multiple of a power-of-two read buffer, so the last read comes up
  // short.
  std::string data(3 * 1024 * 1024 + 5, 'q');
  data[12345] = 'z';
  // The temporary stream is flushed and closed at the end of this statement, before the file is
  // hashed.
  std::ofstream(path, std::ios::binary) << data;

  auto d = sha256_file(path);
  ASSERT_TRUE(d.ok()) << d.error().chain();
  EXPECT_EQ(d->hex, sha256_hex(data));
  EXPECT_EQ(d->size, data.size());

  // The failure is told twice: in the error, for people and its error number, and in this record,
  // which also names the step that failed.
  FileHashFailure why;
  auto missing = sha256_file(std::string(dir) + "/absent", &why);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "could not read file");
  EXPECT_EQ(system_error_number(missing.error()), ENOENT);
  EXPECT_EQ(why.step, FileHashFailure::Step::kOpen);
  EXPECT_EQ(why.err, ENOENT);
  std::remove(path.c_str());
  rmdir(dir);
}

// A FIFO, a device or a folder is refused at once: reading one would wait
// for a writer, or never end.
TEST(Sha256, OnlyRegularFilesAreHashed) {
  char dir[] = "/tmp/tessarix-sha-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/pipe";
  ASSERT_TRUE(testkit::make_fifo(fifo));
  // A folder says so by its error number, so a caller can word it.
  for (auto [path, err] : {std::pair{fifo, EINVAL}, {std::string("/dev/zero"), EINVAL}, {std::string(dir), EISDIR}}) {
    SCOPED_TRACE(path);
    FileHashFailure why;
    // Two layers of result: an empty outer one means the hash did not come back, while the inner
    // one is the hash's own answer.
    auto r = testkit::answers_beside_fifo(fifo, [&] { return sha256_file(path, &why); });
    ASSERT_TRUE(r) << "the hash waited";
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().chain(), "could not read file: " + path + ": not a regular file");
    EXPECT_EQ(why.step, FileHashFailure::Step::kNotRegularFile);
    EXPECT_EQ(why.err, err);
  }
  std::remove(fifo.c_str());
  rmdir(dir);
}

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode(raw), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, raw);
  }
  // The bytes fb ff fe split into the six-bit values 62, 63, 63, 62, the two places where the
  // alphabets differ: "+//+" in one, "-__-" in the other.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xfe", 3), kBase64UrlUnpadded), "-__-");
  EXPECT_EQ(base64_encode("f", kBase64UrlUnpadded), "Zg");
  // Three characters hold 18 bits: two bytes and two spare zero bits.
  EXPECT_EQ(base64_decode("Zm8", kBase64UrlUnpadded).value(), "fo");
}

TEST(Base64, StrictDecodeRefusesSloppyText) {
  // In "Zh==" the letter h is 33, binary 100001. The single byte takes only its top two bits, so a
  // decoder that ignored the other four would read "f", the same as for "Zg==". Refusing it leaves
  // each byte string one spelling.
  const std::pair<std::string, Base64Form> bad[] = {
      {"Zg", kBase64Standard},          // padding missing
      {"Zg=", kBase64Standard},         // short padding
      {"Zh==", kBase64Standard},        // stray bits after the last byte
      {"Zm9v\n", kBase64Standard},      // white space
      {"Zm 9v", kBase64Standard},
      {"Z===", kBase64Standard},        // too much padding
      {"Zm9v====", kBase64Standard},
      {"=Zg=", kBase64Standard},
      {"-_-_", kBase64Standard},        // URL alphabet in the standard form
      {"+/+/", kBase64UrlUnpadded},     // and the other way round
      {"Zg==", kBase64UrlUnpadded},     // padding in the unpadded form
      {"Z", kBase64UrlUnpadded},        // impossible length
  };
  for (const auto& [text, form] : bad) {
    auto r = base64_decode(text, form);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text(), "invalid base64");
  }
}

TEST(Random, TextsHaveTheirAlphabetAndLength) {
  std::string token = random_token();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}")));
  // A second draw must differ; an equal one by chance is too unlikely to matter.
  EXPECT_NE(token, random_token());
  EXPECT_TRUE(std::regex_match(random_digits(40), std::regex("[0-9]{40}")));
  EXPECT_TRUE(std::regex_match(random_alnum(40), std::regex("[A-Za-z0-9]{40}")));
  EXPECT_EQ(random_bytes(17).size(), 17u);
  // The bound is exclusive: 0, 1 and 2 are the values allowed.
  for (int i = 0; i < 1000; ++i) EXPECT_LT(random_below(3), 3u);
}

TEST(Uuid, Version4Text) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string id = uuid_v4();
    // The fixed 4 is the version digit, and the 8, 9, a or b that opens the fourth group is the
    // variant.
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_TRUE(is_uuid_text(id));
    seen.insert(id);
  }
  // A repeated id would leave the set smaller than the number of draws.
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_TRUE(is_uuid_text("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  // The right digits without hyphens, then the right shape with a "g" as its last character.
  EXPECT_FALSE(is_uuid_text("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950g"));
}

// Builds an instant from seconds and nanoseconds since the epoch. The cast fits the sum to
// whatever tick the system clock has.
TimePoint at(std::int64_t secs, std::int64_t nanos) {
  return TimePoint(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(Rfc3339, Format) {
  const std::int64_t t = 1714550950;  // 2024-05-01T08:09:10Z
  // 999999999 ns with no fraction stays at second 10, which shows that digits are cut off and not
  // rounded up. 100 ns needs all nine digits in groups of three.
  struct Case {
    std::int64_t nanos;
    Rfc3339Options options;
    const char* want;
  } cases[] = {
      {0, {}, "2024-05-01T08:09:10Z"},
      {500000000, {}, "2024-05-01T08:09:10.5Z"},
      {123456789, {}, "2024-05-01T08:09:10.123456789Z"},
      {0, {Rfc3339Offset::kUtcNumeric, Rfc3339Fraction::kGroupsOfThree}, "2024-05-01T08:09:10+00:00"},
      {500000000, {Rfc3339Offset::kUtcNumeric, Rfc3339Fraction::kGroupsOfThree}, "2024-05-01T08:09:10.500+00:00"},
      {120000, {Rfc3339Offset::kUtcNumeric, Rfc3339Fraction::kGroupsOfThree}, "2024-05-01T08:09:10.000120+00:00"},
      {100, {Rfc3339Offset::kUtcNumeric, Rfc3339Fraction::kGroupsOfThree}, "2024-05-01T08:09:10.000000100+00:00"},
      {999999999, {Rfc3339Offset::kZ, Rfc3339Fraction::kNone}, "2024-05-01T08:09:10Z"},
      {7000000, {Rfc3339Offset::kZ, Rfc3339Fraction::kMillis}, "2024-05-01T08:09:10.007Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at(t, c.nanos), c.options), c.want);
  // Before 1970 and far ahead.
  EXPECT_EQ(format_rfc3339(at(-1, 0)), "1969-12-31T23:59:59Z");
  // The last second of 2199 still fits the 64-bit nanosecond count, which ends in 2262.
  EXPECT_EQ(format_rfc3339(at(7258118399, 0)), "2199-12-31T23:59:59Z");
}

TEST(Rfc3339, FormatLocalOffset) {
  const char* old = std::getenv("TZ");
  // Copied into a string before the first setenv, which may invalidate the pointer getenv
  // returned. Afterwards `old` serves only to tell whether the variable was set.
  std::string saved = old ? old : "";
  setenv("TZ", "XYZ-5:30", 1);  // POSIX form: five and a half hours east
  // localtime_r need not look at TZ again by itself, so each change is followed by tzset.
  tzset();
  EXPECT_EQ(format_rfc3339(at(1714550950, 250000000), {Rfc3339Offset::kLocal, Rfc3339Fraction::kTrimmed}),
            "2024-05-01T13:39:10.25+05:30");
  // POSIX counts hours west as positive, so "XYZ3" is three hours behind UTC and 08:09:10 becomes
  // 05:09:10.
  setenv("TZ", "XYZ3", 1);
  tzset();
  EXPECT_EQ(format_rfc3339(at(1714550950, 0), {Rfc3339Offset::kLocal}), "2024-05-01T05:09:10-03:00");
  // Later tests share this process. A variable that was unset is removed again, since an empty TZ
  // is not the same as none.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Rfc3339, ParseAcceptedForms) {
  // Offsets are taken away from the written time: 00:39:10-07:30 is seven and a half hours earlier
  // than 08:09:10Z on the clock face, yet the same instant.
  const std::pair<const char*, TimePoint> cases[] = {
      {"2024-05-01T08:09:10Z", at(1714550950, 0)},
      {"2024-05-01t08:09:10z", at(1714550950, 0)},
      {"2024-05-01 08:09:10+00:00", at(1714550950, 0)},
      {"2024-05-01T16:09:10+08:00", at(1714550950, 0)},
      {"2024-05-01T00:39:10-07:30", at(1714550950, 0)},
      {"2024-05-01T08:09:10.5Z", at(1714550950, 500000000)},
      {"2024-05-01T08:09:10.123456789Z", at(1714550950, 123456789)},
      {"2024-05-01T08:09:10.1234567891234Z", at(1714550950, 123456789)},
      {"2024-02-29T00:00:00Z", at(1709164800, 0)},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_rfc3339(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, want) << text;
  }
  // What we write, we read back.
  for (auto f : {Rfc3339Fraction::kTrimmed, Rfc3339Fraction::kGroupsOfThree}) {
    // Microseconds exactly, so both styles write ".123456" and lose nothing. The truncating styles
    // could not return this value.
    auto t = at(1714550950, 123456000);
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t, {Rfc3339Offset::kUtcNumeric, f})).value(), t);
  }
}

TEST(Rfc3339, ParseRefusals) {
  // Some of these are well formed and fail on value alone: 29 February 2023, hour 24, second 60,
  // and the year 9999, which lies beyond the 64-bit nanosecond range.
  for (const char* text : {"", "2024-05-01", "2024-05-01T08:09:10", "2024-05-01T08:09Z",
                           "2024-5-01T08:09:10Z", "2024-05-01X08:09:10Z", "2024-05-01T08:09:10.Z",
                           "2024-13-01T08:09:10Z", "2023-02-29T08:09:10Z", "2024-05-01T24:00:00Z",
                           "2024-05-01T08:60:10Z", "2024-05-01T08:09:60Z", "2024-05-01T08:09:10+0800",
                           "2024-05-01T08:09:10+24:00", "2024-05-01T08:09:10Z ", " 2024-05-01T08:09:10Z",
                           "9999-12-31T23:59:59Z"}) {
    auto r = parse_rfc3339(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text(), "invalid date-time");
  }
}

TEST(Clock, FakeMovesOnlyWhenTold) {
  FakeClock clock(at(1000, 0));
  auto s = clock.steady_now();
  EXPECT_EQ(clock.now(), at(1000, 0));
  // Advancing moves wall and steady time together, here by 1.5 s.
  clock.advance(milliseconds(1500));
  EXPECT_EQ(clock.now(), at(1001, 500000000));
  EXPECT_EQ(clock.steady_now() - s, milliseconds(1500));
  clock.set_wall(at(5, 0));
  EXPECT_EQ(clock.now(), at(5, 0));
  // Setting the wall clock back to 5 s leaves steady time alone, so the measured interval is still
  // 1500 ms.
  EXPECT_EQ(clock.steady_now() - s, milliseconds(1500));
  // A plausibility check on the real clock: 1700000000 falls in November 2023.
  EXPECT_GT(unix_seconds(real_clock().now()), 1700000000);
}

}  // namespace
}  // namespace tessarix::util
