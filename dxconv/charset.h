// The characters the filter sends, as UTF-8.
//
// Codes above 0x7F come from the DX translation table, which yields IBM PC
// code page 437; the system's iconv converts them, through a table of 256
// entries built once; the entries hold the bytes themselves, since nearly
// every call of a document looks one up.  The few codes below 0x20 that the
// table yields (0x04, 0x14, 0x16, 0x18 to 0x1B) are that code page's graphic
// characters, not controls, and so are the other control codes: none of them
// reaches the output as a control character.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "dxconv/code_bytes.h"

namespace dxconv {

class Charset {
 public:
  // Throws Failure when iconv does not know `name`.
  explicit Charset(const std::string &name = "IBM437");

  // The character as UTF-8; U+FFFD for a code with no character.
  const CodeBytes &Bytes(uint32_t code) const { return code < table_.size() ? table_[code] : kReplacement; }
  std::string_view Utf8(uint32_t code) const { return Bytes(code).view(); }

  // Every code's entry, for a renderer that writes from the table itself.
  const std::array<CodeBytes, 256> &table() const { return table_; }

 private:
  static constexpr CodeBytes kReplacement = {"\xEF\xBF\xBD", 3};

  // Each entry has room for all that iconv is given to answer with.
  std::array<CodeBytes, 256> table_{};
};

// Decodes one UTF-8 sequence at the start of `s`; returns its code point and
// stores its length in *length.
char32_t DecodeUtf8(std::string_view s, size_t *length);

}  // namespace dxconv
