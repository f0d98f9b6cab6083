// --to html: one standalone HTML5 page.
//
// The page is set in a fixed-pitch font, one DX ruler column (144 twips)
// being one character: indents and tab stops become character columns, and
// a tab advances to the next stop of the current list (left, right, or
// aligned on its character), as the editor showed it.  Beyond the last stop
// a tab goes to the next multiple of eight columns.
//
// A paragraph takes the alignment, indents, spacing and pitch in force at
// its end, since an indent marker may change them after its first words; so
// each paragraph is held until its break, and memory grows with the longest
// paragraph, never with the document.  A character is held as its text,
// already escaped, from a table of the 256 codes; what else the paragraph
// holds (tabs, line and page breaks, attribute changes, codes from 256 up)
// are marks between the texts.  A tab needs the columns of the text around
// it: each code held as text is one unit of it (one UTF-8 sequence or one
// entity), and a code whose text is more than one unit is held as a mark.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "dxconv/byte_buffer.h"
#include "dxconv/charset.h"
#include "dxconv/layout.h"
#include "dxconv/output_buffer.h"
#include "dxconv/renderer.h"

namespace dxconv {
namespace {

constexpr int32_t kDefaultTabColumns = 8;
constexpr uint32_t kSingleSpacing = 240;

// The page is 79 columns wide, and 2 px: a browser rounds the width of each
// bold, underlined or raised piece of a line up to a 64th of a pixel, and a
// line that fills the 79 columns would otherwise lose its last word to the
// next line; 2 px take up 79 such pieces and are less than a column at any
// pitch up to 40.  A superscript or subscript is set smaller, as browsers
// set it, but keeps the width of a column: its letter spacing makes up the
// difference (a quarter of the paragraph's column is a third of its own),
// so that the text and tab stops after it stay on the ruler's columns.
constexpr std::string_view kStyle = R"(
body { margin: 0; background: #e8e8e8; color: #111; }
.dx-doc {
  width: calc(79ch + 2px); margin: 2em auto; padding: 3em 4ch; background: #fff;
  box-shadow: 0 1px 4px rgba(0, 0, 0, 0.3);
  font-family: "DejaVu Sans Mono", "Liberation Mono", "Courier New", monospace;
  font-size: 12pt; line-height: 12pt;
}
.dx-doc p { margin: 0; white-space: pre-wrap; }
.dx-doc sup, .dx-doc sub { line-height: 0; font-size: 75%; letter-spacing: 0.3333ch; }
.dx-doc hr.dx-page { border: 0; border-top: 1px dashed #999; margin: 1.5em -4ch; }
@media print {
  body { background: none; }
  .dx-doc { box-shadow: none; margin: 0; padding: 0; }
  .dx-doc hr.dx-page { border: 0; margin: 0; break-after: page; }
}
)";

void Escape(std::string_view s, std::string *out) {
  for (char c : s) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      default: *out += c;
    }
  }
}

// A number given in hundredths, written with at most two decimals.
std::string Decimal(int32_t hundredths) {
  const bool negative = hundredths < 0;
  const int32_t n = negative ? -hundredths : hundredths;
  std::string s = negative ? "-" : "";
  s += std::to_string(n / 100);
  if (const int32_t frac = n % 100) {
    s += '.';
    s += char('0' + frac / 10);
    if (frac % 10) s += char('0' + frac % 10);
  }
  return s;
}

// Twips as character columns, and as points.
std::string Columns(int32_t twips) { return Decimal(twips * 100 / kColumnTwips) + "ch"; }
std::string Points(int32_t twips) { return Decimal(twips * 5) + "pt"; }

// The escaped text `s` unit by unit: one UTF-8 sequence or one entity
// each (Escape writes every '&' as the start of an entity).  `fn` gets
// each unit and returns false to stop; returns the units given to it.
template <typename Fn>
size_t ForEachUnit(std::string_view s, Fn fn) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    if (s[i] == '&') {
      const size_t end = s.find(';', i);
      n = end == std::string_view::npos ? s.size() - i : end + 1 - i;
    } else {
      while (i + n < s.size() && ((unsigned char)s[i + n] & 0xC0) == 0x80) ++n;
    }
    if (!fn(s.substr(i, n))) break;
    ++units;
    i += n;
  }
  return units;
}

