// --to rtf: RTF 1.x for word processors.
//
// A paragraph takes the formatting in force at its end, since an indent
// marker may set the indents after its first words: each paragraph is held
// until its break and written as one \pard with that formatting, then its
// text.  Character formatting goes just before the character it applies to.
// The document is 7-bit: a character above 127 is \uN followed by its byte
// in code page 1252, the declared ANSI code page, for readers that know no
// \u.  The page holds the 79 columns of a DX line (11376 twips), tabs
// beyond the last stop go every 8 columns, and the pitch becomes the font
// size in half-points (10 pitch is 12 point).

#include <array>
#include <cstring>
#include <string>

#include "dxconv/byte_buffer.h"
#include "dxconv/charset.h"
#include "dxconv/layout.h"
#include "dxconv/output_buffer.h"
#include "dxconv/page_state.h"
#include "dxconv/renderer.h"

namespace dxconv {
namespace {

constexpr std::string_view kHeader =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n"
    "{\\fonttbl{\\f0\\fmodern\\fprq1\\fcharset0 Courier New;}}\n";
constexpr std::string_view kPage =
    "\\paperw12240\\paperh15840\\margl432\\margr432\\margt1440\\margb1440\\deftab1152\\widowctrl\n"
    "\\f0\\fs24\n";

// Code page 1252 is ISO-8859-1 but for 0x80 to 0x9F, which hold these
// characters (0 where it has none).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The byte of code page 1252 for `c`, above 0x7F; 0 where it has none.
uint8_t Cp1252Byte(char32_t c) {
  if (c >= 0xA0 && c <= 0xFF) return uint8_t(c);
  for (uint8_t i = 0; i < 32; ++i)
    if (kCp1252High[i] && kCp1252High[i] == c) return uint8_t(0x80 + i);
  return 0;
}

class RtfRenderer : public Renderer {
 public:
  RtfRenderer(std::FILE *out, const Charset &charset) : out_(out), charset_(charset) {
    for (uint32_t code = 0; code < text_.size(); ++code) {
      std::string s;
      const std::string_view utf8 = charset.Utf8(code);
      for (size_t i = 0; i < utf8.size();) {
        size_t n = 0;
        AppendText(DecodeUtf8(utf8.substr(i), &n), &s);
        i += n;
      }
      text_[code].Assign(s);
    }
  }

  void Begin(const DocumentInfo &info) override {
    WriteOut(kHeader);
    Write("{\\info{\\title ");
    // A file name may be any bytes: as valid UTF-8, then as RTF text.
    const std::string title = PrintableUtf8(info.title);
    for (size_t i = 0; i < title.size();) {
      size_t n = 0;
      Text(DecodeUtf8(std::string_view(title).substr(i), &n));
      i += n;
    }
    Write("}}\n");
    WriteOut(paragraph_.view());
    paragraph_.clear();
    WriteOut(kPage);
    control_ = false;
  }

  void Put(const Call &call) override {
    tracker_.Apply(call);
    switch (call.kind) {
      case CallKind::kChar:
        Prepare();
        Char(uint32_t(call.a));
        break;
      case CallKind::kSpecial:
        switch (call.a) {
          case SO_SPECIAL_TAB: Prepare(), Control("\\tab"); break;
          case SO_SPECIAL_LINE_MARK: Prepare(), Control("\\line"); break;
          case SO_SPECIAL_PAGE: Prepare(), Control("\\page"); break;
          default: break;
        }
        break;
      case CallKind::kBreak:
        if (call.a == SO_BREAK_PARAGRAPH || !paragraph_.empty()) WriteParagraph(call.a == SO_BREAK_PARAGRAPH);
        break;
      default: break;
    }
  }

  // The characters' RTF text goes straight into the paragraph, once the
  // attributes and pitch written are those in force and no control word
  // waits for its delimiter; until then a character goes through Put,
  // which writes them.
  const std::array<CodeBytes, 256> *TextForms() const override { return &text_; }
  std::span<char> OpenText() override {
    const Layout &l = tracker_.current();
    if (control_ || l.attributes != attributes_ || l.pitch != pitch_) return {};
    return paragraph_.Room(kTextRoom);
  }
  void CloseText(const char *end) override { paragraph_.Commit(end); }

  // Attributes and pitch are written only when they change from what the
  // last text was written with.
  void Prime(const PageState &state) override {
    Renderer::Prime(state);
    attributes_ = state.shownAttributes;
    pitch_ = state.shownPitch;
  }

  void End() override {
    WriteOut("}\n");
    out_.Flush();
  }

 private:
  // The code's entry in text_, or none: an entry is empty only when the
  // code's text was too long for it.
  const CodeBytes *TextOf(uint32_t code) const {
    return code < text_.size() && text_[code].size > 0 ? &text_[code] : nullptr;
  }

