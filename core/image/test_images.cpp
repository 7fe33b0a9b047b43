/*
 * Encodes small images in memory with the same libraries the decoders use, so that tests need no
 * files. Each function fills its pixels with a simple pattern or a constant, compresses them, and
 * returns the encoded bytes as a string. Results depend on the width and height alone. Buffers
 * that a library allocates are copied into the string and then released with the call that library
 * expects.
 */
#include "core/image/test_images.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace tessarix::image::testing {

namespace {

// libpng hands over output in pieces of varying size, so each is appended to the string passed to
// png_set_write_fn.
void png_write(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
// Nothing to flush: the string already holds what was written.
void png_flush(png_structp) {}

}  // namespace

std::string png_image(std::uint32_t width, std::uint32_t height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_write, png_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Three bytes a pixel, to match the 8-bit RGB declared in the header.
  std::vector<png_byte> row(static_cast<size_t>(width) * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Mixing in y makes neighbouring rows differ; the cast keeps the low 8 bits, so wide rows
    // repeat.
    for (std::uint32_t x = 0; x < width * 3; ++x) row[x] = static_cast<png_byte>(x ^ y);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string jpeg_image(std::uint32_t width, std::uint32_t height) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // Starting from a null buffer makes jpeg_mem_dest allocate and grow its own, which the caller
  // must release with free.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Must follow in_color_space, from which the defaults are derived, and come before compression
  // starts.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  while (c.next_scanline < c.image_height) {
    for (size_t x = 0; x < row.size(); ++x) row[x] = static_cast<unsigned char>(x + c.next_scanline);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // buf and size are final only after jpeg_finish_compress, and the copy must precede the free.
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

std::string webp_image(std::uint32_t width, std::uint32_t height) {
  // Four bytes a pixel, all 0x80, so alpha is half transparent too; the stride passed below is
  // width * 4.
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4, 0x80);
  uint8_t* out = nullptr;
  size_t n = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                    static_cast<int>(width * 4), &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

}  // namespace tessarix::image::testing
