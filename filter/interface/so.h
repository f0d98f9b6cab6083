// Calls of the host's output routines through the DxProc slots.
//
// Every slot holds a routine or SODummy, so no call is tested first (but
// the break's, whose answer SODummy does not give).  Each
// call passes the two host words last.
#pragma once

#include "filter/interface/proc.h"

namespace dx {

template <typename Fn>
inline Fn DxSlot(const DxProc *p, int slot) {
  return reinterpret_cast<Fn>(p->routines[slot]);
}

inline void SoChar(DxProc *p, uint32_t ch) {
  DxSlot<SoCharFn>(p, SO_CHAR_SLOT)(ch & 0xFFFFu, p->user1, p->user2);
}

inline void SoSpecial(DxProc *p, int32_t code) {
  DxSlot<SoSpecialFn>(p, SO_SPECIAL_SLOT)(code, p->user1, p->user2);
}

inline void SoPitch(DxProc *p, uint32_t value) {
  DxSlot<SoPitchFn>(p, SO_PITCH_SLOT)(value & 0xFFFFu, p->user1, p->user2);
}

inline void SoTabStop(DxProc *p, const DxTabStop *stop) {
  DxSlot<SoTabStopFn>(p, SO_TABSTOP_SLOT)(stop, p->user1, p->user2);
}

inline int32_t SoBreak(DxProc *p, int32_t type) {
  // SODummy returns nothing: a host with no break routine asked for no
  // stop, whatever the return register holds after the call.
  if (p->routines[SO_BREAK_SLOT] == reinterpret_cast<DxRoutine>(SODummy)) return 0;
  return DxSlot<SoBreakFn>(p, SO_BREAK_SLOT)(type, 0, p->user1, p->user2);
}

inline void SoSection(DxProc *p) {
  DxSlot<SoSectionFn>(p, SO_SECTION_SLOT)(0, 0, 0, p->user1, p->user2);
}

inline void SoSpacing(DxProc *p, uint32_t twips) {
  DxSlot<SoSpacingFn>(p, SO_SPACING_SLOT)(3, twips & 0xFFFFu, 0, 0, p->user1, p->user2);
}

inline void SoCommand(DxProc *p, int32_t command, int32_t a = 0, int32_t b = 0, int32_t c = 0) {
  DxSlot<SoCommandFn>(p, SO_COMMAND_SLOT)(command, a, b, c, p->user1, p->user2);
}

}  // namespace dx
