// The check a safetensors model passes before the library takes it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace tessarix::studio {

// The largest header a loader reads: 100,000,000 bytes.
inline constexpr std::uint64_t kMaxSafetensorsHeader = 100'000'000;

// Whether the file is a safetensors file the engines' loader opens: an
// 8-byte little-endian header length of 2..100,000,000 that fits in the
// file; a UTF-8 JSON object header starting with "{"; every entry but
// "__metadata__" a tensor with a `dtype` text, a `shape` of non-negative
// integers and `data_offsets` [begin, end]; a "__metadata__", if given, null
// or an object of texts; the tensors' bytes laid end to end from the start
// of the data without a gap or overlap, exactly filling it, each as many as
// its dtype and shape need (a dtype this check does not know is taken at its
// offsets). The error says in English where it fails ("tensor `w` ends past
// the data"). Never opens anything but a regular file, never blocks on one.
Status check_safetensors_file(const std::filesystem::path& file);

}  // namespace tessarix::studio
