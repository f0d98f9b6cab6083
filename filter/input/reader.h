// The DX character reader: body characters with the DX 3.0 record framing or
// the DX 3.1 line ends removed.  Characters are 0 to 255, or -1 at the end of
// the data (or after a failed read).
#pragma once

#include "filter/input/stream.h"

namespace dx {

constexpr int kDxEnd = -1;

// Reads a DX 3.0 body character, crossing into the next record when the
// current one is used up.
int DxGetChar30(DxStream *s, DxProc *p);

inline int DxGetChar(DxStream *s, DxProc *p) {
  if (p->dxVersion == kDxVersion31) {
    int c = DxTakeByte(s);
    if (c != '\r') return c;
    // Exactly one CR and its companion byte go per call; what follows is
    // returned unexamined, even another CR.
    DxTakeByte(s);
    return DxTakeByte(s);
  }
  // Inside a record: count the byte and take it.
  if (p->recordLeft > 0) {
    p->recordLeft = int16_t(p->recordLeft - 1);
    return DxTakeByte(s);
  }
  return DxGetChar30(s, p);
}

// Gives back a CR that DX 3.1 returned after a removed line end.
void DxUngetLineEnd(DxStream *s, DxProc *p);

// Gives back the character the last DxGetChar returned.  After -1 the reader
// stays at the end of the data: an empty buffer means the last take failed.
inline void DxUngetChar(DxStream *s, DxProc *p) {
  if (s->bufCount == 0) return;
  // The byte given back is still in the buffer, just behind next.
  if (p->dxVersion == kDxVersion31 && s->next[-1] == '\r') {
    DxUngetLineEnd(s, p);
    return;
  }
  s->bufLeft++;
  s->next--;
  p->recordLeft = int16_t(uint16_t(p->recordLeft) + 1);
}

// Steps back two file bytes after two DxGetChar calls; exact only when the
// two characters were adjacent bytes of one record or line.
void DxBackUp(DxStream *s, DxProc *p);

// A reader position that can be returned to exactly, in either variant.
struct DxMark {
  int32_t pos;
  int16_t recordLeft;
};

inline DxMark DxRemember(const DxStream *s, const DxProc *p) {
  return DxMark{DxStreamPos(s), p->recordLeft};
}

inline void DxReturnTo(DxStream *s, DxProc *p, DxMark m) {
  DxStreamSeek(s, m.pos, 0);
  p->recordLeft = m.recordLeft;
}

}  // namespace dx
