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

namespace dxconv {

class Charset {
 public:
  // Throws Failure when iconv does not know `name`.
  explicit Charset(const std::string &name = "IBM437");

  // The most bytes one code may take; also the room Encode needs per code.
  static constexpr size_t kMaxBytes = 16;

  // The character as UTF-8; U+FFFD for a code with no character.
  std::string_view Utf8(uint32_t code) const {
    const Entry &e = EntryOf(code);
    return {e.bytes, e.size};
  }

  // The characters as UTF-8, written at `out`, which has room for kMaxBytes
  // per code; returns the end of what was written.  Each code is one copy
  // of a whole entry, which beats a copy of its exact length.
  char *Encode(std::span<const uint32_t> codes, char *out) const {
    for (uint32_t code : codes) {
      const Entry &e = EntryOf(code);
      std::memcpy(out, e.bytes, kMaxBytes);
      out += e.size;
    }
    return out;
  }

 private:
  // Room for as much as iconv is given to answer with for one byte.
  struct Entry {
    char bytes[kMaxBytes];
    uint8_t size;
  };
  static constexpr Entry kReplacement = {"\xEF\xBF\xBD", 3};

  const Entry &EntryOf(uint32_t code) const { return code < table_.size() ? table_[code] : kReplacement; }

  std::array<Entry, 256> table_{};
};

// Decodes one UTF-8 sequence at the start of `s`; returns its code point and
// stores its length in *length.
char32_t DecodeUtf8(std::string_view s, size_t *length);

}  // namespace dxconv
