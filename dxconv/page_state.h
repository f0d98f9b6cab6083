// What a renderer carries from one paragraph into the next: the layout in
// force and the attributes and pitch the last text was written with (RTF
// writes a change of attribute only before the next character).  A read that
// begins in the middle of a document hands it to the renderer first, so the
// paragraphs it writes are byte for byte those of a read from the start.
#pragma once

#include <cstdint>
#include <vector>

#include "dxconv/layout.h"

namespace dxconv {

struct PageState {
  Layout layout;
  uint8_t shownAttributes = 0;        // as of the last text, tab or break mark
  uint32_t shownPitch = kDefaultPitch;
  bool shownBefore = false;  // text, a tab or a page break stands in an earlier paragraph
  bool operator==(const PageState &) const = default;
};

// Calls that take a fresh LayoutTracker to `layout`.
std::vector<Call> LayoutCalls(const Layout &layout);

// Follows the calls a renderer receives.
class PageTracker {
 public:
  explicit PageTracker(const PageState &start = {});
  void Apply(const Call &call);
  // Characters change nothing but the shown attributes and pitch.
  void ApplyText() {
    state_.shownBefore = true;
    state_.shownAttributes = tracker_.current().attributes;
    state_.shownPitch = tracker_.current().pitch;
  }
  PageState state() const {
    PageState s = state_;
    s.layout = tracker_.current();
    return s;
  }

 private:
  LayoutTracker tracker_;
  PageState state_;
};

}  // namespace dxconv
