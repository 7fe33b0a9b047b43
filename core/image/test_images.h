// Small real images for tests, encoded with the system's libraries.
#pragma once

#include <cstdint>
#include <string>

namespace tessarix::image::testing {

std::string png_image(std::uint32_t width, std::uint32_t height);
std::string jpeg_image(std::uint32_t width, std::uint32_t height);
std::string webp_image(std::uint32_t width, std::uint32_t height);

}  // namespace tessarix::image::testing