  void Char(uint32_t code) {
    if (const CodeBytes *text = TextOf(code)) {
      if (control_) paragraph_.Append(' ');
      control_ = false;
      paragraph_.Append(*text);
      return;
    }
    const std::string_view utf8 = charset_.Utf8(code);
    for (size_t i = 0; i < utf8.size();) {
      size_t n = 0;
      Text(DecodeUtf8(utf8.substr(i), &n));
      i += n;
    }
  }

  void Prepare() {
    const Layout &l = tracker_.current();
    const uint8_t a = l.attributes, was = attributes_;
    if ((a ^ was) & kBold) Control(a & kBold ? "\\b" : "\\b0");
    if ((a ^ was) & kUnderline) Control(a & kUnderline ? "\\ul" : "\\ulnone");
    if ((a ^ was) & (kSuperscript | kSubscript)) {
      if (a & kSuperscript)
        Control("\\super");
      else if (a & kSubscript)
        Control("\\sub");
      else
        Control("\\nosupersub");
    }
    attributes_ = a;
    if (l.pitch != pitch_) {
      Control("\\fs" + std::to_string(l.pitch));
      pitch_ = l.pitch;
    }
  }

  void WriteParagraph(bool ended) {
    const Layout &f = tracker_.current();
    // Paragraphs mostly share their formatting: its text is made again
    // only when it changes.
    if (!pardValid_ || f.alignment != pardLayout_.alignment || f.spacing != pardLayout_.spacing ||
        !(f.indents == pardLayout_.indents) || f.tabs != pardLayout_.tabs) {
      pard_ = ParagraphFormat(f);
      pardLayout_ = f;
      pardValid_ = true;
    }
    out_.Append(pard_);
    // The text needs a delimiter after the last control word, a control
    // word or symbol of its own does not.
    if (!paragraph_.empty() && paragraph_.view()[0] != '\\') out_.Append(' ');
    out_.Append(paragraph_.view());
    if (ended) out_.Append("\\par\n");
    paragraph_.clear();
    control_ = false;
  }

  // \pard and the paragraph formatting of `f`.
  static std::string ParagraphFormat(const Layout &f) {
    std::string s = "\\pard";
    s += f.alignment == kAlignCentre ? "\\qc" : f.alignment == kAlignJustify ? "\\qj" : "\\ql";
    s += "\\li" + std::to_string(f.indents.left) + "\\ri" + std::to_string(f.indents.right) + "\\fi" +
         std::to_string(f.indents.first - f.indents.left);
    if (f.spacing) s += "\\sl" + std::to_string(f.spacing) + "\\slmult0";
    for (const TabStop &t : f.tabs) {
      if (t.type == kTabRight) s += "\\tqr";
      if (t.type == kTabAligned) s += "\\tqdec";
      s += "\\tx" + std::to_string(t.position);
    }
    return s;
  }

  void Control(std::string_view word) {
    Write(word);
    control_ = true;
  }

  void Text(char32_t c) {
    if (control_) Write(" ");
    control_ = false;
    std::string s;
    AppendText(c, &s);
    Write(s);
  }

  // One character as RTF text.
  static void AppendText(char32_t c, std::string *out) {
    if (c == '\\' || c == '{' || c == '}') {
      *out += '\\';
      *out += char(c);
    } else if (c >= 0x20 && c < 0x80) {
      *out += char(c);
    } else if (c > 0xFFFF) {
      const char32_t v = c - 0x10000;
      AppendUnicode(0xD800 + (v >> 10), out);
      AppendUnicode(0xDC00 + (v & 0x3FF), out);
    } else {
      AppendUnicode(c, out);
    }
  }

  // \uN takes a signed 16-bit N; after it comes what a reader without
  // Unicode shows: the character in code page 1252, which the header
  // declares, or '?' where that code page has none.
  static void AppendUnicode(char32_t c, std::string *out) {
    *out += "\\u";
    *out += std::to_string(int16_t(uint16_t(c)));
    if (const uint8_t byte = Cp1252Byte(c)) {
      static constexpr char kDigits[] = "0123456789abcdef";
      *out += "\\'";
      *out += kDigits[byte >> 4];
      *out += kDigits[byte & 0xF];
    } else {
      *out += '?';
    }
  }

  void Write(std::string_view s) { paragraph_.Append(s); }
  void WriteOut(std::string_view s) { out_.Append(s); }

  // The least room lent for characters; the paragraph grows by doubling.
  static constexpr size_t kTextRoom = 1024;

  OutputBuffer out_;
  const Charset &charset_;
  std::array<CodeBytes, 256> text_;  // each code as RTF text
  LayoutTracker tracker_;
  ByteBuffer paragraph_;    // the text of the paragraph being held
  uint8_t attributes_ = 0;  // as last written
  uint32_t pitch_ = kDefaultPitch;
  bool control_ = false;  // a control word was written last and needs its delimiter
  std::string pard_;      // the paragraph format last written, for pardLayout_
  Layout pardLayout_;
  bool pardValid_ = false;
};

}  // namespace

std::unique_ptr<Renderer> MakeRtfRenderer(std::FILE *out, const Charset &charset) {
  return std::make_unique<RtfRenderer>(out, charset);
}

}  // namespace dxconv
