// --to rtf: control words for the layout, escapes for the text.

#include "dxconv/layout.h"
#include "test_support.h"

namespace dxtest {
namespace {

using namespace dxconv;
namespace fs = std::filesystem;

// The document part: what follows the page setup line of the header.
std::string Content(const std::string &rtf) {
  const size_t start = rtf.find("\\f0\\fs24\n") + 9;
  return rtf.substr(start);
}

struct Case {
  const char *name;
  std::vector<Call> calls;
  std::string content;
};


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
      {"braces and backslashes escaped; other characters as \\u with a signed 16-bit number",
       Chars("{\\}") + CharCall(0x82) + CharCall(0x1B) + CharCall(0x9C) + kEnd,
       "\\pard\\ql\\li0\\ri0\\fi0\\{\\\\\\}\\u233?\\u8592?\\u163?\\par\n}\n"},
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

TEST(RtfRenderer, ExampleGroupsBalance) {
  for (const char *example : {"memo", "report", "table"}) {
    const std::string rtf = ReadFile(fs::path(DX_GOLDEN_DIR) / (std::string(example) + ".rtf"));
    ASSERT_TRUE(rtf.starts_with("{\\rtf1\\ansi")) << example;
    int depth = 0;
    for (size_t i = 0; i < rtf.size(); ++i) {
      if (rtf[i] == '\\') {
        ++i;
        continue;
      }
      if (rtf[i] == '{') ++depth;
      if (rtf[i] == '}' && --depth == 0) {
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
