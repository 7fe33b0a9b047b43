/*
 * Turns a path into three 32-bit hashes and those into a slot, so that n distinct keys fill
 * exactly n slots. phf_generate searches for a hash key and one displacement pair per bucket that
 * leave no two paths in the same slot; a look-up then repeats phf_hash and phf_slot with the
 * stored key and pairs. A change to the hash or to the slot formula makes tables built before it
 * unreadable.
 */
#include "platform/desktop/asset_hash.h"

#include <algorithm>
#include <cstring>

namespace tessarix::platform::desktop {
namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

constexpr uint32_t kLambda = 5;

}  // namespace

PhfHashes phf_hash(std::string_view bytes, uint64_t key) {
  const uint64_t k0 = 0, k1 = key;
  Sip s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
        k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), full = n & ~size_t(7);
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last word holds the 0 to 7 leftover bytes, with the low byte of the length on top. For 10
  // bytes, full is 8, two bytes are loaded and the top byte is 10.
  uint64_t last = (uint64_t(n) << 56) | load_le(p + full, n - full);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xee;
  for (int i = 0; i < 3; ++i) s.round();
  uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  for (int i = 0; i < 3; ++i) s.round();
  uint64_t h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {uint32_t(h1 >> 32), uint32_t(h1), uint32_t(h2)};
}

// Both lengths are divisors, so neither may be zero. The sum wraps at 32 bits before the
// remainder: f1 = 7, f2 = 3, pair (2, 4) and 10 slots give 4 + 14 + 3 = 21, slot 1.
uint32_t phf_slot(const PhfHashes& h, const std::pair<uint32_t, uint32_t>* disps, size_t disps_len,
                  size_t len) {
  const auto& [d1, d2] = disps[h.g % disps_len];
  return uint32_t(d2 + h.f1 * d1 + h.f2) % uint32_t(len);
}

// Equal keys hash alike and clash under any pair, so duplicates use up the attempts and end in
// none.
std::optional<PhfIndex> phf_generate(const std::vector<std::string_view>& keys) {
  const size_t n = keys.size();
  if (n == 0) return PhfIndex{};
  const size_t buckets_len = (n + kLambda - 1) / kLambda;
  // A fixed sequence of keys keeps the generated table reproducible.
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    std::vector<PhfHashes> hashes;
    for (auto k : keys) hashes.push_back(phf_hash(k, seed));
    std::vector<std::vector<size_t>> buckets(buckets_len);
    for (size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_len].push_back(i);
    std::vector<size_t> order(buckets_len);
    for (size_t i = 0; i < buckets_len; ++i) order[i] = i;
    // The fullest buckets are placed first, while many slots are still free.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });
    std::vector<std::pair<uint32_t, uint32_t>> disps(buckets_len, {0, 0});
    std::vector<std::optional<size_t>> map(n);
    bool ok = true;
    for (size_t b : order) {
      bool placed = false;
      for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          disps[b] = {d1, d2};
          std::vector<uint32_t> slots;
          bool clash = false;
          for (size_t i : buckets[b]) {
            uint32_t s = phf_slot(hashes[i], disps.data(), disps.size(), n);
            // A slot may be held by an earlier bucket or by a key of this one. map is written only
            // once the whole bucket fits, so a failed pair leaves nothing to undo.
            if (map[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
              clash = true;
              break;
            }
            slots.push_back(s);
          }
          if (clash) continue;
          for (size_t j = 0; j < slots.size(); ++j) map[slots[j]] = buckets[b][j];
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    PhfIndex idx{seed, disps, {}};
    // Here n keys sit in n slots with none shared, so each entry of map has a value.
    for (auto& m : map) idx.map.push_back(*m);
    return idx;
  }
  return std::nullopt;
}

}  // namespace tessarix::platform::desktop
