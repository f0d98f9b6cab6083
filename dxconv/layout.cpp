/*
 * Turns a call into its line of trace text, and separately follows calls to keep the layout they
 * leave in force. TraceLine holds no state and only picks the formatter for the kind. Apply
 * changes the tracker call by call, so calls must arrive in output order; kinds that set no layout
 * pass through without effect.
 */
#include "dxconv/layout.h"

#include "dxconv/trace_format.h"

namespace dxconv {

std::string TraceLine(const Call &c) {
  switch (c.kind) {
    case CallKind::kChar: return dxtrace::Char(uint32_t(c.a));
    case CallKind::kSpecial: return dxtrace::Special(c.a);
    case CallKind::kPitch: return dxtrace::Pitch(uint32_t(c.a));
    case CallKind::kTabStop: return dxtrace::TabStop(c.a, c.b, c.c, c.d);
    case CallKind::kBreak: return dxtrace::Break(c.a, c.b);
    case CallKind::kSection: return dxtrace::Section(c.a, c.b, c.c);
    case CallKind::kSpacing: return dxtrace::Spacing(c.a, uint32_t(c.b), c.c, c.d);
    case CallKind::kCommand: return dxtrace::Command(c.a, c.b, c.c, c.d);
  }
  return {};
}

uint8_t AttributeBit(int32_t attribute) {
  switch (attribute) {
    case SO_ATTR_2: return kBold;
    case SO_ATTR_4: return kUnderline;
    case SO_ATTR_10: return kSuperscript;
    case SO_ATTR_11: return kSubscript;
    default: return 0;
  }
}

void LayoutTracker::Apply(const Call &c) {
  switch (c.kind) {
    case CallKind::kPitch:
      if (c.a > 0) layout_.pitch = uint32_t(c.a);
      break;
    case CallKind::kSpacing:
      if (c.b > 0) layout_.spacing = uint32_t(c.b);
      break;
    case CallKind::kTabStop:
      // A stop outside a begin and end pair is dropped, and c.c is not kept.
      if (collecting_) pending_.push_back(TabStop{c.a, c.b, c.d});
      break;
    case CallKind::kCommand:
      switch (c.a) {
        case SO_CMD_ATTRIBUTE:
          // An unknown attribute has bit 0, so both branches leave the bits alone. Clearing
          // underline (2) masks with 0xFD.
          if (c.c)
            layout_.attributes |= AttributeBit(c.b);
          else
            layout_.attributes &= uint8_t(~AttributeBit(c.b));
          break;
        case SO_CMD_ALIGNMENT: layout_.alignment = c.b; break;
        case SO_CMD_INDENTS: layout_.indents = Indents{c.b, c.c, c.d}; break;
        case SO_CMD_TABS_BEGIN:
          collecting_ = true;
          pending_.clear();
          break;
        case SO_CMD_TABS_END:
          // An end without a begin keeps the old list; a begin followed directly by an end empties
          // it.
          if (collecting_) layout_.tabs = pending_;
          collecting_ = false;
          break;
        default: break;
      }
      break;
    default: break;
  }
}

}  // namespace dxconv
