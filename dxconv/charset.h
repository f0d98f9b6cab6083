// The characters the filter sends, as UTF-8.
//
// Codes above 0x7F come from the DX translation table, which yields IBM PC
// code page 437; the system's iconv converts them, through a table of 256
// entries built once (the default, IBM437, has its table built in, the
// same as iconv's); the entries hold the bytes themselves, since nearly
// every call of a document looks one up.  The few codes below 0x20 that the
// table yields (0x04, 0x14, 0x16, 0x18 to 0x1B) are that code page's graphic
// characters, not controls, and so are the other control codes.  A set that
// answers with a C1 control (U+0080 to U+009F, as ISO-8859-1 does for 0x80
// to 0x9F) has no character there: U+FFFD.  So no entry of the table is a
// control character, and no renderer needs a rule of its own for them.
//
// Only single-byte sets that keep ASCII make sense for a table of codes:
// every byte must stand alone for a whole character, and 0x20 to 0x7E must
// be themselves.  UTF-16, UTF-8, Shift_JIS, ISO-2022-JP or EBCDIC are refused
// when the table is built.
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
  // Throws Failure when iconv does not know `name`, or when it is not a
  // single-byte set that keeps ASCII.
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

// U+0000 to U+001F and U+007F to U+009F: what must never reach an output.
constexpr bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Text from outside the document (a file name, which may be any bytes) as
// valid UTF-8 with no control character: U+FFFD stands for each byte that
// starts no valid sequence and for each control character.
std::string PrintableUtf8(std::string_view bytes);

// The UTF-8 form of a code point.
std::string EncodeUtf8(char32_t c);

// Decodes one UTF-8 sequence at the start of `s`; returns its code point and
// stores its length in *length.
char32_t DecodeUtf8(std::string_view s, size_t *length);

}  // namespace dxconv
