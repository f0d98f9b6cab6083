// DX 3.0 record framing and the two-byte step back.

#include "filter/input/reader.h"

namespace dx {

// recordLeft counts the data bytes left in the record, as a signed 16-bit
// value.  A length with only the top bit set is 32768 data bytes: its count
// is -32768 before the first byte and wraps to 32767 after it, so "data
// left" is tested as recordLeft - 1 >= 0, which also keeps a give-back of
// that first byte exact.
int DxGetChar30(DxStream *s, DxProc *p) {
  int16_t left = int16_t(uint16_t(p->recordLeft) - 1);
  if (left < 0) {
    const int lo = DxTakeByte(s);
    const int hi = DxTakeByte(s);
    int16_t length = int16_t(uint16_t(lo + 256 * hi));
    // A length of 0, or one with the top bit set, still carries one data
    // byte.  Counting it as 1 keeps that byte's give-back exact.
    if (length <= 0 && length != INT16_MIN) length = 1;
    left = int16_t(uint16_t(length) - 1);
  }
  const int c = DxTakeByte(s);
  p->recordLeft = left;
  return c;
}

// DX 3.1 returns a CR only as the byte after a removed line end, so stepping
// back over the CR alone would make it a line end of its own; the step goes
// back over the removed pair too.
void DxUngetLineEnd(DxStream *s, DxProc *p) {
  p->recordLeft = int16_t(uint16_t(p->recordLeft) + 1);
  DxStreamSeek(s, int32_t(uint32_t(DxStreamPos(s)) - 3), 0);
}

void DxBackUp(DxStream *s, DxProc *p) {
  p->recordLeft = int16_t(uint16_t(p->recordLeft) + 2);
  DxStreamSeek(s, int32_t(uint32_t(DxStreamPos(s)) - 2), 0);
}

}  // namespace dx
