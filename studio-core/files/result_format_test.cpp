/*
 * Each case writes bytes to a temporary file and asks verify_result_format about them under a
 * chosen name. The tests separate three outcomes: a kind, the fixed refusal text for content that
 * does not match, and the reader's or decoder's own error.
 */
#include "studio-core/files/result_format.h"

#include <gtest/gtest.h>

#include "core/image/test_images.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio {
namespace {

using testkit::TempDir;
using testkit::write_file;

TEST(ResultFormat, ContentMustMatchTheExtension) {
  using namespace std::string_literals;
  struct Case {
    // Passed as `file_name`; the file on disk is always "f", so the extension can come only from
    // here.
    const char* name;
    std::string bytes;
    const char* kind;  // nullptr: refused with the fixed text
  };
  std::string png = image::testing::png_image(512, 512);
  // The `s` suffix keeps the NUL bytes a plain literal would end at, and "\x18" stands apart from
  // "ftyp" because the escape would otherwise take in the "f". The samples that are not images
  // have at least 12 bytes, or the short-read error would come before the fixed text.
  const Case cases[] = {
      {"out.PNG", png, "image"},
      {"photo.jpg", png, "image"},  // the extension only picks the rule
      {"clip.mp4", "\0\0\0\x18" "ftypisom\0\0"s, "video"},
      {"clip.mov", "\0\0\0\x14" "ftypqt  \0\0"s, "video"},
      {"clip.mkv", "\0\0\0\x18" "ftypisom\0\0"s, nullptr},
      {"clip.webm", "\x1a\x45\xdf\xa3" "\0\0\0\0\0\0\0\0"s, "video"},
      {"a.mp3", "\xff\xfb\x90\x00" "\0\0\0\0\0\0\0\0"s, "audio"},
      {"a.mp3", "ID3\x04" "\0\0\0\0\0\0\0\0"s, "audio"},
      {"a.mp3", "\xff\xd8\xff\xe0" "\0\0\0\0\0\0\0\0"s, nullptr},
      {"a.wav", "RIFF\0\0\0\0WAVEfmt "s, "audio"},
      {"a.wav", "RIFF\0\0\0\0AVI fmt "s, nullptr},
      {"a.flac", "fLaC\0\0\0\0\0\0\0\0"s, "audio"},
      {"a.opus", "OggS\0\0\0\0\0\0\0\0"s, "audio"},
      {".png", png, nullptr},  // no extension by the rule
      {"noext", "fLaC\0\0\0\0\0\0\0\0"s, nullptr},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / "f", c.bytes);
    auto r = verify_result_format(t / "f", c.name);
    if (c.kind) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain();
      EXPECT_EQ(r->kind, c.kind) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), "结果格式未得到验证") << c.name;
    }
  }
}

TEST(ResultFormat, ImageSizeAndDecoderErrors) {
  TempDir t;
  write_file(t / "a", image::testing::png_image(512, 512));
  auto png = verify_result_format(t / "a", "x.PNG");
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png->width, 512u);
  EXPECT_EQ(png->height, 512u);
  write_file(t / "w", image::testing::webp_image(9, 4));
  EXPECT_EQ(verify_result_format(t / "w", "x.webp")->width, 9u);

  std::string whole = image::testing::png_image(64, 64);
  // Half a PNG fails in the decoder, whose own text comes through in place of the fixed one.
  write_file(t / "cut", whole.substr(0, whole.size() / 2));
  auto cut = verify_result_format(t / "cut", "cut.png");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "PNG 解码失败");
  auto clip = verify_result_format(t / "a", "clip.mp4");
  EXPECT_FALSE(clip.ok());
}

TEST(ResultFormat, ShortOrMissingFilesFailWithTheReadError) {
  TempDir t;
  write_file(t / "short", "RIFF\0\0\0\0WA");
  auto r = verify_result_format(t / "short", "a.wav");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text(), "结果格式未得到验证");
  auto missing = verify_result_format(t / "none", "a.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text(), "结果格式未得到验证");
  // An image name leads to the other reader, read_all, so a missing file is tried there too.
  EXPECT_FALSE(verify_result_format(t / "none", "a.png").ok());
}

}  // namespace
}  // namespace tessarix::studio
