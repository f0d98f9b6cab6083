// Special-character translation through DxInit.

#include "filter/dx/read_state.h"

namespace dx {
namespace {

constexpr int kMapLimit = 20;
constexpr int kSet2Base = 0;
constexpr int kSet3Base = 96;
constexpr int kSet4Base = 192;
constexpr int kBarBase = 224;

}  // namespace

int DxMapChar(DxStream *s, int set, DxProc *p) {
  uint8_t stored[kMapLimit];
  int count = 0;
  int last = 0;
  while (count < kMapLimit) {
    last = DxGetChar(s, p);
    stored[count++] = uint8_t(last);
    if (last == 'M' || last == kDxEnd) break;
  }

  int d = stored[0];
  const uint16_t which = uint16_t(set);
  if (d == '|') {
    // A bar was neither M nor the end, so a second byte was stored.
    const int e = stored[1];
    if (e < ';' || e > '>') return 0;
    return DxInit[kBarBase + (e - ';') + 4 * (which - 2)];
  }
  if (d == '@' && stored[1] == 0) d = stored[2];

  // Sets 2 and 3 cover 0x20 to 0x7F, set 4 0x60 to 0x7F; nothing outside
  // DxInit is read, and the byte stored for the end of the data (0xFF) has
  // no translation.
  switch (which) {
    case 2:
      return d >= 0x20 && d <= 0x7F ? DxInit[kSet2Base + d - 0x20] : 0;
    case 3:
      return d >= 0x20 && d <= 0x7F ? DxInit[kSet3Base + d - 0x20] : 0;
    default:
      if (d <= 0x5F) return last;
      return d <= 0x7F ? DxInit[kSet4Base + d - 0x60] : 0;
  }
}

}  // namespace dx
