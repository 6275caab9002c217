#pragma once
#include <cstddef>
#include <span>

namespace voxlane::locale_tables {

// One locale table compiled into the program: its language code and the exact bytes of
// frontend/locales/<code>.json (followed by a terminating zero that `size` leaves out).
struct Entry {
  const char* code;
  const unsigned char* data;
  std::size_t size;
};

// Every compiled table, sorted by code.
std::span<const Entry> all();

}  // namespace voxlane::locale_tables
