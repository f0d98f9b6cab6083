// One output call of the filter, as dxconv passes it from the session driver
// to a renderer.  Keeping every call in one small value type lets the driver
// buffer, compare and replay calls (the resume prologue) without caring what
// each call means.
#pragma once

#include <cstdint>
#include <string>

#include "dxfilter/dxfilter.h"

namespace dxconv {

enum class CallKind : uint8_t { kChar, kSpecial, kPitch, kTabStop, kBreak, kSection, kSpacing, kCommand };

struct Call {
  CallKind kind{};
  // The leading arguments in order; the two host words are left out.
  // kTabStop carries type, alignChar, fillChar, position.
  int32_t a = 0, b = 0, c = 0, d = 0;

  bool operator==(const Call &) const = default;

  bool IsCommand(int32_t command) const { return kind == CallKind::kCommand && a == command; }
  // The calls that put something on the page or end a paragraph, as opposed
  // to the ones that only set the layout or the attributes.
  bool IsContent() const {
    return kind == CallKind::kChar || kind == CallKind::kSpecial || kind == CallKind::kBreak ||
           kind == CallKind::kPitch;
  }
};

// A kind's bit in a set of kinds.
constexpr uint32_t KindBit(CallKind kind) { return uint32_t(1) << unsigned(kind); }

inline Call CharCall(uint32_t ch) { return {CallKind::kChar, int32_t(ch)}; }
inline Call SpecialCall(int32_t code) { return {CallKind::kSpecial, code}; }
inline Call PitchCall(uint32_t value) { return {CallKind::kPitch, int32_t(value)}; }
inline Call TabStopCall(int32_t type, int32_t alignChar, int32_t fill, int32_t position) {
  return {CallKind::kTabStop, type, alignChar, fill, position};
}
inline Call BreakCall(int32_t type) { return {CallKind::kBreak, type}; }
inline Call SectionCall() { return {CallKind::kSection}; }
inline Call SpacingCall(uint32_t twips) { return {CallKind::kSpacing, 3, int32_t(twips)}; }
inline Call CommandCall(int32_t command, int32_t a = 0, int32_t b = 0, int32_t c = 0) {
  return {CallKind::kCommand, command, a, b, c};
}

// The call as one line of the trace format (no newline).
std::string TraceLine(const Call &call);

}  // namespace dxconv
