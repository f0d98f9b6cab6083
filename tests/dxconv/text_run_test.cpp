// Runs of characters (Renderer::PutText, the session's path) come out as
// the same characters passed one call at a time (Put), in every format.

#include <cstdio>
#include <cstdlib>

#include "dxconv/charset.h"
#include "test_support.h"

namespace dxtest {
namespace {

using namespace dxconv;

// The calls: every code and some beyond 255, under changing attributes and
// pitch, and after tabs and line marks (a control word before text).
std::vector<Call> Calls() {
  std::vector<Call> calls;
  for (uint32_t code = 0; code < 300; ++code) {
    if (code % 37 == 0) calls.push_back(CommandCall(SO_CMD_ATTRIBUTE, SO_ATTR_2, code % 74 == 0));
    if (code % 53 == 0) calls.push_back(PitchCall(code % 106 == 0 ? 20 : 24));
    if (code % 29 == 0) calls.push_back(SpecialCall(SO_SPECIAL_TAB));
    if (code % 61 == 0) calls.push_back(SpecialCall(SO_SPECIAL_LINE_MARK));
    calls.push_back(CharCall(code));
    if (code % 71 == 0) calls.push_back(BreakCall(SO_BREAK_PARAGRAPH));
  }
  calls.push_back(BreakCall(SO_BREAK_DOCUMENT));
  return calls;
}

// The calls with each stretch of characters given as one run.
std::string RenderInRuns(Format format, const std::vector<Call> &calls, const Charset &charset) {
  char *data = nullptr;
  size_t size = 0;
  std::FILE *out = open_memstream(&data, &size);
  {
    auto renderer = MakeRenderer(format, out, charset);
    renderer->Begin({"test.dx", "DEC DX 3.1", "test.dx"});
    std::vector<uint32_t> run;
    for (const Call &c : calls) {
      if (c.kind == CallKind::kChar) {
        run.push_back(uint32_t(c.a));
        continue;
      }
      renderer->PutText(run);
      run.clear();
      renderer->Put(c);
    }
    renderer->PutText(run);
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
  for (Format format : {Format::kText, Format::kHtml, Format::kRtf, Format::kTrace}) {
    const std::string single = Render(format, calls);
    EXPECT_TRUE(SameOutput(single, RenderInRuns(format, calls, charset))) << FormatExtension(format);
  }
}

}  // namespace
}  // namespace dxtest
