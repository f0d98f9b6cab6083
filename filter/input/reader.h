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

// Takes characters as DxGetChar does, with the stream's cursor (and in DX 3.0
// the record count) in locals while the bytes ahead lie in the buffer and,
// in DX 3.0, in the current record; a DX 3.1 CR, a refill and a new record
// go through DxGetChar.  It counts the characters taken and stops taking
// them quickly at `limit`: the caller walks `next` up to `stop` itself and
// calls Take() there, and Chars() tells how many were taken.  Sync() writes
// the cursor back: before any host call other than the character routine,
// before a step back, and when done.
template <bool kFramed>
struct DxLocalReader {
  DxLocalReader(DxStream *s, DxProc *p, int32_t limit) : s_(s), p_(p), limit_(limit) { Load(0); }

  int32_t Chars() const { return int32_t(reinterpret_cast<uintptr_t>(next) - origin_); }

  // Takes one character through DxGetChar, whatever the limit.
  int Take() {
    const int32_t chars = Chars();
    Sync();
    const int c = DxGetChar(s_, p_);
    Load(chars + 1);
    return c;
  }
  // Takes one character whatever the limit: from the buffer when it can.
  int Get() {
    if (next != end_) {
      const uint8_t c = *next;
      if (kFramed || c != '\r') {
        ++next;
        return c;
      }
    }
    return Take();
  }
  void Sync() {
    const int32_t used = int32_t(next - s_->next);
    s_->next = const_cast<uint8_t *>(next);
    s_->bufLeft -= used;
    if (kFramed) p_->recordLeft = int16_t(p_->recordLeft - used);
  }
  // After the stream was moved by other means, with `chars` taken so far.
  void Load(int32_t chars) {
    int32_t avail = s_->bufLeft;
    if (kFramed && p_->recordLeft < avail) avail = p_->recordLeft;
    if (avail < 0) avail = 0;
    next = s_->next;
    origin_ = reinterpret_cast<uintptr_t>(next) - uint32_t(chars);
    end_ = next + avail;
    const int32_t room = limit_ - chars;
    stop = room <= 0 ? next : room < avail ? next + room : end_;
  }

  const uint8_t *next;  // the next byte to take
  const uint8_t *stop;  // where the buffer, the record or the limit ends

 private:
  DxStream *const s_;
  DxProc *const p_;
  const int32_t limit_;
  const uint8_t *end_;  // where the buffer or the record ends
  // The address next would have if every character taken had been a byte
  // of this stretch: Chars() is next's distance from it.
  uintptr_t origin_;
};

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
