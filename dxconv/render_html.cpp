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
// paragraph, never with the document.

#include <string>
#include <vector>

#include "dxconv/charset.h"
#include "dxconv/layout.h"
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
  std::string s = (negative ? "-" : "") + std::to_string(n / 100);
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
  std::string_view text;  // UTF-8 of one character; empty for a tab
  uint8_t attributes;
  bool tab;
};
using Line = std::vector<Cell>;
// The lines of one stretch of a paragraph between page breaks.
using Part = std::vector<Line>;

class HtmlRenderer : public Renderer {
 public:
  HtmlRenderer(std::FILE *out, const Charset &charset) : out_(out), charset_(charset) { ClearParagraph(); }

  void Begin(const DocumentInfo &info) override {
    std::string s = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    Escape(info.title, &s);
    s += "</title>\n<style>";
    s += kStyle;
    s += "</style>\n</head>\n<body>\n<main class=\"dx-doc\" data-variant=\"";
    Escape(info.variant, &s);
    s += "\">\n";
    Write(s);
  }

  void Put(const Call &call) override {
    tracker_.Apply(call);
    const uint8_t attributes = tracker_.current().attributes;
    switch (call.kind) {
      case CallKind::kChar:
        parts_.back().back().push_back({charset_.Utf8(uint32_t(call.a)), attributes, false});
        empty_ = false;
        break;
      case CallKind::kSpecial:
        switch (call.a) {
          case SO_SPECIAL_TAB:
            parts_.back().back().push_back({{}, attributes, true});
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

  void End() override { Write("</main>\n</body>\n</html>\n"); }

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
  static int32_t TabTarget(const Line &line, size_t i, int32_t at, const std::vector<TabStop> &tabs) {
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
      if (stop->type == kTabAligned && line[j].text.size() == 1 && line[j].text[0] == char(stop->alignChar))
        break;
      ++before;
    }
    const int32_t target = stop->position - before * kColumnTwips;
    return target > at ? target : at + kColumnTwips;
  }

  void WriteLine(const Line &line, int32_t start, const std::vector<TabStop> &tabs, std::string *out) {
    int32_t at = start;
    int open = -1;  // attributes of the open run, -1 for none
    const auto close = [&] {
      if (open < 0) return;
      if (open & kSubscript) *out += "</sub>";
      if (open & kSuperscript) *out += "</sup>";
      if (open & kUnderline) *out += "</u>";
      if (open & kBold) *out += "</b>";
      open = -1;
    };
    const auto run = [&](uint8_t a) {
      if (open == a) return;
      close();
      if (a & kBold) *out += "<b>";
      if (a & kUnderline) *out += "<u>";
      if (a & kSuperscript) *out += "<sup>";
      if (a & kSubscript) *out += "<sub>";
      open = a;
    };
    for (size_t i = 0; i < line.size(); ++i) {
      const Cell &cell = line[i];
      run(cell.attributes);
      if (!cell.tab) {
        Escape(cell.text, out);
        at += kColumnTwips;
        continue;
      }
      const int32_t target = TabTarget(line, i, at, tabs);
      for (; at < target; at += kColumnTwips) *out += ' ';
    }
    close();
  }

  void WriteParagraph() {
    const Layout &l = tracker_.current();
    const std::string style = ParagraphStyle(l);
    const std::string open = style.empty() ? "<p>" : "<p style=\"" + style + "\">";
    std::string s;
    for (size_t p = 0; p < parts_.size(); ++p) {
      const Part &part = parts_[p];
      if (p > 0) s += "<hr class=\"dx-page\">\n";
      const bool blank = part.size() == 1 && part[0].empty();
      if (blank && parts_.size() > 1) continue;
      s += open;
      for (size_t n = 0; n < part.size(); ++n) {
        if (n > 0) s += "<br>";
        WriteLine(part[n], n == 0 ? l.indents.first : l.indents.left, l.tabs, &s);
      }
      // An empty line still takes its height.
      if (part.back().empty()) s += "<br>";
      s += "</p>\n";
    }
    Write(s);
  }

  void Write(std::string_view s) { std::fwrite(s.data(), 1, s.size(), out_); }

  std::FILE *out_;
  const Charset &charset_;
  LayoutTracker tracker_;
  std::vector<Part> parts_;
  bool empty_ = true;
};

}  // namespace

std::unique_ptr<Renderer> MakeHtmlRenderer(std::FILE *out, const Charset &charset) {
  return std::make_unique<HtmlRenderer>(out, charset);
}

}  // namespace dxconv
