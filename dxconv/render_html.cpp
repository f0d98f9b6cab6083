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
// paragraph, never with the document.  A character is held as its code,
// and written from a table of the 256 codes already escaped.

#include <array>
#include <string>
#include <vector>

#include "dxconv/charset.h"
#include "dxconv/layout.h"
#include "dxconv/output_buffer.h"
#include "dxconv/renderer.h"

namespace dxconv {
namespace {

constexpr int32_t kDefaultTabColumns = 8;
constexpr uint32_t kSingleSpacing = 240;

constexpr std::string_view kStyle = R"(
body { margin: 0; background: #e8e8e8; color: #111; }
.dx-doc {
  width: 79ch; margin: 2em auto; padding: 3em 4ch; background: #fff;
  box-shadow: 0 1px 4px rgba(0, 0, 0, 0.3);
  font-family: "DejaVu Sans Mono", "Liberation Mono", "Courier New", monospace;
  font-size: 12pt; line-height: 12pt;
}
.dx-doc p { margin: 0; white-space: pre-wrap; }
.dx-doc sup, .dx-doc sub { line-height: 0; }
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

struct Cell {
  uint32_t code;  // of the character; 0 for a tab
  uint8_t attributes;
  bool tab;
};
using Line = std::vector<Cell>;
// The lines of one stretch of a paragraph between page breaks.
using Part = std::vector<Line>;

class HtmlRenderer : public Renderer {
 public:
  HtmlRenderer(std::FILE *out, const Charset &charset) : out_(out), charset_(charset) {
    for (uint32_t code = 0; code < escaped_.size(); ++code) {
      std::string s;
      Escape(charset.Utf8(code), &s);
      escaped_[code].Assign(s);
    }
    ClearParagraph();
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

  void PutText(std::span<const uint32_t> codes) override {
    if (codes.empty()) return;
    const uint8_t attributes = tracker_.current().attributes;
    Line &line = parts_.back().back();
    for (uint32_t code : codes) line.push_back({code, attributes, false});
    empty_ = false;
  }

  void Put(const Call &call) override {
    tracker_.Apply(call);
    const uint8_t attributes = tracker_.current().attributes;
    switch (call.kind) {
      case CallKind::kChar:
        parts_.back().back().push_back({uint32_t(call.a), attributes, false});
        empty_ = false;
        break;
      case CallKind::kSpecial:
        switch (call.a) {
          case SO_SPECIAL_TAB:
            parts_.back().back().push_back({0, attributes, true});
            empty_ = false;
            break;
          case SO_SPECIAL_LINE_MARK:
            parts_.back().emplace_back();
            empty_ = false;
            break;
          case SO_SPECIAL_PAGE:
            parts_.emplace_back(1);
            empty_ = false;
            break;
          default: break;
        }
        break;
      case CallKind::kBreak:
        if (call.a == SO_BREAK_PARAGRAPH || !empty_) WriteParagraph();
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
  void ClearParagraph() {
    parts_.assign(1, Part(1));
    empty_ = true;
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

  // Where the text after the tab at `i` begins, twips from the left edge.
  int32_t TabTarget(const Line &line, size_t i, int32_t at, const std::vector<TabStop> &tabs) const {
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
    int32_t before = 0;
    for (size_t j = i + 1; j < line.size() && !line[j].tab; ++j) {
      if (stop->type == kTabAligned) {
        const std::string_view text = charset_.Utf8(line[j].code);
        if (text.size() == 1 && text[0] == char(stop->alignChar)) break;
      }
      ++before;
    }
    const int32_t target = stop->position - before * kColumnTwips;
    return target > at ? target : at + kColumnTwips;
  }

  void WriteLine(const Line &line, int32_t start, const std::vector<TabStop> &tabs) {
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
    for (size_t i = 0; i < line.size(); ++i) {
      const Cell &cell = line[i];
      run(cell.attributes);
      if (!cell.tab) {
        WriteChar(cell.code);
        at += kColumnTwips;
        continue;
      }
      const int32_t target = TabTarget(line, i, at, tabs);
      for (; at < target; at += kColumnTwips) out_.Append(' ');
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

  void WriteParagraph() {
    const Layout &l = tracker_.current();
    const std::string style = ParagraphStyle(l);
    const std::string open = style.empty() ? "<p>" : "<p style=\"" + style + "\">";
    for (size_t p = 0; p < parts_.size(); ++p) {
      const Part &part = parts_[p];
      if (p > 0) out_.Append("<hr class=\"dx-page\">\n");
      const bool blank = part.size() == 1 && part[0].empty();
      if (blank && parts_.size() > 1) continue;
      out_.Append(open);
      for (size_t n = 0; n < part.size(); ++n) {
        if (n > 0) out_.Append("<br>");
        WriteLine(part[n], n == 0 ? l.indents.first : l.indents.left, l.tabs);
      }
      // An empty line still takes its height.
      if (part.back().empty()) out_.Append("<br>");
      out_.Append("</p>\n");
    }
  }

  OutputBuffer out_;
  const Charset &charset_;
  std::array<CodeBytes, 256> escaped_;  // each code's UTF-8, escaped
  LayoutTracker tracker_;
  std::vector<Part> parts_;
  bool empty_ = true;
};

}  // namespace

std::unique_ptr<Renderer> MakeHtmlRenderer(std::FILE *out, const Charset &charset) {
  return std::make_unique<HtmlRenderer>(out, charset);
}

}  // namespace dxconv
