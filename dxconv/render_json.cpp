// --to json: one JSON object per document, on one line, for an indexer:
//
//   {"source": the input's path, "variant": as the filter names it,
//    "detection": the content detector's verdict (dxconv/identify.h),
//    "text": the document as --to text writes it,
//    "counts": {"paragraphs", "words", "characters", "pageBreaks"},
//    "attributes", "alignments", "tabTypes": the names of those that occur}
//
// nlohmann-json writes the members and decides every escape; the text is
// streamed, not held: it goes out as it comes, each code through a table of
// its escaped form built once from the library's own string escapes, and
// the members that sum the document up follow it.  A record is one line
// whatever the document holds, so that records can be joined as JSON Lines.

#include <array>
#include <nlohmann/json.hpp>

#include "dxconv/charset.h"
#include "dxconv/layout.h"
#include "dxconv/output_buffer.h"
#include "dxconv/renderer.h"

namespace dxconv {
namespace {

using Json = nlohmann::ordered_json;

std::string Dump(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A string's escaped form, without its quotes.
std::string Escaped(std::string_view s) {
  const std::string quoted = Dump(Json(std::string(s)));
  return quoted.substr(1, quoted.size() - 2);
}

struct Named {
  uint8_t bit;
  const char *name;
};
constexpr Named kAttributes[] = {
    {kBold, "bold"}, {kUnderline, "underline"}, {kSuperscript, "superscript"}, {kSubscript, "subscript"}};
// Alignment 0, none set yet, is the left alignment the page starts with.
constexpr Named kAlignments[] = {{1, "left"}, {2, "centred"}, {4, "justified"}};
constexpr Named kTabTypes[] = {{1, "left"}, {2, "right"}, {4, "aligned"}};

Json Names(uint8_t bits, std::span<const Named> names) {
  Json list = Json::array();
  for (const Named &n : names)
    if (bits & n.bit) list.push_back(n.name);
  return list;
}

// The content detector's verdict: whether the input is a DX document at
// all, the variant it reads as, how sure, and why.
Json DetectionRecord(const Detection &d) {
  Json j{{"dx", d.verdict != Verdict::kNotDx}};
  if (d.verdict != Verdict::kNotDx)
    j["variant"] = VariantName(d.verdict);
  else
    j["kind"] = d.kind;
  j["confidence"] = ConfidenceName(d.confidence);
  j["reasons"] = d.reasons;
  return j;
}

class JsonRenderer final : public Renderer {
 public:
  JsonRenderer(std::FILE *out, const Charset &charset) : out_(out), charset_(charset) {
    for (uint32_t code = 0; code < escaped_.size(); ++code) {
      const std::string_view s = charset.Utf8(code);
      escaped_[code].Assign(Escaped(s));
      space_[code] = s == " " || s == "\xC2\xA0";
    }
  }

  bool WantsDetection() const override { return true; }

  void Begin(const DocumentInfo &info) override {
    Json record{{"source", info.source}, {"variant", info.variant}};
    if (info.detection) record["detection"] = DetectionRecord(*info.detection);
    std::string head = Dump(record);
    head.pop_back();  // the closing brace: the text and the sums follow
    head += ",\"text\":\"";
    out_.Append(head);
  }

  void PutText(std::span<const uint32_t> codes) override {
    if (codes.empty()) return;
    for (uint32_t code : codes) {
      if (code < escaped_.size()) {
        out_.Append(escaped_[code]);
        Word(space_[code]);
      } else {
        Other(code);
      }
    }
    characters_ += codes.size();
    attributes_ |= tracker_.current().attributes;
    written_ = true;
  }

  void Put(const Call &call) override {
    tracker_.Apply(call);
    switch (call.kind) {
      case CallKind::kChar: {
        const uint32_t code = uint32_t(call.a);
        PutText({&code, 1});
        break;
      }
      case CallKind::kSpecial:
        switch (call.a) {
          case SO_SPECIAL_TAB: Control("\\t"); break;
          case SO_SPECIAL_LINE_MARK: Control("\\n"); break;
          case SO_SPECIAL_PAGE:
            out_.Append("\\f");
            Word(true);
            ++pageBreaks_;
            pages_ = true;
            break;
          default: break;
        }
        break;
      case CallKind::kCommand:
        if (call.IsCommand(SO_CMD_TABS_END))
          for (const TabStop &t : tracker_.current().tabs) tabTypes_ |= uint8_t(t.type & 0x7);
        break;
      case CallKind::kBreak: {
        // As --to text: a paragraph of page breaks alone is its form feeds.
        const bool paragraph = call.a == SO_BREAK_PARAGRAPH || written_ || pages_;
        if (written_ || (call.a == SO_BREAK_PARAGRAPH && !pages_)) out_.Append("\\n");
        if (paragraph) {
          ++paragraphs_;
          const int32_t a = tracker_.current().alignment;
          alignments_ |= uint8_t(a == kAlignCentre ? 2 : a == kAlignJustify ? 4 : 1);
        }
        Word(true);
        written_ = false;
        pages_ = false;
        break;
      }
      default: break;
    }
  }

  void End() override {
    Json sums{{"counts",
               {{"paragraphs", paragraphs_},
                {"words", words_},
                {"characters", characters_},
                {"pageBreaks", pageBreaks_}}},
              {"attributes", Names(attributes_, kAttributes)},
              {"alignments", Names(alignments_, kAlignments)},
              {"tabTypes", Names(tabTypes_, kTabTypes)}};
    std::string tail = Dump(sums);
    tail[0] = ',';
    out_.Append("\"");
    out_.Append(tail);
    out_.Append('\n');
    out_.Flush();
  }

 private:
  // A character beyond the table: a code the filter does not send today.
  void Other(uint32_t code) {
    const std::string_view s = charset_.Utf8(code);
    out_.Append(Escaped(s));
    Word(s == " ");
  }

  void Control(std::string_view escape) {
    out_.Append(escape);
    Word(true);
    written_ = true;
  }

  // Words are counted at their first character.
  void Word(bool space) {
    if (!space && !inWord_) ++words_;
    inWord_ = !space;
  }

  OutputBuffer out_;
  const Charset &charset_;
  std::array<CodeBytes, 256> escaped_;
  std::array<bool, 256> space_{};
  LayoutTracker tracker_;
  uint64_t paragraphs_ = 0, words_ = 0, characters_ = 0, pageBreaks_ = 0;
  uint8_t attributes_ = 0, alignments_ = 0, tabTypes_ = 0;
  bool inWord_ = false;
  bool written_ = false;  // the paragraph has text, tabs or line breaks
  bool pages_ = false;    // the paragraph has page breaks
};

}  // namespace

std::unique_ptr<Renderer> MakeJsonRenderer(std::FILE *out, const Charset &charset) {
  return std::make_unique<JsonRenderer>(out, charset);
}

}  // namespace dxconv
