// --to rtf: RTF 1.x for word processors.
//
// A paragraph takes the formatting in force at its end, since an indent
// marker may set the indents after its first words: each paragraph is held
// until its break and written as one \pard with that formatting, then its
// text.  Character formatting goes just before the character it applies to.  The page holds the 79 columns of a DX line (11376 twips), tabs
// beyond the last stop go every 8 columns, and the pitch becomes the font
// size in half-points (10 pitch is 12 point).

#include <array>
#include <cstring>
#include <string>

#include "dxconv/byte_buffer.h"
#include "dxconv/charset.h"
#include "dxconv/layout.h"
#include "dxconv/output_buffer.h"
#include "dxconv/renderer.h"

namespace dxconv {
namespace {

constexpr std::string_view kHeader =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n"
    "{\\fonttbl{\\f0\\fmodern\\fprq1\\fcharset0 Courier New;}}\n";
constexpr std::string_view kPage =
    "\\paperw12240\\paperh15840\\margl432\\margr432\\margt1440\\margb1440\\deftab1152\\widowctrl\n"
    "\\f0\\fs24\n";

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
    for (char c : info.title) Text((unsigned char)c < 0x80 ? char32_t(c) : U'?');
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
    // The text needs a delimiter after the last control word, a control
    // word or symbol of its own does not.
    if (!paragraph_.empty() && paragraph_.view()[0] != '\\') s += ' ';
    out_.Append(s);
    out_.Append(paragraph_.view());
    if (ended) out_.Append("\\par\n");
    paragraph_.clear();
    control_ = false;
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

  // \uN takes a signed 16-bit N; the '?' after it is what a reader without
  // Unicode shows.
  static void AppendUnicode(char32_t c, std::string *out) {
    *out += "\\u";
    *out += std::to_string(int16_t(uint16_t(c)));
    *out += '?';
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
};

}  // namespace

std::unique_ptr<Renderer> MakeRtfRenderer(std::FILE *out, const Charset &charset) {
  return std::make_unique<RtfRenderer>(out, charset);
}

}  // namespace dxconv
