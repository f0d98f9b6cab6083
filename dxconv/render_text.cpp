// --to text: UTF-8 plain text, a paragraph per line.  A tab is a TAB, a line
// break inside a paragraph a newline, a page break a form feed; a paragraph
// that holds nothing but page breaks is the form feed alone, so that the next
// page begins with its first line.

#include <algorithm>

#include "dxconv/charset.h"
#include "dxconv/output_buffer.h"
#include "dxconv/renderer.h"

namespace dxconv {
namespace {

class TextRenderer final : public Renderer {
 public:
  TextRenderer(std::FILE *out, const Charset &charset) : out_(out), charset_(charset) {}

  void PutText(std::span<const uint32_t> codes) override {
    constexpr size_t kSlice = OutputBuffer::kBlock / CodeBytes::kRoom;
    for (size_t at = 0; at < codes.size(); at += kSlice) {
      const auto slice = codes.subspan(at, std::min(kSlice, codes.size() - at));
      out_.Commit(charset_.Encode(slice, out_.Reserve(slice.size() * CodeBytes::kRoom)));
    }
    if (!codes.empty()) written_ = true;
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

  OutputBuffer out_;
  const Charset &charset_;
  bool written_ = false;  // the paragraph has text, tabs or line breaks
  bool pages_ = false;    // the paragraph has page breaks
};

}  // namespace

std::unique_ptr<Renderer> MakeTextRenderer(std::FILE *out, const Charset &charset) {
  return std::make_unique<TextRenderer>(out, charset);
}

}  // namespace dxconv
