/*
 * Checks decode_image against small images encoded on the spot by the helpers in test_images.h.
 * Good images must give back the size they were made with, and damaged ones must fail with the
 * text of the decoder that was chosen. That text also shows whether the leading bytes or the hint
 * did the choosing.
 */
#include "core/image/image.h"

#include <gtest/gtest.h>

#include "core/image/test_images.h"

namespace tessarix::image {
namespace {

using namespace testing;

TEST(DecodeImage, EachFormatWithItsSize) {
  EXPECT_EQ(decode_image(png_image(512, 512)).value(), (ImageSize{512, 512}));
  EXPECT_EQ(decode_image(jpeg_image(64, 32)).value(), (ImageSize{64, 32}));
  EXPECT_EQ(decode_image(webp_image(7, 5)).value(), (ImageSize{7, 5}));
  // The bytes decide, not the hint.
  EXPECT_EQ(decode_image(png_image(3, 4), "jpg").value(), (ImageSize{3, 4}));
}

TEST(DecodeImage, CutOffOrCorruptDataFails) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* hint;
    const char* text;
  };
  std::string png = png_image(64, 64), jpeg = jpeg_image(64, 64), webp = webp_image(64, 64);
  std::string bad_crc = png;
  // The signature takes 8 bytes and the IHDR chunk 25, so the next chunk starts at 33 with four
  // length bytes. Offset 40 is then the last letter of its type, IDAT.
  bad_crc[40] ^= 0x55;
  // The two last rows share unrecognised bytes: with a hint the PNG decoder runs and refuses them,
  // without one no decoder is chosen.
  const Case cases[] = {
      {"png cut off", png.substr(0, png.size() / 2), "", "PNG 解码失败"},
      {"png damaged", bad_crc, "", "PNG 解码失败"},
      {"jpeg cut off", jpeg.substr(0, jpeg.size() / 2), "", "JPEG 解码失败"},
      {"webp cut off", webp.substr(0, webp.size() - 10), "", "WebP 解码失败"},
      {"unknown bytes, png hint", "hello world, not an image", "png", "PNG 解码失败"},
      {"unknown bytes, no hint", "hello", "", "不支持的图像格式"},
  };
  for (const auto& c : cases) {
    auto r = decode_image(c.bytes, c.hint);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

TEST(DecodeImage, HugeImagesAreRefusedBeforeTheirPixels) {
  std::string png = png_image(1, 1);
  // IHDR width at offset 16: claim 100000 x 1 … and height 100000.
  auto put = [&](size_t at, std::uint32_t v) {
    // PNG numbers are big-endian, so the shifts run 24, 16, 8, 0: 100000 is 0x000186A0 and is
    // stored as 00 01 86 A0.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(16, 100000);
  // Height follows the four width bytes; 16 itself is 8 signature bytes plus the chunk's length
  // and type.
  put(20, 100000);
  auto r = decode_image(png);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "PNG 解码失败");
}

}  // namespace
}  // namespace tessarix::image
