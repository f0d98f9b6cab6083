// --to text --layout: the page as it printed, in a fixed-pitch text.
//
// One DX ruler column (144 twips) is one character, whatever the pitch: the
// ruler counts character positions.  Words wrap at the right indent of the
// 79-column line; the first line of a paragraph starts at its first-line
// indent, every other line at the left indent.  A tab goes to the next stop
// of the list in force as the HTML page places it (docs/output-calls.md):
// left, right, or aligned on its character, so that a column of figures
// lines up on its decimal points.  Centred lines are centred between the
// line's start and the right indent; justified lines that wrap are filled
// out to the right indent with spaces between their words.  A page break is
// a form feed; the line spacing is kept as blank lines, as the platen would
// have turned: double spacing leaves one blank line between two lines, 1.5
// spacing one after every second line.
//
// Indents and tab stops beyond any page are held to it, so that no document
// can make a line much longer than its text.

#include <algorithm>
#include <vector>

#include "dxconv/charset.h"
#include "dxconv/layout.h"
#include "dxconv/output_buffer.h"
#include "dxconv/paragraph.h"
#include "dxconv/renderer.h"

namespace dxconv {
namespace {

constexpr int32_t kLineColumns = kPageTwips / kColumnTwips;  // 79
// The widest line a right indent may ask for (a wide carriage's 132
// columns, and some), and the room a line keeps whatever its indents say.
constexpr int32_t kMaxColumns = 160;
constexpr int32_t kMinRoom = 10;
constexpr int32_t kDefaultTabColumns = 8;
constexpr int32_t kRowTwips = 240;  // one line at six lines to the inch
constexpr uint32_t kSpace = 0x20;

int32_t Column(int32_t twips, int32_t high) { return std::clamp(twips / kColumnTwips, 0, high); }

class LayoutTextRenderer final : public Renderer {
 public:
  LayoutTextRenderer(std::FILE *out, const Charset &charset) : out_(out), charset_(charset) {}

  void PutText(std::span<const uint32_t> codes) override { held_.Text(codes, 0); }

  void Put(const Call &call) override {
    tracker_.Apply(call);
    held_.Take(call, 0);
    if (call.kind != CallKind::kBreak) return;
    if (held_.Ends(call)) WriteParagraph();
    held_.Clear();
  }

  void End() override { out_.Flush(); }

 private:
  void WriteParagraph() {
    const Layout &l = tracker_.current();
    left_ = Column(l.indents.left, kLineColumns - 1);
    first_ = Column(l.indents.first, kLineColumns - 1);
    limit_ = std::clamp(kLineColumns - l.indents.right / kColumnTwips, 1, kMaxColumns);
    alignment_ = l.alignment;
    spacing_ = l.spacing ? int32_t(l.spacing) : kRowTwips;
    stops_.clear();
    for (const TabStop &t : l.tabs) stops_.push_back({t.type, t.alignChar, Column(t.position, kMaxColumns)});

    const std::vector<Part> &parts = held_.parts();
    bool firstLine = true;
    for (size_t p = 0; p < parts.size(); ++p) {
      if (p > 0) {
        // The sheet is ejected: the blank lines still owed go with it.
        out_.Append('\f');
        owed_ = 0;
        travel_ = 0;
      }
      const Part &part = parts[p];
      if (parts.size() > 1 && part.size() == 1 && part[0].empty()) continue;
      for (const Line &line : part) {
        LayOut(line, firstLine ? first_ : left_);
        firstLine = false;
      }
    }
  }

  struct Stop {
    int32_t type, alignChar, column;
  };

  // The column the text after the tab at `i` starts at, the tab standing at
  // column `at`.
  int32_t TabTarget(const Line &line, size_t i, int32_t at) const {
    const Stop *stop = nullptr;
    for (const Stop &s : stops_) {
      if (s.column > at) {
        stop = &s;
        break;
      }
    }
    if (!stop) return (at / kDefaultTabColumns + 1) * kDefaultTabColumns;
    if (stop->type != kTabRight && stop->type != kTabAligned) return stop->column;
    // The text up to the next tab, or up to its aligning character, ends
    // just before the stop; text too wide for it starts one column on.
    int32_t before = 0;
    for (size_t j = i + 1; j < line.size() && !line[j].tab; ++j) {
      if (stop->type == kTabAligned) {
        const std::string_view text = charset_.Utf8(line[j].code);
        if (text.size() == 1 && text[0] == char(stop->alignChar)) break;
      }
      ++before;
    }
    const int32_t target = stop->column - before;
    return target > at ? target : at + 1;
  }

  bool IsSpace(const Cell &cell) const { return !cell.tab && charset_.Utf8(cell.code) == " "; }

