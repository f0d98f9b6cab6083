/*
 * Makes text fit for one line on standard error by escaping its control characters. Quoted and
 * OneLine share Escape and return text without such characters unchanged. A name already through
 * Quoted holds none, so Report does not escape it a second time.
 */
#include "dxconv/message.h"

#include <cstdio>

namespace dxconv {
namespace {

// The length of the control character at the start of `s`, or 0: C0, DEL,
// and C1 written in UTF-8 (U+0080 to U+009F, which some terminals obey too).
size_t ControlAt(std::string_view s) {
  // Unsigned, so that bytes from 0x80 up do not turn negative and pass for C0. `s` must not be
  // empty.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && s.size() > 1 && static_cast<unsigned char>(s[1]) >= 0x80 && static_cast<unsigned char>(s[1]) <= 0x9F)
    return 2;
  return 0;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (ControlAt(s.substr(i))) return true;
  return false;
}

void Escape(std::string_view s, bool quoting, std::string *out) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = ControlAt(s.substr(i));
    const char c = s[i];
    if (n == 0) {
      if (quoting && (c == '"' || c == '\\')) *out += '\\';
      *out += c;
      ++i;
      continue;
    }
    // Each byte is escaped by itself: U+0085 becomes \302\205. Octal takes three digits, so a
    // digit that follows cannot join the escape.
    for (size_t k = 0; k < n; ++k, ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      static constexpr char kShort[] = "\a\b\t\n\v\f\r";
      static constexpr char kLetter[] = "abtnvfr";
      const char *at = b ? std::char_traits<char>::find(kShort, 7, char(b)) : nullptr;
      if (at) {
        *out += '\\';
        *out += kLetter[at - kShort];
      } else {
        char octal[5];
        std::snprintf(octal, sizeof octal, "\\%03o", b);
        *out += octal;
      }
    }
  }
}

}  // namespace

std::string Quoted(std::string_view name) {
  if (!HasControl(name)) return std::string(name);
  std::string out = "\"";
  Escape(name, true, &out);
  out += '"';
  return out;
}

std::string OneLine(std::string_view text) {
  if (!HasControl(text)) return std::string(text);
  std::string out;
  Escape(text, false, &out);
  return out;
}

void Report(std::string_view text) {
  const std::string line = "dxconv: " + OneLine(text) + "\n";
  // One fwrite of the finished line keeps messages of several threads from mixing.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace dxconv
