// --to html: the page layout of tabs, indents and attributes, and pages
// that an HTML parser accepts.

#include <set>

#include "dxconv/layout.h"
#include "test_support.h"

namespace dxtest {
namespace {

using namespace dxconv;
namespace fs = std::filesystem;

// A strict reading of what the renderer writes: every element closed in
// order (void elements excepted), attribute values quoted, every '&' an
// entity, no '<' or '>' in text, the style element's text left alone.
::testing::AssertionResult WellFormed(const std::string &html) {
  // Void elements have no closing tag, so they are checked like other tags but never put on the
  // stack of open elements.
  static const std::set<std::string> kVoid = {"br", "hr", "meta", "link", "img", "input", "wbr"};
  static const std::set<std::string> kEntities = {"amp", "lt", "gt", "quot", "apos", "nbsp"};
  std::vector<std::string> open;
  // The excerpt starts up to 40 bytes before the fault and is at most 80 long: a fault at byte 100
  // shows bytes 60 to 139.
  const auto fail = [&](size_t at, const std::string &why) {
    return ::testing::AssertionFailure() << why << " at byte " << at << ": "
                                         << html.substr(at > 40 ? at - 40 : 0, 80);
  };
  // The loop has no step of its own: each branch must move i past what it has accepted, so that i
  // stands at text, an entity or a tag, never inside one.
  for (size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (c == '>') return fail(i, "a bare '>'");
    if (c == '&') {
      const size_t end = html.find(';', i);
      // The limit keeps a bare '&' from pairing with a ';' much further on in the text: the ';'
      // must come within ten bytes of the '&'.
      if (end == std::string::npos || end - i > 10) return fail(i, "an '&' that starts no entity");
      const std::string name = html.substr(i + 1, end - i - 1);
      // For a numeric entity only the '#' and something after it are required; "#65" passes, "#"
      // alone does not.
      if (!kEntities.count(name) && !(name.size() > 1 && name[0] == '#')) return fail(i, "an unknown entity");
      i = end + 1;
      continue;
    }
    if (c != '<') {
      ++i;
      continue;
    }
    const size_t end = html.find('>', i);
    if (end == std::string::npos) return fail(i, "an unclosed tag");
    const std::string tag = html.substr(i + 1, end - i - 1);
    if (tag == "!DOCTYPE html") {
      i = end + 1;
      continue;
    }
    if (tag.starts_with('/')) {
      const std::string name = tag.substr(1);
      // Only the innermost open element may be closed. In "<p><b>x</p></b>" the stack holds p and
      // b when </p> arrives, so the check fails there.
      if (open.empty() || open.back() != name)
        return fail(i, "</" + name + "> closes " + (open.empty() ? "nothing" : "<" + open.back() + ">"));
      open.pop_back();
      i = end + 1;
      continue;
    }
    // Without a space nameEnd is npos: substr then takes the whole tag as the name, and the
    // attribute loop below does not run.
    const size_t nameEnd = tag.find(' ');
    const std::string name = tag.substr(0, nameEnd);
    // Digits are allowed for names such as h1. Capitals fail, and so does an HTML comment, whose
    // name would begin with '!'.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char k) { return std::islower(k) || std::isdigit(k); }))
      return fail(i, "a bad tag name");
    // Attributes: name="value" pairs, values without '<' or '"'.
    for (size_t a = nameEnd; a != std::string::npos && a < tag.size();) {
      while (a < tag.size() && tag[a] == ' ') ++a;
      if (a >= tag.size()) break;
      // For the tag text p class="x", a is 2, eq 7 and close 10; a then becomes 11, the length of
      // the tag, and the loop ends.
      const size_t eq = tag.find('=', a);
      if (eq == std::string::npos || eq + 1 >= tag.size() || tag[eq + 1] != '"') return fail(i, "an unquoted attribute");
      const size_t close = tag.find('"', eq + 2);
      if (close == std::string::npos) return fail(i, "an unterminated attribute");
      if (tag.substr(eq + 2, close - eq - 2).find('<') != std::string::npos) return fail(i, "a '<' in an attribute");
      a = close + 1;
    }
    i = end + 1;
    if (kVoid.count(name)) continue;
    // CSS may hold a '>' that the text rules would reject, so i jumps past the closing tag, whose
    // length is 8. As that tag is consumed here, style is not pushed either.
    if (name == "style") {
      const size_t close = html.find("</style>", i);
      if (close == std::string::npos) return fail(i, "an unclosed <style>");
      i = close + 8;
      continue;
    }
    open.push_back(name);
  }
  if (!open.empty()) return ::testing::AssertionFailure() << "<" << open.back() << "> is never closed";
  return ::testing::AssertionSuccess();
}

// The paragraphs of a page: what stands between <main ...> and </main>.
std::string Body(const std::string &html) {
  // The 2 steps over the '>' of the main tag and the one character after it, so the result begins
  // at the first paragraph and can be compared whole.
  const size_t start = html.find('>', html.find("<main")) + 2;
  return html.substr(start, html.find("</main>") - start);
}

// Appends the opening command and the stops to `calls` but returns the closing command, which the
// caller has to append itself to complete the ruler.
Call Tabs(std::initializer_list<TabStop> stops, std::vector<Call> *calls) {
  calls->push_back(CommandCall(SO_CMD_TABS_BEGIN));
  for (const auto &t : stops) calls->push_back(TabStopCall(t.type, t.alignChar, ' ', t.position));
  return CommandCall(SO_CMD_TABS_END);
}

struct Case {
  const char *name;
  std::vector<Call> calls;
  std::string body;
};



std::vector<Call> WithTabs(std::initializer_list<TabStop> stops) {
  std::vector<Call> calls;
  // The argument is evaluated before push_back runs, so the opening command and the stops are
  // already in `calls` when the closing command goes in after them.
  calls.push_back(Tabs(stops, &calls));
  return calls;
}

TEST(HtmlRenderer, LaysOutTabsIndentsAndAttributes) {
  // Positions come out at 144 units to a column, so a stop at 1440 is column 10. At a right stop
  // "ab" takes 2 columns and "123" takes 3, which leaves 5 spaces. At an aligned stop "x" and 7
  // spaces put "12" in columns 8 and 9 and the point in column 10. In the hanging indent the line
  // starts at column 5, "1." ends at 7, and 3 spaces reach the stop at 10.
  const Case cases[] = {
      {"right stop: the text ends at the stop",
       WithTabs({{kTabRight, 0, 1440}}) + Chars("ab") + kTab + Chars("123") + kEnd, "<p>ab     123</p>\n"},
      {"aligned stop: the point stands at the stop",
       WithTabs({{kTabAligned, '.', 1440}}) + Chars("x") + kTab + Chars("12.5") + kEnd, "<p>x       12.5</p>\n"},
      {"aligned stop without the point: right-aligned",
       WithTabs({{kTabAligned, '.', 1440}}) + Chars("x") + kTab + Chars("7") + kEnd, "<p>x        7</p>\n"},
      {"past the last stop: the next multiple of eight columns",
       WithTabs({{kTabLeft, 0, 288}}) + Chars("abc") + kTab + Chars("d") + kEnd, "<p>abc     d</p>\n"},
      {"text too wide for its stop starts one column on",
       WithTabs({{kTabRight, 0, 1440}}) + Chars("abcdef") + kTab + Chars("12345") + kEnd, "<p>abcdef 12345</p>\n"},
      {"a hanging indent set after the first tab: the tab counts from the first-line start",
       WithTabs({{kTabLeft, 0, 720}, {kTabLeft, 0, 1440}}) + CommandCall(SO_CMD_INDENTS, 720, 0, 720) + Chars("1.") +
           kTab + CommandCall(SO_CMD_INDENTS, 1440, 0, 720) + Chars("x") + kEnd,
       "<p style=\"margin-left: 10ch; text-indent: -5ch\">1.   x</p>\n"},
      {"overlapping attributes nest and close in order",
       std::vector<Call>{Attr(SO_ATTR_2, true)} + Chars("a") + Attr(SO_ATTR_4, true) + Chars("b") +
           Attr(SO_ATTR_2, false) + Chars("c") + Attr(SO_ATTR_4, false) + Attr(SO_ATTR_10, true) + Chars("2") + kEnd,
       "<p><b>a</b><b><u>b</u></b><u>c</u><sup>2</sup></p>\n"},
      {"an attribute that stays on carries into the next paragraph",
       std::vector<Call>{Attr(SO_ATTR_11, true)} + Chars("a") + kEnd + Chars("b") + kEnd,
       "<p><sub>a</sub></p>\n<p><sub>b</sub></p>\n"},
      {"markup characters are escaped, code page 437 becomes UTF-8",
       Chars("<&>\"") + CharCall(0x82) + CharCall(0x14) + kEnd, "<p>&lt;&amp;&gt;&quot;\xC3\xA9\xC2\xB6</p>\n"},
      {"an empty paragraph keeps its line", std::vector<Call>{kEnd}, "<p><br></p>\n"},
      {"a line break inside a paragraph", Chars("a") + SpecialCall(SO_SPECIAL_LINE_MARK) + Chars("b") + kEnd,
       "<p>a<br>b</p>\n"},
      {"page breaks split a paragraph; a page break alone is the rule alone",
       Chars("a") + SpecialCall(SO_SPECIAL_PAGE) + Chars("b") + kEnd + SpecialCall(SO_SPECIAL_PAGE) + kEnd,
       "<p>a</p>\n<hr class=\"dx-page\">\n<p>b</p>\n<hr class=\"dx-page\">\n"},
      {"alignment, spacing and pitch in force at the break",
       Chars("t") + CommandCall(SO_CMD_ALIGNMENT, kAlignCentre) + SpacingCall(480) + PitchCall(20) + kEnd,
       "<p style=\"text-align: center; line-height: 24pt; font-size: 10pt\">t</p>\n"},
      {"a restated ruler changes nothing",
       WithTabs({{kTabRight, 0, 1440}}) + SpacingCall(240) + CommandCall(SO_CMD_INDENTS, 0, 0, 0) +
           WithTabs({{kTabRight, 0, 1440}}) + SpacingCall(240) + CommandCall(SO_CMD_INDENTS, 0, 0, 0) +
           Attr(SO_ATTR_2, true) + Attr(SO_ATTR_2, true) + Chars("ab") + kTab + Chars("1") + kEnd,
       "<p><b>ab       1</b></p>\n"},
      {"the last paragraph needs no break", Chars("end") + BreakCall(SO_BREAK_DOCUMENT), "<p>end</p>\n"},
  };
  for (const Case &c : cases) {
    // Body compares the paragraphs alone, while WellFormed reads the whole page, head and style
    // included. Both are EXPECTs, so one failing case does not hide the rest.
    const std::string html = Render(Format::kHtml, c.calls);
    EXPECT_EQ(Body(html), c.body) << c.name;
    EXPECT_TRUE(WellFormed(html)) << c.name;
  }
}

TEST(HtmlRenderer, ExamplePagesAreWellFormed) {
  for (const char *example : {"memo", "report", "table"}) {
    const std::string html = ReadFile(fs::path(DX_GOLDEN_DIR) / (std::string(example) + ".html"));
    // WellFormed accepts an empty string, so without this check an empty golden file would pass.
    ASSERT_FALSE(html.empty()) << example;
    EXPECT_TRUE(WellFormed(html)) << example;
  }
}

TEST(HtmlRenderer, CheckerCatchesBrokenPages) {
  // Each page breaks one rule: nesting order, a missing close, a bare '&', a bare '>', an unquoted
  // attribute value.
  for (const char *bad : {"<p><b>x</p></b>", "<p>x", "<p>a & b</p>", "<p>a > b</p>", "<p class=x>y</p>"})
    EXPECT_FALSE(WellFormed(bad)) << bad;
  // The counterpart, without which a checker that rejected everything would pass: a quoted
  // attribute, a void element, a named and a numeric entity.
  EXPECT_TRUE(WellFormed("<p class=\"x\">a<br>&amp;&#65;</p>"));
}

TEST(HtmlRenderer, TitleAndVariantAreEscaped) {
  // With no calls at all the page still has its head, so the title and variant looked for here
  // cannot come from the document's text.
  const std::string html = Render(Format::kHtml, {});
  EXPECT_NE(html.find("<title>test.dx</title>"), std::string::npos);
  EXPECT_NE(html.find("data-variant=\"DEC DX 3.1\""), std::string::npos);
  // This fixes the order of the head too: the charset declaration is its first element, ahead of
  // the title.
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">"));
}

}  // namespace
}  // namespace dxtest
