/*
 * Decides from a result file's leading bytes whether its content matches its extension, and reads
 * pixel sizes for pictures. The extension picks which check applies, so content of another format
 * is refused even if it is valid in itself. Pictures must yield a size, while video and audio need
 * only their signature.
 */
#include "studio-core/jobs/result_format.h"

#include <fstream>
#include <string_view>
#include <vector>

#include "studio-core/model_library/model_library.h"

namespace tessarix::studio {
namespace {

using Bytes = std::vector<unsigned char>;

// No bounds check here: the caller must have made sure that b[i + 3] exists.
std::uint32_t be32(const Bytes& b, size_t i) {
  return std::uint32_t(b[i]) << 24 | std::uint32_t(b[i + 1]) << 16 | std::uint32_t(b[i + 2]) << 8 |
         b[i + 3];
}
std::uint32_t le16(const Bytes& b, size_t i) { return b[i] | std::uint32_t(b[i + 1]) << 8; }
std::uint32_t le24(const Bytes& b, size_t i) { return le16(b, i) | std::uint32_t(b[i + 2]) << 16; }

// Input too short for the magic gives false instead of a read past the end. The cast matters where
// char is signed, since a magic byte such as 0x89 would otherwise compare as negative.
bool starts(const Bytes& b, size_t at, std::string_view magic) {
  if (b.size() < at + magic.size()) return false;
  for (size_t i = 0; i < magic.size(); ++i)
    if (b[at + i] != static_cast<unsigned char>(magic[i])) return false;
  return true;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const Bytes& b) {
  // The signature takes 8 bytes and the chunk length 4, so IHDR stands at 12, width at 16 and
  // height at 20, which needs 24 bytes.
  if (!starts(b, 0, "\x89PNG\r\n\x1a\n") || !starts(b, 12, "IHDR") || b.size() < 24) return {};
  return std::pair{be32(b, 16), be32(b, 20)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(const Bytes& b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return {};
  size_t i = 2;
  while (i + 9 < b.size()) {
    if (b[i] != 0xFF) return {};
    unsigned char m = b[i + 1];
    // A marker may be preceded by extra 0xFF fill bytes, which are skipped one at a time.
    if (m == 0xFF) {
      ++i;
      continue;
    }
    size_t len = (size_t(b[i + 2]) << 8) | b[i + 3];
    // C4, C8 and CC lie in the frame header range but are not frame headers, so they carry no
    // size.
    bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) return std::pair{std::uint32_t((b[i + 7] << 8) | b[i + 8]),
                              std::uint32_t((b[i + 5] << 8) | b[i + 6])};
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 puts
    // the next marker at 20.
    i += 2 + len;
  }
  return {};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> webp_size(const Bytes& b) {
  if (!starts(b, 0, "RIFF") || !starts(b, 8, "WEBP") || b.size() < 30) return {};
  // The lossy header keeps each size in the low 14 bits, the top two being a scale.
  if (starts(b, 12, "VP8 ") && b[23] == 0x9d && b[24] == 0x01 && b[25] == 0x2a)
    return std::pair{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
  if (starts(b, 12, "VP8L") && b[20] == 0x2f) {
    std::uint32_t v = b[21] | b[22] << 8 | b[23] << 16 | std::uint32_t(b[24]) << 24;
    // Lossless and extended headers store each size less one, so 0 means 1 pixel.
    return std::pair{(v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1};
  }
  if (starts(b, 12, "VP8X")) return std::pair{le24(b, 24) + 1, le24(b, 27) + 1};
  return {};
}

bool mp3_head(const Bytes& b) {
  // Without an ID3 tag, a frame must start with eleven set bits: FF FB passes because FB & E0 is
  // E0.
  return starts(b, 0, "ID3") || (b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0);
}

}  // namespace

Result<ResultFormat> verify_result_format(const std::filesystem::path& path,
                                          const std::string& file_name) {
  const Error unverified("结果格式未得到验证");
  std::string ext = name_extension(file_name).value_or("");
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::ifstream in(path, std::ios::binary);
  if (!in) return unverified;
  Bytes b(64 * 1024);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  // Cut to what was read, so the zero filling of a short file is not taken for content.
  b.resize(static_cast<size_t>(in.gcount()));

  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  if (ext == "png") size = png_size(b);
  else if (ext == "jpg" || ext == "jpeg") size = jpeg_size(b);
  else if (ext == "webp") size = webp_size(b);
  if (size) return ResultFormat{"image", size->first, size->second};

  bool video = (ext == "webm" && starts(b, 0, "\x1a\x45\xdf\xa3")) ||
               ((ext == "mp4" || ext == "mov") && starts(b, 4, "ftyp"));
  if (video) return ResultFormat{"video", {}, {}};
  bool audio = (ext == "wav" && starts(b, 0, "RIFF") && starts(b, 8, "WAVE")) ||
               ((ext == "ogg" || ext == "opus") && starts(b, 0, "OggS")) ||
               (ext == "flac" && starts(b, 0, "fLaC")) || (ext == "mp3" && mp3_head(b));
  if (audio) return ResultFormat{"audio", {}, {}};
  return unverified;
}

}  // namespace tessarix::studio
