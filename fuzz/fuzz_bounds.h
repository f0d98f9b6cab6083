// How much work a read may take, from the markup.
//
// Output calls: outside ruler re-reads no markup sends more than about one
// call per byte (a text byte is one SoChar, a two-byte |I in joined text is
// a tab and an indent command, a ruler letter is at most one call and its
// stops), so 2 per byte is a safe bound.  A ruler is sent again at the start
// of every call after the first and at paragraph ends that restore it (each
// of which sends SoBreak(1, 0)); a ruler that is re-read has at most 128
// letters, so one re-read sends at most 128 + 4 calls (the list's begin and
// end, two indent commands).  A re-read from a crafted save block reads at
// most 1024 characters, each at most one call.
//
// Bytes taken from the host: the largest look-ahead is the directive's 30
// characters after every four-byte {)|L, each character up to 3 bytes in
// either packaging; every seek outside the buffer costs a refill of up to a
// whole buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_driver.h"

namespace dxfuzz {

constexpr uint64_t kReadRulerCalls = 128 + 4;
constexpr uint64_t kCraftedRulerCalls = 1024 + 4;

// DX_FUZZ_BOUNDS=0 in the environment turns the work bounds off, for runs
// that look for other faults once a bound is known to fail.
inline bool BoundsOn() {
  static const bool on = [] {
    const char *v = std::getenv("DX_FUZZ_BOUNDS");
    return v == nullptr || std::strcmp(v, "0") != 0;
  }();
  return on;
}

inline void CheckBounds(const Outcome &o, size_t fileSize, uint32_t bufBytes, uint64_t rulerCalls) {
  if (o.openResult != 0 || !BoundsOn()) return;
  uint64_t breaks = 0;
  for (const Call &c : o.calls) breaks += c.IsBreak(1);
  const uint64_t n = fileSize;
  const uint64_t reReads = uint64_t(o.readCalls) + breaks;
  DX_FUZZ_CHECK(o.totalCalls <= 2 * n + 16 + reReads * (rulerCalls + 4),
                "more output calls than the markup can ask for");
  DX_FUZZ_CHECK(o.hostBytes <= 32 * n + 8 * uint64_t(bufBytes) + reReads * 2 * (bufBytes + 3 * 1024 + 8),
                "more bytes taken from the host than the markup can ask for");
}

}  // namespace dxfuzz
