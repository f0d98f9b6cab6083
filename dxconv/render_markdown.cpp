// --to md: CommonMark.
//
// A paragraph is a Markdown paragraph; a line break inside it a hard line
// break (a backslash at the end of the line); a page break a thematic break
// between two paragraphs.  Bold is strong emphasis written with `**`;
// underline, superscript and subscript are inline HTML (<u>, <sup>, <sub>),
// which CommonMark has no markup for.  A tab stays a tab.
//
// Every character that a CommonMark reader could take for markup is
// escaped, so the text reads back as the document's own: the punctuation
// that acts anywhere in a line always, and the characters that open a block
// (a heading, a quote, a list item, a rule, a code block) where a line
// begins.  Whitespace that begins a line is written as a character
// reference, as a reader would drop it or read an indented code block.
//
// `**` opens and closes strong emphasis only when the characters around it
// allow (CommonMark's flanking rules): spaces at the ends of a bold stretch
// are written outside it, and a stretch whose ends the rules would still
// refuse, such as a bold "(b)" inside a word, is written as <strong> so that
// it stays bold.  Lines that hold nothing at the ends of a paragraph have no
// Markdown form and are left out, as are empty paragraphs.

#include <array>
#include <string>

#include "dxconv/charset.h"
#include "dxconv/layout.h"
#include "dxconv/output_buffer.h"
#include "dxconv/page_state.h"
#include "dxconv/paragraph.h"
#include "dxconv/renderer.h"

namespace dxconv {
namespace {

// The ASCII characters that are markup wherever they stand.
constexpr std::string_view kAlwaysEscaped = "\\`*_[]<&|~";
// Those that are markup at the start of a line: headings, quotes, list
// items, rules and setext underlines.
constexpr std::string_view kEscapedAtLineStart = "#>-+=";

bool IsUnicodeSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// What the flanking rules see of a character next to a `**`.  Punctuation
// beyond ASCII differs between CommonMark's versions, so a character beyond
// ASCII that is not a space may be either, and only what holds for both is
// relied on.
enum class Flank { kEdge, kSpace, kPunct, kAlnum, kOther };

Flank FlankOf(char32_t c) {
  if (IsUnicodeSpace(c)) return Flank::kSpace;
  if (c < 0x80) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return Flank::kAlnum;
    return Flank::kPunct;
  }
  return Flank::kOther;
}

Flank FirstFlank(std::string_view s) {
  if (s.empty()) return Flank::kEdge;
  size_t length = 0;
  return FlankOf(DecodeUtf8(s, &length));
}

Flank LastFlank(std::string_view s) {
  if (s.empty()) return Flank::kEdge;
  size_t at = s.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  size_t length = 0;
  return FlankOf(DecodeUtf8(s.substr(at), &length));
}

// A `**` before `first` opens when it is left-flanking: `first` is no space,
// and if it may be punctuation, what precedes is a space, punctuation or the
// line's start.
bool CanOpen(Flank before, Flank first) {
  if (first == Flank::kAlnum) return true;
  if (first == Flank::kSpace || first == Flank::kEdge) return false;
  return before == Flank::kEdge || before == Flank::kSpace || before == Flank::kPunct;
}
// And one after `last` closes when it is right-flanking, the mirror image.
bool CanClose(Flank last, Flank after) { return CanOpen(after, last); }

class MarkdownRenderer final : public Renderer {
 public:
  MarkdownRenderer(std::FILE *out, const Charset &charset) : out_(out), charset_(charset) {
    for (uint32_t code = 0; code < escaped_.size(); ++code) {
      const std::string_view s = charset.Utf8(code);
      std::string e;
      if (s.size() == 1 && kAlwaysEscaped.find(s[0]) != std::string_view::npos) e += '\\';
      e += s;
      escaped_[code].Assign(e);
    }
  }

  void PutText(std::span<const uint32_t> codes) override { held_.Text(codes, tracker_.current().attributes); }

  void Put(const Call &call) override {
    tracker_.Apply(call);
    held_.Take(call, tracker_.current().attributes);
    if (call.kind != CallKind::kBreak) return;
    if (held_.Ends(call)) WriteParagraph();
    held_.Clear();
  }

  void End() override { out_.Flush(); }

  // A block that follows earlier ones is set apart from them.
  void Prime(const PageState &state) override {
    Renderer::Prime(state);
    blocks_ = state.shownBefore ? 1 : 0;
  }

 private:
  // Blocks are set apart by one blank line.
  void BeginBlock() {
    if (blocks_++ > 0) out_.Append('\n');
  }

  void WriteParagraph() {
    const std::vector<Part> &parts = held_.parts();
    for (size_t p = 0; p < parts.size(); ++p) {
      if (p > 0) {
        BeginBlock();
        out_.Append("---\n");
      }
      const Part &part = parts[p];
      size_t first = 0, last = part.size();
      while (first < last && part[first].empty()) ++first;
      while (last > first && part[last - 1].empty()) --last;
      if (first == last) continue;
      BeginBlock();
      for (size_t n = first; n < last; ++n) {
        if (n > first) out_.Append("\\\n");
        WriteLine(part[n]);
      }
      out_.Append('\n');
    }
  }