  // One line of the document, as many rows as it takes.
  void LayOut(const Line &line, int32_t start) {
    BeginRow(start);
    size_t i = 0;
    while (i < line.size()) {
      const Cell &cell = line[i];
      if (cell.tab) {
        int32_t target = TabTarget(line, i, Col());
        if (target > limit_ && content_) {
          EndRow(true);
          BeginRow(left_);
          target = TabTarget(line, i, Col());
        }
        target = std::min(target, std::max(limit_, Col()));
        while (Col() < target) row_.push_back(kSpace);
        tabbed_ = true;
        content_ = true;
        ++i;
        continue;
      }
      if (IsSpace(cell)) {
        row_.push_back(kSpace);
        ++i;
        continue;
      }
      size_t j = i;
      while (j < line.size() && !line[j].tab && !IsSpace(line[j])) ++j;
      const int32_t width = int32_t(j - i);
      if (Col() + width > limit_ && content_) {
        EndRow(true);
        BeginRow(left_);
      }
      // A word wider than the whole line is cut at its end.
      for (; i < j; ++i) {
        if (Col() >= limit_ && content_) {
          EndRow(true);
          BeginRow(left_);
        }
        row_.push_back(line[i].code);
        content_ = true;
      }
    }
    EndRow(false);
  }

  void BeginRow(int32_t start) {
    start_ = start;
    limit_ = std::max(limit_, start + kMinRoom);
    row_.clear();
    content_ = false;
    tabbed_ = false;
  }
  int32_t Col() const { return start_ + int32_t(row_.size()); }

  // Writes the row; `wrapped` when the line goes on in the next one.
  void EndRow(bool wrapped) {
    while (!row_.empty() && row_.back() == kSpace) row_.pop_back();
    int32_t indent = start_;
    if (alignment_ == kAlignCentre) {
      const auto text = std::find_if(row_.begin(), row_.end(), [](uint32_t c) { return c != kSpace; });
      row_.erase(row_.begin(), text);
      indent += std::max(0, (limit_ - start_ - int32_t(row_.size())) / 2);
    } else if (alignment_ == kAlignJustify && wrapped && !tabbed_) {
      Justify();
    }
    for (; owed_ > 0; --owed_) out_.Append('\n');
    for (int32_t n = 0; n < indent; ++n) out_.Append(' ');
    for (uint32_t code : row_) out_.Append(charset_.Bytes(code));
    out_.Append('\n');
    // Lines never share a row, however close the spacing.
    travel_ += spacing_;
    const int32_t rows = std::max<int32_t>(1, travel_ / kRowTwips);
    travel_ = std::max<int32_t>(0, travel_ - rows * kRowTwips);
    owed_ = rows - 1;
  }

  // Widens the gaps between the words of the row (after its leading
  // spaces) until it reaches the right indent, the leftmost gaps first.
  void Justify() {
    int32_t extra = limit_ - Col();
    if (extra <= 0) return;
    size_t from = 0;
    while (from < row_.size() && row_[from] == kSpace) ++from;
    std::vector<size_t> gaps;  // where each gap ends
    for (size_t k = from + 1; k < row_.size(); ++k)
      if (row_[k] != kSpace && row_[k - 1] == kSpace) gaps.push_back(k);
    if (gaps.empty()) return;
    std::vector<uint32_t> filled(row_.begin(), row_.begin() + long(from));
    size_t gap = 0;
    const int32_t each = extra / int32_t(gaps.size());
    int32_t rest = extra % int32_t(gaps.size());
    for (size_t k = from; k < row_.size(); ++k) {
      if (gap < gaps.size() && k == gaps[gap]) {
        filled.insert(filled.end(), size_t(each + (rest > 0 ? 1 : 0)), kSpace);
        if (rest > 0) --rest;
        ++gap;
      }
      filled.push_back(row_[k]);
    }
    row_.swap(filled);
  }

  OutputBuffer out_;
  const Charset &charset_;
  LayoutTracker tracker_;
  HeldParagraph held_;
  // The paragraph being written.
  int32_t left_ = 0, first_ = 0, limit_ = kLineColumns, alignment_ = kAlignNone, spacing_ = kRowTwips;
  std::vector<Stop> stops_;
  // The row being filled: its codes from column start_ on.
  std::vector<uint32_t> row_;
  int32_t start_ = 0;
  bool content_ = false;  // a word or a tab stands in it
  bool tabbed_ = false;   // a tab stands in it: it is not justified
  // The platen: twips moved beyond the last whole row, blank lines owed.
  int32_t travel_ = 0;
  int32_t owed_ = 0;
};

}  // namespace

std::unique_ptr<Renderer> MakeLayoutTextRenderer(std::FILE *out, const Charset &charset) {
  return std::make_unique<LayoutTextRenderer>(out, charset);
}

}  // namespace dxconv
