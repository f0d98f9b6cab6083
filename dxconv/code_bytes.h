// What one character code is written as, held in a slot of 16 bytes.
// Tables of these serve the per-character paths: appending one copies the
// whole slot (CopyTo) and keeps `size` bytes of it, which costs less than a
// copy of the exact length, and a slot of 16 bytes is found with a shift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dxconv {

struct CodeBytes {
  static constexpr size_t kRoom = 16;          // what a copy of the slot writes
  static constexpr size_t kCapacity = kRoom - 1;  // the longest text a slot holds
  char bytes[kCapacity];
  uint8_t size;

  std::string_view view() const { return {bytes, size}; }
  // False when `s` does not fit; the slot is then left empty.
  bool Assign(std::string_view s) {
    size = 0;
    if (s.size() > kCapacity) return false;
    s.copy(bytes, kCapacity);
    size = uint8_t(s.size());
    return true;
  }
  // Writes the whole slot at `out`, which has kRoom bytes of room; returns
  // the end of the text.
  char *CopyTo(char *out) const {
    std::memcpy(out, this, kRoom);
    return out + size;
  }
};
static_assert(sizeof(CodeBytes) == CodeBytes::kRoom);

}  // namespace dxconv
