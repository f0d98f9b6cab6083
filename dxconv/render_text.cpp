// --to text: UTF-8 plain text, a paragraph per line.  A tab is a TAB, a line
// break inside a paragraph a newline, a page break a form feed; a paragraph
// that holds nothing but page breaks is the form feed alone, so that the next
// page begins with its first line.

#include <array>

#include "dxconv/charset.h"
#include "dxconv/output_buffer.h"
#include "dxconv/renderer.h"

namespace dxconv {
namespace {

class TextRenderer final : public Renderer {
 public:
  TextRenderer(std::FILE *out, const Charset &charset) : out_(out), charset_(charset) {}

  // The characters' UTF-8 goes straight into the output block.
  const std::array<CodeBytes, 256> *TextForms() const override { return &charset_.table(); }
  std::span<char> OpenText() override {
    const std::span<char> room = out_.Room(kTextRoom);
    opened_ = room.data();
    return room;
  }
  void CloseText(const char *end) override {
    if (end != opened_) written_ = true;
    out_.Commit(end);
  }
  bool WritesBreaksInText() const override { return true; }
  char *ParagraphBreakInText(char *end) noexcept override {
    if (end != opened_) written_ = true;
    if (written_ || !pages_) *end++ = '\n';
    written_ = false;
    pages_ = false;
    opened_ = end;
    return end;
  }

  // Settings and attributes have no form in plain text.
  uint32_t IgnoredKinds() const override {
    return KindBit(CallKind::kPitch) | KindBit(CallKind::kTabStop) | KindBit(CallKind::kSection) |
           KindBit(CallKind::kSpacing) | KindBit(CallKind::kCommand);
  }

  void Put(const Call &call) override {
    switch (call.kind) {
      case CallKind::kChar: Write(charset_.Utf8(uint32_t(call.a))); break;
      case CallKind::kSpecial:
        switch (call.a) {
          case SO_SPECIAL_TAB: Write("\t"); break;
          case SO_SPECIAL_LINE_MARK: Write("\n"); break;
          case SO_SPECIAL_PAGE:
            out_.Append('\f');
            pages_ = true;
            break;
          default: break;  // a mark with no visible form
        }
        break;
      case CallKind::kBreak:
        if (written_ || (call.a == SO_BREAK_PARAGRAPH && !pages_)) out_.Append('\n');
        written_ = false;
        pages_ = false;
        break;
      default: break;
    }
  }

  void End() override { out_.Flush(); }

 private:
  void Write(std::string_view s) {
    out_.Append(s);
    written_ = true;
  }

  // Less room than this is given up for a fresh block.
  static constexpr size_t kTextRoom = 4096;

  OutputBuffer out_;
  const Charset &charset_;
  const char *opened_ = nullptr;  // where the lent room began
  bool written_ = false;  // the paragraph has text, tabs or line breaks
  bool pages_ = false;    // the paragraph has page breaks
};

}  // namespace

std::unique_ptr<Renderer> MakeTextRenderer(std::FILE *out, const Charset &charset) {
  return std::make_unique<TextRenderer>(out, charset);
}

}  // namespace dxconv
