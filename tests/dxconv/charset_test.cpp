// The character table: code page 437 through iconv, graphic characters for
// the control codes, another character set on request.

#include "dxconv/charset.h"

#include "dxconv/error.h"
#include "test_support.h"

namespace dxtest {
namespace {

using dxconv::Charset;

TEST(Charset, CodePage437) {
  const Charset cp437;
  const struct {
    uint32_t code;
    const char *utf8;
  } cases[] = {
      {'A', "A"},
      {0x80, "\xC3\x87"},          // Ç
      {0x82, "\xC3\xA9"},          // é
      {0x9C, "\xC2\xA3"},          // £
      {0x9D, "\xC2\xA5"},          // ¥
      {0xE1, "\xC3\x9F"},          // ß
      {0xF1, "\xC2\xB1"},          // ±
      {0x04, "\xE2\x99\xA6"},      // ♦
      {0x14, "\xC2\xB6"},          // ¶
      {0x16, "\xE2\x96\xAC"},      // ▬
      {0x1A, "\xE2\x86\x92"},      // →
      {0x7F, "\xE2\x8C\x82"},      // ⌂
      {0x00, "\xEF\xBF\xBD"},      // no character
      {0x100, "\xEF\xBF\xBD"},     // beyond a byte
  };
  for (const auto &c : cases) EXPECT_EQ(cp437.Utf8(c.code), c.utf8) << std::hex << c.code;
}

TEST(Charset, AnotherCharacterSetByName) {
  const Charset latin1("ISO-8859-1");
  EXPECT_EQ(latin1.Utf8(0xE9), "\xC3\xA9");
  EXPECT_EQ(latin1.Utf8(0x82), "\xC2\x82") << "a C1 control is no code page 437 graphic";
  EXPECT_THROW(Charset("NO-SUCH-CHARSET"), dxconv::Failure);
}

}  // namespace
}  // namespace dxtest
