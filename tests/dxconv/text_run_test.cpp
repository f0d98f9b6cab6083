// Characters handed over as the session hands them (copied as their text
// forms into the room a renderer lends, or in runs for a renderer without
// forms) come out as the same characters passed one call at a time (Put),
// in every format.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "dxconv/charset.h"
#include "test_support.h"

namespace dxtest {
namespace {

using namespace dxconv;

// The calls: every code and some beyond 255, under changing attributes,
// pitch and ruler settings, and after tabs, line marks (a control word
// before text) and page breaks, with empty paragraphs and paragraphs of
// nothing but a page break.
std::vector<Call> Calls() {
  std::vector<Call> calls;
  for (uint32_t code = 0; code < 300; ++code) {
    if (code % 37 == 0) calls.push_back(CommandCall(SO_CMD_ATTRIBUTE, SO_ATTR_2, code % 74 == 0));
    if (code % 53 == 0) calls.push_back(PitchCall(code % 106 == 0 ? 20 : 24));
    if (code % 43 == 0) {
      calls.push_back(SpacingCall(code % 86 == 0 ? 240 : 480));
      calls.push_back(CommandCall(SO_CMD_ALIGNMENT, code % 86 == 0 ? 3 : 1));
      calls.push_back(CommandCall(SO_CMD_INDENTS, int32_t(code) * 4, 0, 0));
      calls.push_back(CommandCall(SO_CMD_TABS_BEGIN));
      calls.push_back(TabStopCall(1, 0, 0, 1440 + int32_t(code)));
      calls.push_back(CommandCall(SO_CMD_TABS_END));
    }
    if (code == 150) calls.push_back(SectionCall());
    if (code % 29 == 0) calls.push_back(SpecialCall(SO_SPECIAL_TAB));
    if (code % 61 == 0) calls.push_back(SpecialCall(SO_SPECIAL_LINE_MARK));
    calls.push_back(CharCall(code));
    if (code % 71 == 0) calls.push_back(BreakCall(SO_BREAK_PARAGRAPH));
    if (code % 89 == 0) {
      // A page break and text in one paragraph, an empty paragraph, and
      // one that holds nothing but a page break.
      calls.push_back(SpecialCall(SO_SPECIAL_PAGE));
      calls.push_back(CharCall('A'));
      calls.push_back(BreakCall(SO_BREAK_PARAGRAPH));
      calls.push_back(BreakCall(SO_BREAK_PARAGRAPH));
      calls.push_back(SpecialCall(SO_SPECIAL_PAGE));
      calls.push_back(BreakCall(SO_BREAK_PARAGRAPH));
    }
  }
  calls.push_back(BreakCall(SO_BREAK_DOCUMENT));
  return calls;
}

// The calls as the session hands them on: the kinds of call the renderer
// says it ignores left out, with the room kept lent, paragraph breaks put
// in the room lent where the renderer writes them there, and each character
// copied as the session's character routine copies it: its form into the
// lent room while a whole slot fits there (`room` caps what a lending is
// used for, so that the room runs out often), else through Put; or, for a
// renderer without forms, in runs.
// With `openFirst` the first character after any other call asks for room
// before it goes through Put, and goes to that room when its form fits
// there, as the session's way out of line does.
std::string RenderDirect(Format format, const std::vector<Call> &calls, const Charset &charset, size_t room,
                         bool openFirst) {
  char *data = nullptr;
  size_t size = 0;
  std::FILE *out = open_memstream(&data, &size);
  {
    auto renderer = MakeRenderer(format, out, charset);
    renderer->Begin({"test.dx", "DEC DX 3.1", "test.dx"});
    const auto *forms = renderer->TextForms();
    std::vector<uint32_t> run;
    std::span<char> lent;
    char *cursor = nullptr;
    const auto close = [&] {
      if (forms && !lent.empty()) renderer->CloseText(cursor);
      if (!forms) renderer->PutText(run);
      lent = {};
      run.clear();
    };
    const uint32_t ignored = renderer->IgnoredKinds();
    for (const Call &c : calls) {
      if (ignored & KindBit(c.kind)) continue;
      if (c.kind == CallKind::kBreak && c.a == SO_BREAK_PARAGRAPH && forms && !lent.empty() &&
          renderer->WritesBreaksInText()) {
        cursor = renderer->ParagraphBreakInText(cursor);
        if (cursor + CodeBytes::kRoom > lent.data() + lent.size()) close();
        continue;
      }
      if (c.kind != CallKind::kChar) {
        close();
        renderer->Put(c);
        continue;
      }
      const uint32_t code = uint32_t(c.a);
      if (!forms) {
        run.push_back(code);
        continue;
      }
      const CodeBytes *form = code < forms->size() && (*forms)[code].size > 0 ? &(*forms)[code] : nullptr;
      if (form && !lent.empty() && cursor + CodeBytes::kRoom <= lent.data() + lent.size()) {
        cursor = form->CopyTo(cursor);
        continue;
      }
      close();
      const auto open = [&] {
        lent = renderer->OpenText();
        if (lent.size() < CodeBytes::kRoom) lent = {};
        lent = lent.first(std::min(lent.size(), room));
        cursor = lent.data();
      };
      if (openFirst && form) {
        open();
        if (!lent.empty() && cursor + CodeBytes::kRoom <= lent.data() + lent.size()) {
          cursor = form->CopyTo(cursor);
          continue;
        }
        close();
      }
      renderer->Put(c);
      open();
    }
    close();
    renderer->End();
  }
  std::fclose(out);
  std::string s(data, size);
  std::free(data);
  return s;
}

TEST(TextRuns, RenderAsSingleCharacters) {
  const Charset charset;
  const std::vector<Call> calls = Calls();
  for (Format format : {Format::kText, Format::kHtml, Format::kRtf, Format::kTrace, Format::kMarkdown,
                        Format::kLayoutText, Format::kJson}) {
    const std::string single = Render(format, calls);
    for (size_t room : {size_t(16), size_t(40), size_t(1) << 20})
      for (bool openFirst : {false, true})
        EXPECT_TRUE(SameOutput(single, RenderDirect(format, calls, charset, room, openFirst)))
            << FormatExtension(format) << " " << room << (openFirst ? ", room asked for first" : "");
  }
}

}  // namespace
}  // namespace dxtest
