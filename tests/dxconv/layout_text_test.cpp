// --to text --layout: the page as it printed.

#include <sstream>

#include "dxconv/charset.h"
#include "test_support.h"

namespace dxtest {
namespace {

using namespace dxconv;
namespace fs = std::filesystem;

constexpr int32_t kCol = 144;  // twips in a column

std::vector<Call> Stops(std::vector<std::pair<int32_t, int32_t>> stops) {  // type, column
  std::vector<Call> calls{CommandCall(SO_CMD_TABS_BEGIN)};
  for (const auto &[type, column] : stops)
    calls.push_back(TabStopCall(type, type == 4 ? '.' : 0, ' ', column * kCol));
  calls.push_back(CommandCall(SO_CMD_TABS_END));
  return calls;
}
Call Indents(int32_t left, int32_t right, int32_t first) {
  return CommandCall(SO_CMD_INDENTS, left * kCol, right * kCol, first * kCol);
}
Call Align(int32_t alignment) { return CommandCall(SO_CMD_ALIGNMENT, alignment); }

std::vector<std::string> Rows(const std::string &text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

// A row as characters, one per column.
std::u32string Columns(std::string_view row) {
  std::u32string out;
  for (size_t length = 0; !row.empty(); row.remove_prefix(length)) out += DecodeUtf8(row, &length);
  return out;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(LayoutText, PlacesTabsByTheirStops) {
  const struct {
    const char *name;
    std::vector<Call> calls;
    std::string text;
  } cases[] = {
      {"a left stop: the text starts at it", Stops({{1, 6}}) + Chars("ab") + kTab + Chars("c") + kEnd,
       "ab    c\n"},
      {"a right stop: the text ends just before it", Stops({{2, 10}}) + Chars("a") + kTab + Chars("xyz") + kEnd,
       "a      xyz\n"},
      {"an aligned stop: the decimal point stands on it, text without one ends before it",
       Stops({{4, 8}}) + Chars("a") + kTab + Chars("12.5") + SpecialCall(SO_SPECIAL_LINE_MARK) + kTab + Chars("7") + kEnd,
       "a     12.5\n       7\n"},
      {"text too wide for its stop starts one column on", Stops({{2, 4}}) + Chars("abc") + kTab + Chars("wide") + kEnd,
       "abc wide\n"},
      {"past the last stop, every eight columns", Stops({{1, 3}}) + Chars("a") + kTab + Chars("b") + kTab + Chars("c") + kEnd,
       "a  b    c\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(Render(Format::kLayoutText, c.calls), c.text) << c.name;
}

TEST(LayoutText, SetsLinesAndPages) {
  const std::vector<Call> two = Chars("one") + kEnd + Chars("two") + kEnd;
  const struct {
    const char *name;
    std::vector<Call> calls;
    std::string text;
  } cases[] = {
      {"the first line at its indent, the others at the left indent",
       std::vector<Call>{Indents(4, 59, 2)} + Chars("aaaa bbbb cccc dddd eeee") + kEnd,
       "  aaaa bbbb cccc\n    dddd eeee\n"},
      {"a centred line between its start and the right indent",
       std::vector<Call>{Align(3), Indents(0, 69, 0)} + Chars("ab") + kEnd, "    ab\n"},
      {"a justified line filled out to the right indent, its last line not",
       std::vector<Call>{Align(4), Indents(0, 67, 0)} + Chars("aa bb cc dd ee ff") + kEnd, "aa  bb cc dd\nee ff\n"},
      {"double spacing: one blank line between lines", std::vector<Call>{SpacingCall(480)} + two,
       "one\n\ntwo\n"},
      {"four lines to the inch: a blank line after every second line",
       std::vector<Call>{SpacingCall(360)} + two + two, "one\ntwo\n\none\ntwo\n"},
      {"a page break is a form feed; the blank lines owed go with the sheet",
       std::vector<Call>{SpacingCall(480)} + Chars("a") + kEnd + SpecialCall(SO_SPECIAL_PAGE) + kEnd + Chars("b") +
           SpecialCall(SO_SPECIAL_PAGE) + Chars("c") + kEnd,
       "a\n\fb\n\fc\n"},
      {"empty paragraphs are empty lines; a long word is cut at the right indent",
       std::vector<Call>{Indents(0, 69, 0)} + kEnd + Chars("abcdefghijklmn") + kEnd, "\nabcdefghij\nklmn\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(Render(Format::kLayoutText, c.calls), c.text) << c.name;
}

// Wrapping keeps every word, and no line passes the right indent.
TEST(LayoutText, WrapsWordsWithinTheIndents) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "word" + std::string(size_t(i % 7), 'x') + " ";
  for (int32_t alignment : {1, 4}) {
    const std::string out =
        Render(Format::kLayoutText, std::vector<Call>{Align(alignment), Indents(5, 10, 12)} + Chars(text) + kEnd);
    const auto rows = Rows(out);
    ASSERT_GT(rows.size(), 3u);
    for (size_t i = 0; i < rows.size(); ++i) {
      const size_t start = rows[i].find_first_not_of(' ');
      EXPECT_EQ(start, i == 0 ? 12u : 5u) << rows[i];
      EXPECT_LE(rows[i].size(), 69u) << rows[i];
      // Justified lines reach the right indent, but the last.
      if (alignment == 4 && i + 1 < rows.size()) {
        EXPECT_EQ(rows[i].size(), 69u) << rows[i];
      }
    }
    EXPECT_EQ(Words(out), Words(text));
  }
}

// Every figure of a column, however many digits it has either side of its
// decimal point, has the point in the stop's column.  The rows of figures
// are those with a point for each stop and the gaps that tabs leave.
void ExpectAligned(const std::string &out, const std::vector<size_t> &points, size_t rowsWithFigures) {
  size_t checked = 0;
  for (const std::string &row : Rows(out)) {
    const std::u32string cols = Columns(row);
    std::vector<size_t> found;
    for (size_t c = 0; c < cols.size(); ++c)
      if (cols[c] == U'.') found.push_back(c);
    if (found.size() != points.size() || row.find("   ") == std::string::npos) continue;
    EXPECT_EQ(found, points) << row << "\n" << out;
    ++checked;
  }
  EXPECT_EQ(checked, rowsWithFigures) << out;
}

TEST(LayoutText, GeneratedTableLinesUpOnItsDecimalPoints) {
  // Stops aligned on the point at columns 20 and 40 (hex 14, 28).
  std::string body = "|N0D14A28A4?EO";
  uint32_t seed = 7;
  const auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) % 100000;
  };
  const int kRows = 25;
  for (int row = 0; row < kRows; ++row) {
    const auto figure = [&] {
      std::string whole = std::to_string(next() % (row % 5 == 0 ? 10 : 100000));
      return whole + "." + std::to_string(next()).substr(0, 1 + row % 4);
    };
    body += "Item " + std::to_string(row) + "|I" + figure() + "|I" + figure() + "|J";
  }
  TempDir dir;
  WriteFile(dir / "t.dx", DxFile(Variant::kDx31, body));
  ExpectAligned(Convert(dir / "t.dx", Format::kLayoutText), {20, 40}, kRows);
  ExpectAligned(Convert(dir / "t.dx", Format::kLayoutText, 1), {20, 40}, kRows);
}

TEST(LayoutText, ExampleTableLinesUpOnItsDecimalPoints) {
  // The revenue and change columns have their stops at columns 44 and 58.
  ExpectAligned(Convert(fs::path(DX_EXAMPLES_DIR) / "table.dx", Format::kLayoutText), {44, 58}, 6);
}

// Indents and stops far off the page make no line much longer than its text.
TEST(LayoutText, IndentsBeyondThePageAreHeldToIt) {
  constexpr int32_t kFar = 1 << 28;
  const std::string out = Render(Format::kLayoutText, std::vector<Call>{CommandCall(SO_CMD_INDENTS, kFar, -kFar, kFar)} +
                                                           Stops({{1, kFar / kCol}}) + Chars("a") + kTab +
                                                           Chars("b c d") + kEnd);
  for (const std::string &row : Rows(out)) EXPECT_LE(row.size(), 200u) << row;
  EXPECT_EQ(Words(out), (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace dxtest
