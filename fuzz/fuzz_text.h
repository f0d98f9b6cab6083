// What a text output may hold: valid UTF-8, and below U+0020 only the
// characters its format uses for lines, tabs or pages, with no DEL or C1
// control.
#pragma once

#include <cstddef>
#include <string_view>

// Null when `x` is such a text, else what is wrong with it.
inline const char *TextFault(std::string_view x, std::string_view allowed) {
  for (size_t i = 0; i < x.size();) {
    const unsigned char b = x[i];
    const size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > x.size()) return "malformed UTF-8";
    for (size_t k = 1; k < n; ++k)
      if ((x[i + k] & 0xC0) != 0x80) return "malformed UTF-8";
    if (n == 1 && b < 0x20 && allowed.find(char(b)) == std::string_view::npos) return "a control character";
    if (b == 0x7F) return "DEL";
    if (n == 2 && b == 0xC2 && (unsigned char)x[i + 1] < 0xA0) return "a C1 control character";
    i += n;
  }
  return nullptr;
}