  bool IsSpace(const Cell &cell) const {
    if (cell.tab) return true;
    size_t length = 0;
    return IsUnicodeSpace(DecodeUtf8(charset_.Utf8(cell.code), &length));
  }

  // The cell as written at `index` of its line: the escapes that depend on
  // where it stands are made here, the others come from the table.
  void AppendCell(const Line &line, size_t index, std::string *s) const {
    const Cell &cell = line[index];
    if (cell.tab) {
      *s += index == 0 ? "&#9;" : "\t";
      return;
    }
    const std::string_view text = charset_.Utf8(cell.code);
    if (text.size() == 1) {
      const char c = text[0];
      if (index == 0 && c == ' ') {
        *s += "&#32;";
        return;
      }
      if (index == 0 && kEscapedAtLineStart.find(c) != std::string_view::npos) {
        *s += '\\';
        *s += c;
        return;
      }
      // An ordered list item: digits, then `.` or `)`, at the line's start.
      if ((c == '.' || c == ')') && index > 0 && DigitsBefore(line, index)) {
        *s += '\\';
        *s += c;
        return;
      }
    }
    *s += cell.code < escaped_.size() ? escaped_[cell.code].view() : text;
  }

  bool DigitsBefore(const Line &line, size_t index) const {
    for (size_t i = 0; i < index; ++i) {
      const std::string_view t = line[i].tab ? std::string_view() : charset_.Utf8(line[i].code);
      if (t.size() != 1 || t[0] < '0' || t[0] > '9') return false;
    }
    return true;
  }

  // The HTML tags of the attributes other than bold, opened and closed in
  // one order so that they always nest.
  static void CloseTags(uint8_t open, std::string *s) {
    if (open & kSubscript) *s += "</sub>";
    if (open & kSuperscript) *s += "</sup>";
    if (open & kUnderline) *s += "</u>";
  }
  static void OpenTags(uint8_t open, std::string *s) {
    if (open & kUnderline) *s += "<u>";
    if (open & kSuperscript) *s += "<sup>";
    if (open & kSubscript) *s += "<sub>";
  }

  // Cells [from, to) with their tags, all closed at the end.
  void AppendRun(const Line &line, size_t from, size_t to, std::string *s) const {
    uint8_t open = 0;
    for (size_t i = from; i < to; ++i) {
      const uint8_t want = line[i].attributes & (kUnderline | kSuperscript | kSubscript);
      if (want != open) {
        CloseTags(open, s);
        OpenTags(want, s);
        open = want;
      }
      AppendCell(line, i, s);
    }
    CloseTags(open, s);
  }

  void WriteLine(const Line &line) {
    std::string &s = line_;
    s.clear();
    size_t i = 0;
    while (i < line.size()) {
      size_t j = i;
      const bool bold = line[i].attributes & kBold;
      while (j < line.size() && bool(line[j].attributes & kBold) == bold) ++j;
      if (!bold) {
        AppendRun(line, i, j, &s);
        i = j;
        continue;
      }
      // The spaces at the ends of a bold stretch go outside it.
      size_t a = i, b = j;
      while (a < b && IsSpace(line[a])) ++a;
      while (b > a && IsSpace(line[b - 1])) --b;
      AppendRun(line, i, a, &s);
      if (a < b) {
        inner_.clear();
        AppendRun(line, a, b, &inner_);
        // What follows the closing `**`: a space, the next stretch, or the
        // line's end.
        Flank after = Flank::kEdge;
        if (b < j) {
          after = Flank::kSpace;
        } else if (j < line.size()) {
          next_.clear();
          AppendRun(line, j, j + 1, &next_);
          after = FirstFlank(next_);
        }
        if (CanOpen(LastFlank(s), FirstFlank(inner_)) && CanClose(LastFlank(inner_), after)) {
          s += "**";
          s += inner_;
          s += "**";
        } else {
          s += "<strong>";
          s += inner_;
          s += "</strong>";
        }
      }
      AppendRun(line, b, j, &s);
      i = j;
    }
    out_.Append(s);
  }

  OutputBuffer out_;
  const Charset &charset_;
  std::array<CodeBytes, 256> escaped_;  // each code's UTF-8, escaped where it is always markup
  LayoutTracker tracker_;
  HeldParagraph held_;
  std::string line_, inner_, next_;
  size_t blocks_ = 0;
};

}  // namespace

std::unique_ptr<Renderer> MakeMarkdownRenderer(std::FILE *out, const Charset &charset) {
  return std::make_unique<MarkdownRenderer>(out, charset);
}

}  // namespace dxconv
