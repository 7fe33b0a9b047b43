/*
 * Images are decoded whole, which proves the content and yields the size; for other extensions the
 * first 12 bytes are compared with the signature the extension calls for. The extension comes from
 * `file_name`, not from `path`, so a file can be checked under a name it does not bear.
 */
#include "studio-core/files/result_format.h"

#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>

#include "core/fs/read_file.h"
#include "core/image/image.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"

namespace tessarix::studio {
namespace {

bool starts(std::string_view b, size_t at, std::string_view magic) {
  // The size test comes first because substr throws when `at` is past the end.
  return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
}

std::string lower_extension(const std::string& file_name) {
  auto ext = name_extension(file_name);
  // An ill-formed extension is treated as none, which matches no rule below.
  if (!ext || !valid_utf8(*ext)) return "";
  std::string out = *ext;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<std::string> read_all(const fs::path& path) {
  TX_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                      tessarix::fs::read_file_prefix(path, std::numeric_limits<std::size_t>::max()));
  if (!bytes) return errno_error(path, ENOENT);
  return std::move(*bytes);
}

Result<std::string> read_head(const fs::path& path) {
  // Twelve bytes reach the end of the farthest signature, "WAVE" at 8..12.
  TX_ASSIGN_OR_RETURN(std::optional<std::string> head, tessarix::fs::read_file_prefix(path, 12));
  if (!head) return errno_error(path, ENOENT);
  if (head->size() < 12) return Error("failed to fill whole buffer").because(path.string());
  return std::move(*head);
}

}  // namespace

Result<ResultFormat> verify_result_format(const std::filesystem::path& path,
                                          const std::string& file_name) {
  std::string ext = lower_extension(file_name);
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp") {
    TX_ASSIGN_OR_RETURN(std::string bytes, read_all(path));
    TX_ASSIGN_OR_RETURN(image::ImageSize size, image::decode_image(bytes, ext));
    return ResultFormat{"image", size.width, size.height};
  }
  TX_ASSIGN_OR_RETURN(std::string b, read_head(path));
  const char* kind = nullptr;
  // read_head guarantees 12 bytes, so b[0] and b[1] exist. An MP3 without an ID3 tag starts with
  // eleven set bits: FF FB passes, while a JPEG's FF D8 does not, as D8 is below E0.
  if (ext == "webm" && starts(b, 0, "\x1a\x45\xdf\xa3")) kind = "video";
  else if ((ext == "mp4" || ext == "mov") && starts(b, 4, "ftyp")) kind = "video";
  else if (ext == "flac" && starts(b, 0, "fLaC")) kind = "audio";
  else if ((ext == "opus" || ext == "ogg") && starts(b, 0, "OggS")) kind = "audio";
  else if (ext == "wav" && starts(b, 0, "RIFF") && starts(b, 8, "WAVE")) kind = "audio";
  else if (ext == "mp3" && (starts(b, 0, "ID3") ||
                            (static_cast<unsigned char>(b[0]) == 0xFF &&
                             static_cast<unsigned char>(b[1]) >= 0xE0)))
    kind = "audio";
  if (!kind) return Error("结果格式未得到验证");
  return ResultFormat{kind, {}, {}};
}

}  // namespace tessarix::studio
