// The perfect-hash index of the embedded asset table. The build-time
// generator and the run-time look-up share this code, so a table can only
// be read the way it was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarix::platform::desktop {

struct PhfHashes {
  uint32_t g;
  uint32_t f1;
  uint32_t f2;
};

// SipHash-1-3 with 128-bit output, keyed (0, key).
PhfHashes phf_hash(std::string_view bytes, uint64_t key);

// The slot of `bytes` among `len` slots.
uint32_t phf_slot(const PhfHashes& h, const std::pair<uint32_t, uint32_t>* disps, size_t disps_len,
                  size_t len);

struct PhfIndex {
  uint64_t key = 0;
  std::vector<std::pair<uint32_t, uint32_t>> disps;
  // map[slot] = index of the key that lives in that slot.
  std::vector<size_t> map;
};

// Builds an index over distinct keys; none when no key works (never in
// practice: it tries many keys).
std::optional<PhfIndex> phf_generate(const std::vector<std::string_view>& keys);

}  // namespace tessarix::platform::desktop
