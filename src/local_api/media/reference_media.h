// Reference media of a media job, fetched or read and checked before the
// job reaches the studio: images over public HTTPS (pinned to the addresses
// that passed the public-address rule, on every redirect), and audio from
// the owner's media-inputs folder or public HTTPS, converted to a 48 kHz
// WAV by the ComfyUI runtime's own Python.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/local_api/media/issue.h"
#include "studio-core/studio/studio.h"

namespace tessarix::local_api {

inline constexpr std::uint64_t kMaxReferenceBytes = 33554432;  // 32 MiB

struct ReferenceMediaSettings {
  std::chrono::milliseconds connect_timeout{8000};
  // Per image slot (download, check, write) and per audio download.
  std::chrono::milliseconds item_limit{75000};
  // The audio conversion; its whole process tree is ended past it.
  std::chrono::milliseconds probe_limit{60000};
  // Every address of a host, as text; empty: the system's resolver.
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolve;
  // Tests only: runs between resolving a local file's path and opening it.
  std::function<void()> before_open;
};
// Process-wide so that tests can shorten the limits and stand in a resolver.
ReferenceMediaSettings& reference_media_settings();

// The test switch TESSARIX_MEDIA_TEST_HTTPS="<port>:<CA file>": loopback
// addresses pass the address rule, connections for port 443 go to <port>
// and only that CA is trusted. Unset, none of this holds.
struct ReferenceTestPeer {
  std::uint16_t port = 0;
  std::filesystem::path ca_file;
};
std::optional<ReferenceTestPeer> reference_test_peer();

// The whole body (at most 32 MiB) of an https address, or the issue.
Checked<std::string> fetch_reference_media(const std::string& url);

// "png", "jpg" or "webp" by the leading bytes, or the refusal.
Checked<std::string> reference_image_format(std::string_view bytes);
// Decodes every pixel within 8192 × 8192 and a 128 MiB pixel budget.
Status decode_reference_image(std::string_view bytes, std::string_view format);

// Ten slot paths: the staged file of urls[n-1] for slot n, else the image
// workflow's placeholder "ideogram-empty-slot.png".
Checked<std::array<std::string, 10>> stage_reference_images(studio::Studio& studio,
                                                            const std::vector<std::string>& urls,
                                                            const std::filesystem::path& staging);

// The absolute path of "reference.wav" in `staging`, made from a local file
// under state/media-inputs or an https address.
Checked<std::string> stage_reference_audio(studio::Studio& studio, const std::string& reference,
                                           const std::filesystem::path& staging);

// Runs the conversion; an error text when it cannot start, fails or runs
// past the limit.
Status probe_reference_audio(const std::filesystem::path& program, const std::filesystem::path& root,
                             const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace tessarix::local_api