// The one character a unit stands for when that character is a single
// byte of UTF-8 (an entity for it, or the byte itself); -1 otherwise.
int SingleByte(std::string_view unit) {
  if (unit.size() == 1) return (unsigned char)unit[0];
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  for (const auto &[entity, c] : kEntities)
    if (unit == entity) return (unsigned char)c;
  return -1;
}

// Whatever a held paragraph has besides the text of its characters, at the
// place it stands: before the byte at `at`.
enum class MarkKind : uint8_t { kAttributes, kTab, kLine, kPage, kWide };
struct Mark {
  uint32_t at;
  MarkKind kind;
  uint32_t value;  // the attributes from here on, or the code of a kWide character
};

// One line of a held paragraph: text [textBegin, textEnd), marks
// [markBegin, markEnd), the attributes in force where it starts.
struct LineSpan {
  size_t textBegin, textEnd, markBegin, markEnd;
  uint8_t attributes;
  bool partStart;  // the first line of the paragraph or after a page break
};

class HtmlRenderer : public Renderer {
 public:
  HtmlRenderer(std::FILE *out, const Charset &charset) : out_(out), charset_(charset) {
    for (uint32_t code = 0; code < escaped_.size(); ++code) {
      std::string s;
      Escape(charset.Utf8(code), &s);
      // A code whose escaped text is too long for its entry or more than
      // one unit is held as a mark.
      if (escaped_[code].Assign(s) && ForEachUnit(s, [](std::string_view) { return true; }) == 1)
        forms_[code] = escaped_[code];
    }
  }

  void Begin(const DocumentInfo &info) override {
    std::string s = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    // A file name may be any bytes; the page declares UTF-8.
    Escape(PrintableUtf8(info.title), &s);
    s += "</title>\n<style>";
    s += kStyle;
    s += "</style>\n</head>\n<body>\n<main class=\"dx-doc\" data-variant=\"";
    Escape(PrintableUtf8(info.variant), &s);
    s += "\">\n";
    out_.Append(s);
  }

  // The characters' escaped text goes straight into the paragraph.
  const std::array<CodeBytes, 256> *TextForms() const override { return &forms_; }
  std::span<char> OpenText() override { return text_.Room(kTextRoom); }
  void CloseText(const char *end) override { text_.Commit(end); }

  void Put(const Call &call) override {
    tracker_.Apply(call);
    if (const uint8_t a = tracker_.current().attributes; a != attributes_) {
      attributes_ = a;
      AddMark(MarkKind::kAttributes, a);
    }
    switch (call.kind) {
      case CallKind::kChar:
        if (uint32_t(call.a) < forms_.size() && forms_[uint32_t(call.a)].size > 0)
          text_.Append(forms_[uint32_t(call.a)]);
        else
          AddMark(MarkKind::kWide, uint32_t(call.a));
        break;
      case CallKind::kSpecial:
        switch (call.a) {
          case SO_SPECIAL_TAB: AddMark(MarkKind::kTab); break;
          case SO_SPECIAL_LINE_MARK: AddMark(MarkKind::kLine); break;
          case SO_SPECIAL_PAGE: AddMark(MarkKind::kPage); break;
          default: break;
        }
        break;
      case CallKind::kBreak:
        if (call.a == SO_BREAK_PARAGRAPH || !text_.empty() || content_) WriteParagraph();
        ClearParagraph();
        break;
      default: break;
    }
  }

  void End() override {
    out_.Append("</main>\n</body>\n</html>\n");
    out_.Flush();
  }

 private:
  void AddMark(MarkKind kind, uint32_t value = 0) {
    marks_.push_back({uint32_t(text_.view().size()), kind, value});
    if (kind != MarkKind::kAttributes) content_ = true;
  }

  void ClearParagraph() {
    text_.clear();
    marks_.clear();
    content_ = false;
    startAttributes_ = attributes_;
  }

