#pragma once
// The hash behind the embedded asset table's perfect-hash lookup. The asset packer (tools/assetpack)
// chooses a seed and one displacement per bucket at build time so that every key lands in a slot of
// its own; a lookup then costs one hash of the key and one comparison.
#include <cstdint>
#include <string_view>

namespace voxlane::app {

inline std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;  // FNV-1a, then a final avalanche
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

struct AssetSlotHash {
  std::uint32_t bucket;
  std::uint32_t h1;
  std::uint32_t h2;
};

inline AssetSlotHash asset_slot_hash(std::string_view key, std::uint64_t seed, std::uint32_t buckets) {
  const std::uint64_t h = asset_hash(key, seed);
  return {static_cast<std::uint32_t>((h >> 40) % buckets), static_cast<std::uint32_t>(h & 0xfffff),
          static_cast<std::uint32_t>((h >> 20) & 0xfffff)};
}

// Slot of a key whose bucket carries displacement `d` in a table of `slots` slots.
inline std::uint32_t asset_slot(const AssetSlotHash& s, std::uint32_t d, std::uint32_t slots) {
  const std::uint64_t d0 = d / slots, d1 = d % slots;
  return static_cast<std::uint32_t>((s.h1 + d0 * s.h2 + d1) % slots);
}

}  // namespace voxlane::app
