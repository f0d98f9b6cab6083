// The text form of output calls: one line per call, arguments in order, the
// two host words left out.  It is the format of the golden trace files, used
// alike by the test host and by `dxconv --to trace`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace dxtrace {

inline std::string Char(uint32_t ch) {
  char buf[40];
  if (ch > 0x20 && ch < 0x7F)
    std::snprintf(buf, sizeof buf, "SoChar(0x%02X) %c", unsigned(ch), char(ch));
  else
    std::snprintf(buf, sizeof buf, "SoChar(0x%02X)", unsigned(ch));
  return buf;
}

inline std::string Special(int32_t code) { return "SoSpecial(" + std::to_string(code) + ")"; }

inline std::string Pitch(uint32_t value) { return "SoPitch(" + std::to_string(value) + ")"; }

inline std::string TabStop(int32_t type, int32_t alignChar, int32_t fillChar, int32_t position) {
  return "SoTabStop(" + std::to_string(type) + ", " + std::to_string(alignChar) + ", " +
         std::to_string(fillChar) + ", " + std::to_string(position) + ")";
}

inline std::string Break(int32_t type, int32_t zero) {
  return "SoBreak(" + std::to_string(type) + ", " + std::to_string(zero) + ")";
}

inline std::string Section(int32_t a, int32_t b, int32_t c) {
  return "SoSection(" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c) +
         ")";
}

inline std::string Spacing(int32_t kind, uint32_t twips, int32_t a, int32_t b) {
  return "SoSpacing(" + std::to_string(kind) + ", " + std::to_string(twips) + ", " +
         std::to_string(a) + ", " + std::to_string(b) + ")";
}

inline std::string Command(int32_t command, int32_t a, int32_t b, int32_t c) {
  return "SoCommand(" + std::to_string(command) + ", " + std::to_string(a) + ", " +
         std::to_string(b) + ", " + std::to_string(c) + ")";
}

}  // namespace dxtrace
