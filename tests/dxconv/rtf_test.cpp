// --to rtf: control words for the layout, escapes for the text.

#include <algorithm>
#include <cstdio>

#include "dxconv/charset.h"
#include "dxconv/layout.h"
#include "test_support.h"

namespace dxtest {
namespace {

using namespace dxconv;
namespace fs = std::filesystem;

// The document part: what follows the page setup line of the header.
std::string Content(const std::string &rtf) {
  // Skips past the match: 9 is the length of \f0\fs24 and its newline.
  const size_t start = rtf.find("\\f0\\fs24\n") + 9;
  return rtf.substr(start);
}

struct Case {
  const char *name;
  std::vector<Call> calls;
  std::string content;
};


// The wants end in a closing brace and a newline even where the calls hold no document break, as
// these come when rendering ends. The \pard line in front of the text shows values taken at the
// paragraph's break, so the text has to be held back until then.
TEST(RtfRenderer, WritesLayoutAndText) {
  const Case cases[] = {
      {"tab stops with their kinds, indents, spacing and alignment",
       std::vector<Call>{SpacingCall(360), CommandCall(SO_CMD_ALIGNMENT, kAlignJustify),
                         CommandCall(SO_CMD_TABS_BEGIN), TabStopCall(kTabLeft, 0, ' ', 720),
                         TabStopCall(kTabRight, 0, ' ', 4320), TabStopCall(kTabAligned, '.', ' ', 6336),
                         CommandCall(SO_CMD_TABS_END), CommandCall(SO_CMD_INDENTS, 1440, 144, 720)} +
           Chars("a") + SpecialCall(SO_SPECIAL_TAB) + Chars("b") + kEnd,
       "\\pard\\qj\\li1440\\ri144\\fi-720\\sl360\\slmult0\\tx720\\tqr\\tx4320\\tqdec\\tx6336 a\\tab b\\par\n}\n"},
      {"character formatting just before the characters it applies to",
       std::vector<Call>{Attr(SO_ATTR_2, true), Attr(SO_ATTR_4, true)} + Chars("x") + Attr(SO_ATTR_2, false) +
           Attr(SO_ATTR_4, false) + Attr(SO_ATTR_10, true) + Chars("2") + Attr(SO_ATTR_10, false) +
           Attr(SO_ATTR_11, true) + Chars("3") + Attr(SO_ATTR_11, false) + PitchCall(20) + Chars("y") + kEnd,
       "\\pard\\ql\\li0\\ri0\\fi0\\b\\ul x\\b0\\ulnone\\super 2\\sub 3\\nosupersub\\fs20 y\\par\n}\n"},
      {"braces and backslashes escaped; other characters as \\u with a signed 16-bit number, then the code "
       "page 1252 byte, or ? where it has none",
       Chars("{\\}") + CharCall(0x82) + CharCall(0x1B) + CharCall(0x9C) + CharCall(0x9F) + CharCall(0xDB) + kEnd,
       "\\pard\\ql\\li0\\ri0\\fi0\\{\\\\\\}\\u233\\'e9\\u8592?\\u163\\'a3\\u402\\'83\\u9608?\\par\n}\n"},
      {"line and page breaks", Chars("a") + SpecialCall(SO_SPECIAL_LINE_MARK) + Chars("b") +
                                   SpecialCall(SO_SPECIAL_PAGE) + BreakCall(SO_BREAK_DOCUMENT),
       "\\pard\\ql\\li0\\ri0\\fi0 a\\line b\\page}\n"},
      {"a paragraph takes the indents in force at its break, set after its first words",
       Chars("1.") + CommandCall(SO_CMD_INDENTS, 1440, 0, 720) + kEnd, "\\pard\\ql\\li1440\\ri0\\fi-720 1.\\par\n}\n"},
      {"a restated setting writes nothing",
       std::vector<Call>{SpacingCall(240)} + Chars("a") + SpacingCall(240) + CommandCall(SO_CMD_INDENTS, 0, 0, 0) +
           kEnd,
       "\\pard\\ql\\li0\\ri0\\fi0\\sl240\\slmult0 a\\par\n}\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(Content(Render(Format::kRtf, c.calls)), c.content) << c.name;
}

// Each code from 0x80 up as one paragraph, rendered through `charset`.
std::string HighCodes(const Charset &charset) {
  std::FILE *file = std::tmpfile();
  {
    // In a block of its own, so the renderer is finished with the file before its length is taken.
    auto renderer = MakeRtfRenderer(file, charset);
    renderer->Begin({"high.dx", "DEC DX 3.1", "high.dx"});
    for (uint32_t code = 0x80; code < 0x100; ++code) {
      renderer->Put(CharCall(code));
      // One paragraph per code, so each ends in its own \par, and in a line of its own in a
      // reader's text.
      renderer->Put(kEnd);
    }
    renderer->End();
  }
  std::string rtf(size_t(std::ftell(file)), '\0');
  // A stream open for both must be repositioned between writing and reading; rewind does that and
  // flushes as well.
  std::rewind(file);
  rtf.resize(std::fread(rtf.data(), 1, rtf.size(), file));
  std::fclose(file);
  return rtf;
}

// Through code page 1252 itself every code that it has comes back as its own
// byte after the \uN: the fallback table agrees with iconv's.
TEST(RtfRenderer, FallbackIsTheCodePage1252Byte) {
  const Charset cp1252("CP1252");
  const std::string rtf = HighCodes(cp1252);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint32_t code = 0x80; code < 0x100; ++code) {
    // Utf8 answers U+FFFD for a code without a character, such as 0x81 in code page 1252.
    const bool has = cp1252.Utf8(code) != "\xEF\xBF\xBD";
    const std::string fallback = has ? std::string("\\'") + kDigits[code >> 4] + kDigits[code & 0xF] : "?";
    size_t n = 0;
    const char32_t c = has ? DecodeUtf8(cp1252.Utf8(code), &n) : 0xFFFD;
    const std::string want = "\\u" + std::to_string(int16_t(uint16_t(c))) + fallback + "\\par";
    EXPECT_NE(rtf.find(want), std::string::npos) << "code " << code << ": " << want;
  }
}

// unrtf reads no \uN: it shows the fallback, which must be the character
// wherever code page 1252 has it, and '?' only where it has none.  Its text
// output is ISO-8859-1, one byte per character (with a byte of its own
// choice for the few of code page 1252 beyond ISO-8859-1, such as ƒ).
TEST(RtfRenderer, ReaderWithoutUnicodeShowsTheCharacters) {
  if (!fs::exists("/usr/bin/unrtf")) GTEST_SKIP() << "unrtf is not installed";
  TempDir dir;
  WriteFile(dir / "high.rtf", HighCodes(Charset()));
  const RunResult r = RunProgram("/usr/bin/unrtf", {"--text", (dir / "high.rtf").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::string line;
  // The heading unrtf writes ends in a row of 17 dashes; 18 steps over it and its newline. Text
  // after the last newline is not counted.
  for (char c : r.out.substr(r.out.find("-----------------\n") + 18)) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // One line per code from 0x80 to 0xFF; a split or merged line would shift the indices below.
  ASSERT_EQ(lines.size(), 128u) << r.out;
  const Charset cp437, cp1252("CP1252"), latin1("ISO-8859-1");
  // Finds the byte a set has for a character, or -1 if it is not among 0x80 to 0xFF.
  const auto byteOf = [](const Charset &set, std::string_view utf8) {
    for (uint32_t b = 0xA0; b < 0x100; ++b)
      if (set.Utf8(b) == utf8) return int(b);
    for (uint32_t b = 0x80; b < 0xA0; ++b)
      if (set.Utf8(b) == utf8) return int(b);
    return -1;
  };
  int shown = 0;
  for (uint32_t code = 0x80; code < 0x100; ++code) {
    const std::string_view want = cp437.Utf8(code);
    const std::string &got = lines[code - 0x80];
    if (byteOf(cp1252, want) < 0) {
      EXPECT_EQ(got, "?") << "code " << code;
      continue;
    }
    ++shown;
    // 0x82 is é, 0xE9 in ISO-8859-1, and must come out as that byte. 0x9F is ƒ, which code page
    // 1252 has and ISO-8859-1 lacks, so just one byte other than ? is asked for.
    const int byte = byteOf(latin1, want);
    if (byte >= 0xA0)
      EXPECT_EQ(got, std::string(1, char(byte))) << "code " << code;
    else
      EXPECT_TRUE(got.size() == 1 && got != "?") << "code " << code << ": " << got;
  }
  // Guards against a loop that passes by finding nothing to compare.
  EXPECT_GT(shown, 50) << "code page 437's accented letters are in code page 1252";
}

// LibreOffice reads the example documents' RTF as the same text as dxconv's
// text output (which writes a page break as a form feed).
TEST(RtfRenderer, LibreOfficeReadsTheExamples) {
  if (!fs::exists("/usr/bin/soffice")) GTEST_SKIP() << "soffice (LibreOffice) is not installed";
  TempDir dir;
  // A profile of its own keeps the run apart from a user's LibreOffice, which may be open.
  std::vector<std::string> args = {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                                   "--convert-to", "txt:Text (encoded):UTF8", "--outdir", (dir / "out").string()};
  for (const char *example : {"memo", "report", "table"}) {
    const std::string name = std::string(example) + ".rtf";
    fs::copy_file(fs::path(DX_GOLDEN_DIR) / name, dir / name);
    args.push_back((dir / name).string());
  }
  const RunResult r = RunProgram("/usr/bin/soffice", args);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *example : {"memo", "report", "table"}) {
    std::string text = ReadFile(dir / "out" / (std::string(example) + ".txt"));
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    std::erase(text, '\r');
    std::string want = ReadFile(fs::path(DX_GOLDEN_DIR) / (std::string(example) + ".txt"));
    // A page break is wanted as no more than the start of a new line in LibreOffice's text.
    std::replace(want.begin(), want.end(), '\f', '\n');
    EXPECT_TRUE(SameOutput(want, text)) << example;
  }
}

TEST(RtfRenderer, ExampleGroupsBalance) {
  for (const char *example : {"memo", "report", "table"}) {
    const std::string rtf = ReadFile(fs::path(DX_GOLDEN_DIR) / (std::string(example) + ".rtf"));
    ASSERT_TRUE(rtf.starts_with("{\\rtf1\\ansi")) << example;
    int depth = 0;
    for (size_t i = 0; i < rtf.size(); ++i) {
      // The character after a backslash is stepped over, so \{ and \} do not count as groups.
      if (rtf[i] == '\\') {
        ++i;
        continue;
      }
      if (rtf[i] == '{') ++depth;
      if (rtf[i] == '}' && --depth == 0) {
        // The outermost group may close only at the last brace, with just a newline after it.
        EXPECT_EQ(i, rtf.size() - 2) << example << ": the document closes early";
      }
      ASSERT_GE(depth, 0) << example;
      EXPECT_LT((unsigned char)rtf[i], 0x80) << example << ": RTF is 7-bit";
    }
    EXPECT_EQ(depth, 0) << example;
  }
}

}  // namespace
}  // namespace dxtest
