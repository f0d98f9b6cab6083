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

class Iconv {
 public:
  explicit Iconv(const std::string &from) : cd_(iconv_open("UTF-8", from.c_str())) {
    if (cd_ == iconv_t(-1)) throw Failure("unknown character set " + from + " (see iconv -l)");
  }
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv &) = delete;
  Iconv &operator=(const Iconv &) = delete;

  // One byte of the source character set as UTF-8, or empty.
  std::string Convert(unsigned char byte) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char in[1] = {char(byte)};
    char out[CodeBytes::kRoom];
    char *inp = in, *outp = out;
    size_t inLeft = 1, outLeft = sizeof out;
    if (iconv(cd_, &inp, &inLeft, &outp, &outLeft) == size_t(-1) || inLeft != 0) return {};
    if (iconv(cd_, nullptr, nullptr, &outp, &outLeft) == size_t(-1)) return {};
    return std::string(out, size_t(outp - out));
  }

 private:
  iconv_t cd_;
};

}  // namespace

Charset::Charset(const std::string &name) {
  Iconv iconv(name);
  for (unsigned code = 0; code < 256; ++code) {
    std::string s = iconv.Convert((unsigned char)code);
    const bool control = s.size() == 1 && ((unsigned char)s[0] < 0x20 || s[0] == 0x7F);
    if (s.empty()) s = kReplacement.view();
    if (control) s = EncodeUtf8(s[0] == 0x7F ? kHouse : kLowGlyphs[(unsigned char)s[0]]);
    table_[code].Assign(s);  // it fits: Convert answers with kRoom bytes at most
  }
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
