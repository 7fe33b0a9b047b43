// The verified lip-sync package: accepted only as one of the two exact
// package files the studio knows, kept whole, its weight list stored for
// the lip-sync pipeline and one workflow registered under a fixed id.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr std::uint64_t kMaxLipsyncPackage = 32ull << 20;

// The SHA-256 digests of the two verified packages (the first one names the
// lip-sync workflow, kLipsyncProfile), then those the test-only switch
// TESSARIX_LIPSYNC_TEST_DIGESTS adds.
std::vector<std::string> lipsync_package_digests();
bool is_lipsync_package_digest(std::string_view digest);

// The weight list (models.json) of a package, read from its bytes.
Result<Profile> read_lipsync_package_profile(const std::string& bytes);

// `accepted`: the package digests taken as verified (the pinned ones; tests
// give their own).
Result<Workflow> import_lipsync_bundle(Studio& studio, const std::filesystem::path& path,
                                       const std::vector<std::string>& accepted = lipsync_package_digests());

}  // namespace tessarix::studio
