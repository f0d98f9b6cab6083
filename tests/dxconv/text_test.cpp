// --to text: a paragraph per line, tabs, line and page breaks.

#include "test_support.h"

namespace dxtest {
namespace {

using namespace dxconv;


// A line feed closes a paragraph, and the end of the document adds one only while a line is still
// open: the first case ends in a single line feed although kDocEnd follows kEnd, while the second
// gets its last one from kDocEnd. A paragraph holding just a page break gets none, so its form
// feed is followed directly by the b of the next paragraph.
TEST(TextRenderer, WritesParagraphsAsLines) {
  const struct {
    const char *name;
    std::vector<Call> calls;
    // The whole output as UTF-8 bytes: code 0x9C takes two, C2 A3, and the six low codes three
    // each.
    std::string text;
  } cases[] = {
      {"paragraphs, an empty one among them", Chars("a") + kEnd + kEnd + Chars("b") + kEnd + kDocEnd, "a\n\nb\n"},
      {"the last paragraph without its break still ends its line", Chars("a") + kEnd + Chars("b") + kDocEnd,
       "a\nb\n"},
      {"tabs, line breaks, and marks with no visible form",
       Chars("a") + SpecialCall(SO_SPECIAL_TAB) + Chars("b") + SpecialCall(SO_SPECIAL_MARK) +
           SpecialCall(SO_SPECIAL_LINE_MARK) + Chars("c") + kEnd,
       "a\tb\nc\n"},
      {"a page break alone is the form feed alone; within a paragraph it stays in its line",
       Chars("a") + kEnd + SpecialCall(SO_SPECIAL_PAGE) + kEnd + Chars("b") + SpecialCall(SO_SPECIAL_PAGE) +
           Chars("c") + kEnd,
       "a\n\fb\fc\n"},
      {"layout and attributes leave no trace in text",
       std::vector<Call>{CommandCall(SO_CMD_ATTRIBUTE, SO_ATTR_2, 1), CommandCall(SO_CMD_INDENTS, 720, 0, 0),
                         SpacingCall(480), PitchCall(20)} +
           Chars("x") + kEnd,
       "x\n"},
      {"code page 437 as UTF-8, the low graphic codes included",
       std::vector<Call>{CharCall(0x9C), CharCall(0x04), CharCall(0x18), CharCall(0x19), CharCall(0x1A),
                         CharCall(0x1B), CharCall(0x16)} + kEnd,
       "\xC2\xA3\xE2\x99\xA6\xE2\x86\x91\xE2\x86\x93\xE2\x86\x92\xE2\x86\x90\xE2\x96\xAC\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Render(Format::kText, c.calls), c.text) << c.name;
  }
}

}  // namespace
}  // namespace dxtest
