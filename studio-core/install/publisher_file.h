// What a hub says one model file is at a pinned commit: the address naming
// that commit, the file's SHA-256 and its size. Downloads fetch exactly that
// and verify against it, so a moved branch or a replaced file shows.
//
//   TX_ASSIGN_OR_RETURN(PinnedFile f, resolve_publisher_file(client, source));
//   segmented_download(client, {f.url}, target, f.sha256, f.size, ...);
#pragma once

#include <cstdint>
#include <string>

#include "core/http/client.h"
#include "core/result.h"
#include "studio-core/downloads/model_source.h"

namespace tessarix::studio {

inline constexpr const char* kTextFileNotListed = "发布版本缺少这个文件";
inline constexpr const char* kTextNoPinnedCommit = "发布方未返回固定版本";
inline constexpr const char* kTextNoPublisherDigest = "发布方未提供可核验的文件校验值";
inline constexpr const char* kTextNoPublisherSize = "发布方未提供可用的文件大小";

inline constexpr std::uint64_t kMaxPublisherReplyBytes = 8u << 20;
inline constexpr std::uint64_t kMaxModelFileBytes = 1ull << 39;

struct PinnedFile {
  std::string url;
  std::string sha256;  // lower case
  std::uint64_t size = 0;
  bool operator==(const PinnedFile&) const = default;
};

// Asks the source's hub (Hugging Face: its own host first, the public mirror
// only when the hub cannot be reached) and pins the answer. Nothing is kept.
Result<PinnedFile> resolve_publisher_file(const http::Client& client, const Source& source);

}  // namespace tessarix::studio
