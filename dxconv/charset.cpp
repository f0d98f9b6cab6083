#include "dxconv/charset.h"

#include <iconv.h>

#include <cerrno>

#include "dxconv/error.h"

namespace dxconv {
namespace {

// Code page 437's glyphs for the codes 0x00 to 0x1F and 0x7F; 0x00 has none.
constexpr char32_t kLowGlyphs[32] = {
    0xFFFD, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr char32_t kHouse = 0x2302;

// The name of the default set, whose table is built in: iconv would load a
// converter module and read its cache for it at every start.  The same
// set under any other name (CP437, ibm437) still goes through iconv, which
// the tests hold the built-in table against.
constexpr std::string_view kBuiltIn = "IBM437";
// Code page 437's characters for 0x80 to 0xFF, as iconv gives them.
constexpr char32_t kHighHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

// What one byte of the source set converts to on its own.
struct Converted {
  enum Outcome { kChar, kNoChar, kNotWhole } outcome;
  std::string utf8;  // for kChar
};

class Iconv {
 public:
  explicit Iconv(const std::string &from) : cd_(iconv_open("UTF-8", from.c_str())) {
    if (cd_ == iconv_t(-1)) throw Failure("unknown character set " + from + " (see iconv -l)");
  }
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv &) = delete;
  Iconv &operator=(const Iconv &) = delete;

  // An invalid byte is a code the set has no character for (CP1252's 0x81);
  // a byte that is only part of a character (EINVAL), or a shift that yields
  // nothing, shows a set of more than one byte per character or with states.
  Converted Convert(unsigned char byte) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char in[1] = {char(byte)};
    char out[CodeBytes::kRoom];
    char *inp = in, *outp = out;
    size_t inLeft = 1, outLeft = sizeof out;
    if (iconv(cd_, &inp, &inLeft, &outp, &outLeft) == size_t(-1))
      return {errno == EINVAL ? Converted::kNotWhole : Converted::kNoChar, {}};
    if (inLeft != 0) return {Converted::kNotWhole, {}};
    if (iconv(cd_, nullptr, nullptr, &outp, &outLeft) == size_t(-1)) return {Converted::kNoChar, {}};
    if (outp == out) return {Converted::kNotWhole, {}};
    return {Converted::kChar, std::string(out, size_t(outp - out))};
  }

 private:
  iconv_t cd_;
};

std::string Hex(unsigned byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {'0', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
}

// The code as this table writes it: a control becomes code page 437's glyph
// for it below 0x20 and at 0x7F, U+FFFD from 0x80 to 0x9F.
std::string Printable(std::string s) {
  if (s.size() == 1 && IsControl((unsigned char)s[0]))
    return EncodeUtf8(s[0] == 0x7F ? kHouse : kLowGlyphs[(unsigned char)s[0]]);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    const char32_t c = DecodeUtf8(std::string_view(s).substr(i), &n);
    out += IsControl(c) ? EncodeUtf8(0xFFFD) : s.substr(i, n);
    i += n;
  }
  return out;
}

}  // namespace

std::string EncodeUtf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

Charset::Charset(const std::string &name) {
  if (name == kBuiltIn) {
    for (unsigned code = 0; code < 256; ++code) {
      const char32_t c = code < 0x20 ? kLowGlyphs[code] : code < 0x7F ? code : code == 0x7F ? kHouse : kHighHalf[code - 0x80];
      table_[code].Assign(EncodeUtf8(c));
    }
    return;
  }
  Iconv iconv(name);
  for (unsigned code = 0; code < 256; ++code) {
    Converted c = iconv.Convert((unsigned char)code);
    if (c.outcome == Converted::kNotWhole)
      throw Failure("character set " + name + " is not single-byte: byte " + Hex(code) +
                    " alone is no whole character");
    if (code >= 0x20 && code < 0x7F && c.utf8 != std::string(1, char(code)))
      throw Failure("character set " + name + " does not keep ASCII: byte " + Hex(code) + " is not '" +
                    char(code) + "'");
    const std::string s = c.outcome == Converted::kChar ? Printable(std::move(c.utf8)) : std::string(kReplacement.view());
    if (!table_[code].Assign(s)) table_[code].Assign(kReplacement.view());
  }
}

std::string PrintableUtf8(std::string_view bytes) {
  const std::string replacement = EncodeUtf8(0xFFFD);
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char b = (unsigned char)bytes[i];
    size_t n = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
    if (n > bytes.size() - i) n = 0;
    for (size_t k = 1; k < n; ++k)
      if (((unsigned char)bytes[i + k] & 0xC0) != 0x80) n = 0;
    if (n > 0) {
      size_t length = 0;
      const char32_t c = DecodeUtf8(bytes.substr(i, n), &length);
      // Overlong forms, surrogates and values beyond U+10FFFF are no characters.
      const char32_t least = n == 3 ? 0x800 : n == 4 ? 0x10000 : 0;
      if (c < least || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) n = 0;
      else if (!IsControl(c)) {
        out += bytes.substr(i, n);
        i += n;
        continue;
      }
    }
    out += replacement;
    i += n > 0 ? n : 1;
  }
  return out;
}

char32_t DecodeUtf8(std::string_view s, size_t *length) {
  const auto b = [&](size_t i) { return char32_t((unsigned char)s[i]); };
  if (s.empty()) {
    *length = 0;
    return 0xFFFD;
  }
  const char32_t c = b(0);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (n > s.size()) n = s.size();
  *length = n;
  switch (n) {
    case 1: return c;
    case 2: return ((c & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace dxconv
