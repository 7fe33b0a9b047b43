// A pinned Python wheel as a verified local file for pip: taken from pip's
// own HTTP cache when an entry with the right digest is there, otherwise
// downloaded into a store beside it, then linked (or copied) into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/http/client.h"
#include "core/result.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

struct WheelRecord {
  std::string url;
  std::string file_name;
  std::string sha256;
  std::uint64_t size = 0;
};

// (label, bytes done, total, bytes per second); an error is held for the end.
using WheelProgressSink =
    std::function<Status(const std::string& label, std::uint64_t done, std::uint64_t total, std::uint64_t rate)>;

// B/http-v2/k1/../k5/k.body with k the SHA-224 of the URL text.
fs::path pip_cache_entry(const fs::path& cache_dir, const std::string& url);
// "file:///..." of an absolute path, percent-encoded.
Result<std::string> file_url(const fs::path& path);

// Returns the file:// URL of dst/<file name>.
Result<std::string> fetch_python_wheel(const fs::path& cache_dir, const WheelRecord& wheel, const fs::path& dst,
                                       const std::string& label_prefix, const http::Client& client,
                                       const DownloadSettings& settings, const CancelProbe& stop,
                                       const WheelProgressSink& sink);

}  // namespace tessarix::studio
