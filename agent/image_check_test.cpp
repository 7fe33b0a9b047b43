/*
 * Checks that whole PNG and JPEG images pass, while truncated or oversized ones fail and other
 * kinds are let through.
 */
#include "agent/image_check.h"

#include <gtest/gtest.h>

#include "core/image/test_images.h"

namespace tessarix::agent {
namespace {

using namespace image::testing;

TEST(ImageCheck, PngAndJpegMustDecodeWithinThePixelLimit) {
  std::string png = png_image(16, 16), jpeg = jpeg_image(16, 16);
  EXPECT_TRUE(image_acceptable(png));
  EXPECT_TRUE(image_acceptable(jpeg));
  EXPECT_FALSE(image_acceptable(png.substr(0, png.size() - 20)));
  EXPECT_FALSE(image_acceptable(jpeg.substr(0, jpeg.size() / 2)));
  // Claims 4097 x 4096 pixels, over the 16,777,216 allowed: refused before decoding.
  std::string huge = png;
  // PNG stores width at byte 16 and height at byte 20, high byte first, so 4097 is written as 00
  // 00 10 01.
  for (auto [at, v] : {std::pair<size_t, std::uint32_t>{16, 4097}, {20, 4096}})
    for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<char>(v >> (24 - 8 * i));
  EXPECT_FALSE(image_acceptable(huge));
  EXPECT_TRUE(image_acceptable("GIF89a other kinds are not checked"));
}

}  // namespace
}  // namespace tessarix::agent
