// The front end compiled into the program: a perfect-hash table of
// Brotli-compressed files, and how a page request finds its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarix::platform::desktop {

struct EmbeddedAsset {
  const char* path;  // begins with "/"
  const unsigned char* data;  // one Brotli stream
  size_t size;
};

enum class HashKind { kScript, kStyle };

struct CspHash {
  HashKind kind;
  const char* source;  // "'sha256-...'"
};

struct PageHashes {
  const char* path;
  const CspHash* hashes;
  size_t count;
};

// Read-only data emitted by the build-time generator.
struct EmbeddedAssetTable {
  uint64_t key;
  const std::pair<uint32_t, uint32_t>* disps;
  size_t disps_len;
  const EmbeddedAsset* entries;  // in slot order
  size_t entries_len;
  const CspHash* global_hashes;
  size_t global_hashes_len;
  const std::pair<uint32_t, uint32_t>* page_disps;
  size_t page_disps_len;
  const PageHashes* pages;  // in slot order
  size_t pages_len;
};

// What the window layer asks of the front end.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The decompressed file, or none (also when its stream does not decode).
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  // Every (path, compressed bytes) pair in slot order.
  virtual std::vector<std::pair<std::string, std::string_view>> iter() const = 0;
  // The global script hashes followed by the page's own.
  virtual std::vector<CspHash> csp_hashes(std::string_view path) const = 0;
};

class EmbeddedAssets final : public AssetSource {
 public:
  explicit EmbeddedAssets(const EmbeddedAssetTable& table) : t_(table) {}
  std::optional<std::string> get(std::string_view path) const override;
  std::vector<std::pair<std::string, std::string_view>> iter() const override;
  std::vector<CspHash> csp_hashes(std::string_view path) const override;

 private:
  const EmbeddedAssetTable& t_;
};

// Brotli-decodes one stream; none when it is not a complete valid stream.
std::optional<std::string> brotli_decode(std::string_view compressed);

struct ResolvedAsset {
  std::string path;  // with leading "/"
  std::string bytes;
  std::string mime;
  std::optional<std::string> csp;  // for HTML pages
};

// Finds the file for a request path: the path, then path + ".html", then
// path + "/index.html", then "index.html". HTML pages get the policy with
// the page's hashes and `nonce` added to script-src and style-src.
std::optional<ResolvedAsset> resolve_asset(const AssetSource& assets, std::string_view request_path,
                                           std::string_view csp, std::string_view nonce);

// The policy with hash sources and a nonce added to script-src and
// style-src; a directive that is missing starts from default-src.
std::string csp_with_sources(std::string_view csp, const std::vector<CspHash>& hashes,
                             std::string_view nonce);

std::string mime_for_path(std::string_view path);
std::string percent_decode(std::string_view s);

}  // namespace tessarix::platform::desktop
