#pragma once
// Layout of a generated asset table (tools/assetpack writes the data, src/app/assets.cpp reads it).
#include <cstddef>
#include <cstdint>
#include <span>

namespace voxlane::app {

struct AssetEntry {
  const char* key;            // "/index.html"; nullptr marks an empty slot
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t raw_size;
};

struct AssetTable {
  const AssetEntry* slots;
  std::uint32_t slot_count;
  const std::uint32_t* displacement;  // one per bucket
  std::uint32_t bucket_count;
  std::uint64_t seed;
  std::uint32_t count;
};

namespace generated {
extern const AssetTable frontend_table;                       // the front end: pages, styles, fonts, icons script
extern const std::span<const unsigned char> window_icon_png;  // default window icon, 256x256
extern const std::span<const unsigned char> tray_icon_png;    // tray image, 44x44
}  // namespace generated

}  // namespace voxlane::app
