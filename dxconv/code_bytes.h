// What one character code is written as, held in a slot of fixed size.
// Tables of these serve the per-character paths: appending one copies the
// whole slot and keeps `size` bytes of it, which costs less than a copy of
// the exact length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dxconv {

struct CodeBytes {
  static constexpr size_t kRoom = 16;
  char bytes[kRoom];
  uint8_t size;

  std::string_view view() const { return {bytes, size}; }
  // False when `s` does not fit; the slot is then left empty.
  bool Assign(std::string_view s) {
    size = 0;
    if (s.size() > kRoom) return false;
    s.copy(bytes, kRoom);
    size = uint8_t(s.size());
    return true;
  }
};

}  // namespace dxconv
