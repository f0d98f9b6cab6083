// The character table: code page 437 through iconv, graphic characters for
// the control codes, another single-byte character set on request; and the
// rule that no control character reaches an output, file names included.

#include "dxconv/charset.h"

#include <algorithm>

#include "dxconv/error.h"
#include "test_support.h"

namespace dxtest {
namespace {

using dxconv::Charset;
namespace fs = std::filesystem;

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

// IBM437, the default, is built in; under another of its names it comes
// from iconv, entry for entry the same.
TEST(Charset, BuiltInCodePage437IsIconvs) {
  const Charset builtIn("IBM437");
  for (const char *alias : {"CP437", "ibm437"}) {
    const Charset viaIconv(alias);
    for (uint32_t code = 0; code < 256; ++code)
      EXPECT_EQ(builtIn.Utf8(code), viaIconv.Utf8(code)) << alias << " " << std::hex << code;
  }
}

TEST(Charset, AnotherCharacterSetByName) {
  const Charset latin1("ISO-8859-1");
  EXPECT_EQ(latin1.Utf8(0xE9), "\xC3\xA9");
  EXPECT_EQ(latin1.Utf8(0x82), "\xEF\xBF\xBD") << "a C1 control is no character";
  EXPECT_EQ(latin1.Utf8(0x14), "\xC2\xB6") << "a C0 control is code page 437's graphic";
  EXPECT_EQ(Charset("CP1252").Utf8(0x81), "\xEF\xBF\xBD") << "a byte the set has no character for";
  EXPECT_THROW(Charset("NO-SUCH-CHARSET"), dxconv::Failure);
}

// A table is of single bytes: a set with characters of several bytes, with
// shift states, or that moves ASCII would turn every code into U+FFFD or
// into some other letter.
TEST(Charset, OnlySingleByteSetsThatKeepAsciiAreTaken) {
  const struct {
    const char *name;
    const char *refusal;  // nullptr when the set is taken
  } cases[] = {
      {"IBM437", nullptr},
      {"ISO-8859-1", nullptr},
      {"CP1252", nullptr},
      {"KOI8-R", nullptr},
      {"MACINTOSH", nullptr},
      {"UTF-16", "character set UTF-16 is not single-byte: byte 0x00 alone is no whole character"},
      {"UCS-4", "character set UCS-4 is not single-byte: byte 0x00 alone is no whole character"},
      {"UTF-8", "character set UTF-8 is not single-byte: byte 0xC2 alone is no whole character"},
      {"EUC-JP", "character set EUC-JP is not single-byte: byte 0x8E alone is no whole character"},
      {"SHIFT_JIS", "character set SHIFT_JIS does not keep ASCII: byte 0x5C is not '\\'"},
      {"UTF-7", "character set UTF-7 is not single-byte: byte 0x2B alone is no whole character"},
      {"ISO-2022-JP", "character set ISO-2022-JP is not single-byte: byte 0x1B alone is no whole character"},
      {"ISO-2022-KR", "character set ISO-2022-KR is not single-byte: byte 0x0E alone is no whole character"},
      {"IBM037", "character set IBM037 does not keep ASCII: byte 0x20 is not ' '"},
  };
  for (const auto &c : cases) {
    try {
      const Charset charset(c.name);
      EXPECT_EQ(c.refusal, nullptr) << c.name << " was taken";
      EXPECT_EQ(charset.Utf8('A'), "A") << c.name;
    } catch (const dxconv::Failure &f) {
      EXPECT_STREQ(f.what(), c.refusal ? c.refusal : "(taken)") << c.name;
    }
  }
}

// What a renderer writes for a code comes from the table, so no code of any
// set may be a control character there.
TEST(Charset, NoEntryIsAControlCharacter) {
  for (const char *name : {"IBM437", "ISO-8859-1", "CP1252", "KOI8-R", "VISCII", "CP850"}) {
    const Charset charset(name);
    for (uint32_t code = 0; code < 256; ++code) {
      const std::string_view s = charset.Utf8(code);
      ASSERT_FALSE(s.empty()) << name << " " << code;
      for (size_t i = 0; i < s.size();) {
        size_t n = 0;
        EXPECT_FALSE(dxconv::IsControl(dxconv::DecodeUtf8(s.substr(i), &n))) << name << " code " << code;
        i += n;
      }
    }
  }
}

TEST(Charset, FileNamesBecomePrintableUtf8) {
  const struct {
    std::string_view bytes;
    const char *utf8;
  } cases[] = {
      {"memo.dx", "memo.dx"},
      {"caf\xC3\xA9 \xF0\x9F\x93\x84.dx", "caf\xC3\xA9 \xF0\x9F\x93\x84.dx"},  // valid UTF-8 stays
      {"caf\xE9.dx", "caf\xEF\xBF\xBD.dx"},                                     // Latin-1
      {"a\x01\x1B[31m\x7F", "a\xEF\xBF\xBD\xEF\xBF\xBD[31m\xEF\xBF\xBD"},              // C0 and DEL
      {"\xC2\x85\xC2\x9F", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // C1 as UTF-8
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                         // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                         // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},         // past U+10FFFF
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                         // cut short
      {"\xE2\x82x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {std::string_view("a\0b", 3), "a\xEF\xBF\xBD" "b"},
  };
  for (const auto &c : cases) EXPECT_EQ(dxconv::PrintableUtf8(c.bytes), c.utf8) << c.bytes;
}

// The first control character of `s` other than those in `allowed`, or
// U+FFFD for a byte that starts no valid UTF-8; -1 when there is none.
int32_t FirstControl(const std::string &s, std::string_view allowed) {
  std::string kept;
  for (char c : s) kept += allowed.find(c) == std::string_view::npos ? c : ' ';
  const std::string printable = dxconv::PrintableUtf8(kept);
  if (printable == kept) return -1;
  const size_t at = std::mismatch(kept.begin(), kept.end(), printable.begin()).first - kept.begin();
  return (unsigned char)kept[at];
}

// Through the command: a refused set is a usage error naming it; and what is
// written for an odd file name and a set whose 0x80 to 0x9F are C1 controls
// is valid UTF-8 with no control character, in any format.
TEST(Charset, CommandRefusesSetsAndWritesNoControls) {
  TempDir dir;
  const fs::path memo = fs::path(DX_EXAMPLES_DIR) / "memo.dx";
  const RunResult refused = RunDxconv({"--charset", "UTF-16", memo.string()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.err.starts_with(
      "dxconv: character set UTF-16 is not single-byte: byte 0x00 alone is no whole character\n"))
      << refused.err;
  EXPECT_EQ(refused.out, "");

  std::string body = "C1:", page = "C1:";
  for (int c = 0x80; c < 0xA0; ++c) body += char(c), page += "\xEF\xBF\xBD";
  body += " \xE9|J";
  page += " \xC3\xA9";
  const fs::path input = dir / "caf\xE9\x01.dx";
  WriteFile(input, DxFile(Variant::kDx31, body));
  const struct {
    const char *format;
    std::string_view allowed;  // the format's own layout characters
    std::string want;
  } cases[] = {
      {"html", "\n", "<title>caf\xEF\xBF\xBD\xEF\xBF\xBD.dx</title>"},
      {"html", "\n", "<p>" + page + "</p>"},
      {"rtf", "\n", "{\\title caf\\u-3?\\u-3?.dx}"},
      {"text", "\n\t\f", page + "\n"},
  };
  for (const auto &c : cases) {
    const RunResult r = RunDxconv({"-t", c.format, "--charset", "ISO-8859-1", input.string()});
    ASSERT_EQ(r.status, 0) << c.format << ": " << r.err;
    EXPECT_EQ(FirstControl(r.out, c.allowed), -1) << c.format;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.format << ": " << r.out;
  }
}

}  // namespace
}  // namespace dxtest
