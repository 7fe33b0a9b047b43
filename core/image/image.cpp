/*
 * Decodes a whole image from memory and hands back only its width and height; pixel rows overwrite
 * one buffer, or the pixels are freed at once. decode_image picks a decoder from the leading
 * bytes, or else from the hint, and each decoder reads the header, passes the dimensions to
 * check_size and only then decodes. libpng and libjpeg report errors by longjmp, so their handlers
 * put the message in a struct set up before setjmp, and the setjmp branch frees the library's
 * state and builds the error.
 */
#include "core/image/image.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

namespace tessarix::image {

namespace {

enum class Format { none, png, jpeg, webp };

// Each length test comes before its memcmp, so short input yields none instead of being read past
// its end. WebP needs 12 bytes: RIFF, four size bytes that are not looked at, and WEBP at offset
// 8.
Format sniff(std::string_view b) {
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return Format::png;
  if (b.size() >= 3 && std::memcmp(b.data(), "\xFF\xD8\xFF", 3) == 0) return Format::jpeg;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
      std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return Format::webp;
  return Format::none;
}

// Matches exact lower-case names. Anything else, the empty default included, gives none, which
// decode_image reports as an unsupported format.
Format from_hint(std::string_view hint) {
  if (hint == "png") return Format::png;
  if (hint == "jpg" || hint == "jpeg") return Format::jpeg;
  if (hint == "webp") return Format::webp;
  return Format::none;
}

// The 64-bit parameters keep the product of two 32-bit sides from wrapping: 100000 x 100000 is
// 10000000000, well above the default limit of 268435456. A product equal to the limit passes.
Status check_size(std::uint64_t w, std::uint64_t h, std::uint64_t max_pixels) {
  if (w == 0 || h == 0) return Error("图像尺寸无效");
  if (w * h > max_pixels) return Error("图像尺寸超出解码上限");
  return {};
}

// Given to libpng both as its read pointer and as its error pointer, so png_read and png_fail
// reach the same object.
struct PngInput {
  std::string_view bytes;
  std::uint64_t max_pixels = kMaxPixels;
  size_t pos = 0;
  std::string error;
  std::string refused;  // our own reason, kept apart from libpng's
  std::vector<png_byte> row;  // here, not on the stack that longjmp unwinds past
};

// Delivers exactly n bytes or raises an error, because a libpng read callback has no way to report
// a short read. png_error does not return, so the copy runs only when enough bytes are left.
void png_read(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (in->pos + n > in->bytes.size()) png_error(png, "PNG data is cut off");
  std::memcpy(out, in->bytes.data() + in->pos, n);
  in->pos += n;
}

// libpng requires that an error handler not return; this one saves the text and jumps to the
// setjmp in decode_png.
void png_fail(png_structp png, png_const_charp message) {
  auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
  in->error = message ? message : "PNG error";
  png_longjmp(png, 1);
}

// Takes the place of libpng's default, which prints to stderr; a warning alone does not fail the
// decode.
void png_warn(png_structp, png_const_charp) {}

Result<ImageSize> decode_png(std::string_view bytes, std::uint64_t max_pixels) {
  PngInput in;
  in.bytes = bytes;
  in.max_pixels = max_pixels;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, png_fail, png_warn);
  if (!png) return Error("PNG 解码失败");
  png_infop info = png_create_info_struct(png);
  png_infop end = png_create_info_struct(png);
  ImageSize size;
  // Must come before the first call that reads data, since png_fail jumps here. refused is
  // preferred because the size refusal also goes through png_error, which leaves only the word
  // "size" in error.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, &end);
    return Error("PNG 解码失败").because(in.refused.empty() ? in.error : in.refused);
  }
  png_set_read_fn(png, &in, png_read);
  png_read_info(png, info);
  size = {png_get_image_width(png, info), png_get_image_height(png, info)};
  if (auto s = check_size(size.width, size.height, in.max_pixels); !s) {
    in.refused = s.error().text();
    png_error(png, "size");
  }
  // Has to precede png_read_update_info, which settles the row size used below. An interlaced
  // image needs seven passes over its rows, any other just one.
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  in.row.resize(png_get_rowbytes(png, info));
  for (int p = 0; p < passes; ++p)
    for (png_uint_32 y = 0; y < size.height; ++y) png_read_row(png, in.row.data(), nullptr);
  // Reads on through the closing chunk, so data missing after the last row is still an error.
  png_read_end(png, end);
  png_destroy_read_struct(&png, &info, &end);
  return size;
}

// mgr must stay the first member: jpeg_fail turns the library's pointer to it back into a
// JpegError.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  std::string message;
  std::vector<unsigned char> row;
};

// Replaces libjpeg's default, which ends the process. The text is formatted before the jump
// because the setjmp branch destroys cinfo.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  err->message = text;
  std::longjmp(err->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

Result<ImageSize> decode_jpeg(std::string_view bytes, std::uint64_t max_pixels) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  // The error manager has to be in place before jpeg_create_decompress, which may already report
  // through it.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Error("JPEG 解码失败").because(err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  ImageSize size{cinfo.image_width, cinfo.image_height};
  if (auto s = check_size(size.width, size.height, max_pixels); !s) {
    // No jump happens on this way out, so the decompressor is destroyed here by hand.
    jpeg_destroy_decompress(&cinfo);
    return Error("JPEG 解码失败").because(s.error());
  }
  jpeg_start_decompress(&cinfo);
  err.row.resize(static_cast<size_t>(cinfo.output_width) * cinfo.output_components);
  while (cinfo.output_scanline < cinfo.output_height) {
    // jpeg_read_scanlines moves output_scanline forward, which ends the loop; each call overwrites
    // the same row.
    JSAMPROW r = err.row.data();
    jpeg_read_scanlines(&cinfo, &r, 1);
  }
  // The library pads a cut-off stream with a warning; that is no image.
  bool cut = err.mgr.num_warnings != 0;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (cut) return Error("JPEG 解码失败").because("JPEG data is cut off or corrupt");
  return size;
}

Result<ImageSize> decode_webp(std::string_view bytes, std::uint64_t max_pixels) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (!WebPGetInfo(data, bytes.size(), &w, &h))
    return Error("WebP 解码失败").because("not a WebP bitstream");
  if (auto s = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), max_pixels); !s)
    return Error("WebP 解码失败").because(s.error());
  // The buffer belongs to the caller and must go back through WebPFree; decoding into it is what
  // shows that the data after the header is sound.
  uint8_t* pixels = WebPDecodeRGBA(data, bytes.size(), &w, &h);
  if (!pixels) return Error("WebP 解码失败").because("corrupt or cut-off WebP data");
  WebPFree(pixels);
  return ImageSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace

Result<ImageSize> decode_image(std::string_view bytes, std::string_view format_hint,
                               std::uint64_t max_pixels) {
  Format f = sniff(bytes);
  if (f == Format::none) f = from_hint(format_hint);
  switch (f) {
    case Format::png: return decode_png(bytes, max_pixels);
    case Format::jpeg: return decode_jpeg(bytes, max_pixels);
    case Format::webp: return decode_webp(bytes, max_pixels);
    case Format::none: break;
  }
  return Error("不支持的图像格式");
}

}  // namespace tessarix::image
