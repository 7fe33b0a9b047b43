// The benchmark's reference-asset cache: a case's images, videos and audio
// made available as local files in a folder per case, checked against the
// case's SHA-256 digests and reused while still valid.
//
// A cached file is reused only for the address it was downloaded from (kept
// beside it as ".<name>.source"), so a case that names another address
// never gets the old file. Downloads stream to a part file of their own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.h"
#include "core/result.h"
#include "core/util/sha256.h"

namespace tessarix::benchmark {

// A regular file's SHA-256 and size, a failure in the owner's words.
Result<util::FileDigest> file_sha256_and_size(const std::filesystem::path& path);

// The case code with every character but ASCII letters, digits and "-"
// replaced by "_"; "default" for an empty code.
std::string case_folder_name(std::string_view case_code);
// "<local data>/benchmarks/<case folder>/assets".
std::filesystem::path case_cache_dir(const std::filesystem::path& local_data_dir, std::string_view case_code);
// img_01.png, vid_12.mp4, aud_100.wav: the extension from the address when
// it is 1–6 ASCII letters or digits, else the kind's default.
std::string asset_file_name(std::string_view prefix, std::size_t number, std::string_view url,
                            std::string_view default_extension);

struct ListResult {
  std::vector<std::string> paths;
  std::uint64_t downloaded = 0;
  std::uint64_t cached = 0;
};
// Every connection a download makes is put to the public-address rule, and
// a loopback address passes only with `allow_loopback`.
Result<ListResult> download_benchmark_asset(const std::filesystem::path& cache_dir, std::string_view prefix,
                                            std::string_view default_extension, const nlohmann::json& list,
                                            const http::Client& client, bool allow_loopback);

// The command: the three lists of `assets` in order, the first failure
// ending it (what was cached before it stays). The links come from the
// platform at `platform_origin`; they may reach loopback addresses only
// when that origin is itself on loopback.
Result<nlohmann::ordered_json> benchmark_prepare_assets(const std::filesystem::path& local_data_dir,
                                                        std::string_view case_code, const nlohmann::json& assets,
                                                        std::string_view platform_origin);

}  // namespace tessarix::benchmark
