/*
 * Turns a saved layout into the calls that set it up, and follows a renderer's calls to keep such
 * a state current. PageTracker's constructor and Renderer::Prime both replay LayoutCalls, so both
 * start under the same layout. Apply then updates the shown values at text and marks.
 */
#include "dxconv/page_state.h"

#include "dxconv/renderer.h"

namespace dxconv {

// A setting at its default gives no call, so a receiver that already holds other settings would
// keep them.
std::vector<Call> LayoutCalls(const Layout &l) {
  std::vector<Call> calls;
  if (l.alignment != kAlignNone) calls.push_back(CommandCall(SO_CMD_ALIGNMENT, l.alignment));
  if (l.spacing) calls.push_back(SpacingCall(l.spacing));
  if (!(l.indents == Indents{})) calls.push_back(CommandCall(SO_CMD_INDENTS, l.indents.left, l.indents.right, l.indents.first));
  if (!l.tabs.empty()) {
    calls.push_back(CommandCall(SO_CMD_TABS_BEGIN));
    for (const TabStop &t : l.tabs) calls.push_back(TabStopCall(t.type, t.alignChar, ' ', t.position));
    calls.push_back(CommandCall(SO_CMD_TABS_END));
  }
  if (l.pitch != kDefaultPitch) calls.push_back(PitchCall(l.pitch));
  // One call for each bit set: bold with underline gives SO_ATTR_2, then SO_ATTR_4.
  for (uint8_t bit : {kBold, kUnderline, kSuperscript, kSubscript}) {
    if (!(l.attributes & bit)) continue;
    const int32_t attribute = bit == kBold        ? SO_ATTR_2
                              : bit == kUnderline ? SO_ATTR_4
                              : bit == kSuperscript ? SO_ATTR_10
                                                    : SO_ATTR_11;
    calls.push_back(CommandCall(SO_CMD_ATTRIBUTE, attribute, 1));
  }
  return calls;
}

PageTracker::PageTracker(const PageState &start) : state_(start) {
  // state() takes its layout from tracker_, not from state_, so the starting layout has to be
  // replayed here.
  for (const Call &c : LayoutCalls(start.layout)) tracker_.Apply(c);
}

void PageTracker::Apply(const Call &c) {
  tracker_.Apply(c);
  const bool special = c.kind == CallKind::kSpecial;
  if (c.kind == CallKind::kChar || (special && (c.a == SO_SPECIAL_TAB || c.a == SO_SPECIAL_PAGE))) {
    ApplyText();
  } else if (special && c.a == SO_SPECIAL_LINE_MARK) {
    // A line break alone writes the attributes and pitch (RTF) but no block (Markdown).
    const bool before = state_.shownBefore;
    // ApplyText also sets shownBefore, hence the value saved and put back.
    ApplyText();
    state_.shownBefore = before;
  }
}

// Passes on the layout alone; the shown attributes, shown pitch and shownBefore are not used here.
void Renderer::Prime(const PageState &state) {
  for (const Call &c : LayoutCalls(state.layout)) Put(c);
}

}  // namespace dxconv