  std::string ParagraphStyle(const Layout &l) const {
    std::string style;
    if (l.alignment == kAlignCentre) style += "text-align: center; ";
    if (l.alignment == kAlignJustify) style += "text-align: justify; ";
    if (l.indents.left) style += "margin-left: " + Columns(l.indents.left) + "; ";
    if (l.indents.right) style += "margin-right: " + Columns(l.indents.right) + "; ";
    if (l.indents.first != l.indents.left)
      style += "text-indent: " + Columns(l.indents.first - l.indents.left) + "; ";
    if (l.spacing && l.spacing != kSingleSpacing) style += "line-height: " + Points(int32_t(l.spacing)) + "; ";
    if (l.pitch != kDefaultPitch) style += "font-size: " + Points(int32_t(l.pitch) * 10) + "; ";
    if (!style.empty()) style.resize(style.size() - 2);  // the last "; "
    return style;
  }

  // Where the text after the tab at mark `tab` begins, twips from the left
  // edge.
  int32_t TabTarget(const LineSpan &line, size_t tab, int32_t at, const std::vector<TabStop> &tabs) const {
    const TabStop *stop = nullptr;
    for (const TabStop &t : tabs) {
      if (t.position > at) {
        stop = &t;
        break;
      }
    }
    if (!stop) {
      constexpr int32_t step = kDefaultTabColumns * kColumnTwips;
      return (at / step + 1) * step;
    }
    if (stop->type != kTabRight && stop->type != kTabAligned) return stop->position;
    // The columns of the text up to the next tab, or up to its aligning
    // character; text too wide for the stop starts one column on.
    const auto aligns = [&](int c) { return stop->type == kTabAligned && c == (unsigned char)char(stop->alignChar); };
    const std::string_view text = text_.view();
    int32_t before = 0;
    size_t pos = marks_[tab].at;
    for (size_t m = tab + 1;; ++m) {
      const size_t next = m < line.markEnd ? marks_[m].at : line.textEnd;
      bool found = false;
      before += int32_t(ForEachUnit(text.substr(pos, next - pos), [&](std::string_view unit) {
        found = aligns(SingleByte(unit));
        return !found;
      }));
      if (found) break;
      pos = next;
      if (m == line.markEnd || marks_[m].kind == MarkKind::kTab) break;
      if (marks_[m].kind == MarkKind::kWide) {
        if (aligns(SingleByte(charset_.Utf8(marks_[m].value)))) break;
        ++before;
      }
    }
    const int32_t target = stop->position - before * kColumnTwips;
    return target > at ? target : at + kColumnTwips;
  }

  void WriteLine(const LineSpan &line, int32_t start, const std::vector<TabStop> &tabs) {
    int32_t at = start;
    int open = -1;  // attributes of the open run, -1 for none
    const auto close = [&] {
      if (open < 0) return;
      if (open & kSubscript) out_.Append("</sub>");
      if (open & kSuperscript) out_.Append("</sup>");
      if (open & kUnderline) out_.Append("</u>");
      if (open & kBold) out_.Append("</b>");
      open = -1;
    };
    const auto run = [&](uint8_t a) {
      if (open == a) return;
      close();
      if (a & kBold) out_.Append("<b>");
      if (a & kUnderline) out_.Append("<u>");
      if (a & kSuperscript) out_.Append("<sup>");
      if (a & kSubscript) out_.Append("<sub>");
      open = a;
    };
    // The columns of text are counted only where a tab needs them.
    const std::string_view text = text_.view();
    uint8_t attributes = line.attributes;
    size_t pos = line.textBegin, counted = line.textBegin;
    for (size_t m = line.markBegin;; ++m) {
      const size_t next = m < line.markEnd ? marks_[m].at : line.textEnd;
      if (next > pos) {
        run(attributes);
        out_.Append(text.substr(pos, next - pos));
        pos = next;
      }
      if (m == line.markEnd) break;
      const Mark &mark = marks_[m];
      switch (mark.kind) {
        case MarkKind::kAttributes: attributes = uint8_t(mark.value); break;
        case MarkKind::kWide:
          run(attributes);
          WriteChar(mark.value);
          at += kColumnTwips;
          break;
        case MarkKind::kTab: {
          run(attributes);
          at += int32_t(ForEachUnit(text.substr(counted, pos - counted), [](std::string_view) { return true; })) *
                kColumnTwips;
          counted = pos;
          const int32_t target = TabTarget(line, m, at, tabs);
          for (; at < target; at += kColumnTwips) out_.Append(' ');
          break;
        }
        default: break;  // lines and pages end a line
      }
    }
    close();
  }

  void WriteChar(uint32_t code) {
    // An entry is empty only when its text was too long for it.
    if (code < escaped_.size() && escaped_[code].size > 0) {
      out_.Append(escaped_[code]);
      return;
    }
    std::string s;
    Escape(charset_.Utf8(code), &s);
    out_.Append(s);
  }

  // The held paragraph cut into lines at its line and page marks.
  void SplitLines() {
    lines_.clear();
    LineSpan line{0, 0, 0, 0, startAttributes_, true};
    uint8_t attributes = startAttributes_;
    for (size_t m = 0; m < marks_.size(); ++m) {
      const Mark &mark = marks_[m];
      if (mark.kind == MarkKind::kAttributes) attributes = uint8_t(mark.value);
      if (mark.kind != MarkKind::kLine && mark.kind != MarkKind::kPage) continue;
      line.textEnd = mark.at;
      line.markEnd = m;
      lines_.push_back(line);
      line = {mark.at, 0, m + 1, 0, attributes, mark.kind == MarkKind::kPage};
    }
    line.textEnd = text_.view().size();
    line.markEnd = marks_.size();
    lines_.push_back(line);
  }

  bool Empty(const LineSpan &line) const {
    if (line.textEnd > line.textBegin) return false;
    for (size_t m = line.markBegin; m < line.markEnd; ++m)
      if (marks_[m].kind != MarkKind::kAttributes) return false;
    return true;
  }

  void WriteParagraph() {
    SplitLines();
    const Layout &l = tracker_.current();
    // Paragraphs mostly share their style: its tag is made again only when
    // it changes.
    if (!openValid_ || l.alignment != openLayout_.alignment || !(l.indents == openLayout_.indents) ||
        l.spacing != openLayout_.spacing || l.pitch != openLayout_.pitch) {
      const std::string style = ParagraphStyle(l);
      open_ = style.empty() ? "<p>" : "<p style=\"" + style + "\">";
      openLayout_ = {l.alignment, l.spacing, l.indents, {}, l.pitch, 0};
      openValid_ = true;
    }
    const std::string &open = open_;
    const bool pages = HasPages();
    for (size_t first = 0; first < lines_.size();) {
      size_t end = first + 1;
      while (end < lines_.size() && !lines_[end].partStart) ++end;
      if (first > 0) out_.Append("<hr class=\"dx-page\">\n");
      const bool blank = end == first + 1 && Empty(lines_[first]);
      if (!(blank && pages)) {
        out_.Append(open);
        for (size_t n = first; n < end; ++n) {
          if (n > first) out_.Append("<br>");
          WriteLine(lines_[n], n == first ? l.indents.first : l.indents.left, l.tabs);
        }
        // An empty line still takes its height.
        if (Empty(lines_[end - 1])) out_.Append("<br>");
        out_.Append("</p>\n");
      }
      first = end;
    }
  }

  bool HasPages() const {
    return std::any_of(lines_.begin() + 1, lines_.end(), [](const LineSpan &line) { return line.partStart; });
  }

  // The least room lent for characters; the paragraph grows by doubling.
  static constexpr size_t kTextRoom = 1024;

  OutputBuffer out_;
  const Charset &charset_;
  std::array<CodeBytes, 256> escaped_;  // each code's UTF-8, escaped
  std::array<CodeBytes, 256> forms_;    // each code as the paragraph holds it: escaped, or empty for a mark
  LayoutTracker tracker_;
  ByteBuffer text_;  // the paragraph's characters, escaped
  std::vector<Mark> marks_;
  std::vector<LineSpan> lines_;   // made from the two when the paragraph is written
  bool content_ = false;          // a mark other than attributes is held
  uint8_t attributes_ = 0;        // in force, as last marked
  uint8_t startAttributes_ = 0;   // in force where the paragraph began
  std::string open_;              // the <p> tag last written, for openLayout_
  Layout openLayout_;
  bool openValid_ = false;
};

}  // namespace

std::unique_ptr<Renderer> MakeHtmlRenderer(std::FILE *out, const Charset &charset) {
  return std::make_unique<HtmlRenderer>(out, charset);
}

}  // namespace dxconv
