// DxStream: the read buffer over the host's file object.
//
// Every byte the filter looks at comes from this buffer.  The host is called
// only at refills and at seeks that leave the buffer.
#pragma once

#include <stdint.h>

#include "filter/interface/proc.h"

struct DxStream {
  int32_t bufLeft;    // bytes not yet consumed; -1 between running dry and refilling
  uint32_t bufCount;  // bytes the last refill placed in the buffer
  int64_t bufStart;   // file position of buffer byte 0
  uint8_t *next;      // next unread byte
  HostFile *file;     // the host's file object, owned by the host
  uint8_t *buffer;    // bufSize bytes, owned by the stream
  uint32_t bufSize;   // fixed at creation
};

namespace dx {

// Positions are 32-bit at the host interface, so the filter reads a file up
// to this position and treats everything beyond it as the end of the data.
constexpr int64_t kDxMaxPosition = 0x7FFFFFFF;

// Makes a stream with a buffer of `size` bytes over `file`, or null.
DxStream *DxStreamCreate(HostFile *file, uint32_t size);
void DxStreamDestroy(DxStream *s);

// Refills the buffer; returns its first byte, already consumed, or -1.
int DxStreamFill(DxStream *s);

// Repositions the stream; origin 0 counts from the start of the file, origin
// 1 from the current position.  Returns 0, or -1 when the host cannot seek.
int32_t DxStreamSeek(DxStream *s, int32_t position, uint16_t origin);

// The position of the next byte a reader will take.
inline int32_t DxStreamPos(const DxStream *s) {
  return int32_t(uint32_t(uint64_t(s->bufStart) + s->bufCount - uint32_t(s->bufLeft)));
}

// The byte-taking step every reader performs inline.
inline int DxTakeByte(DxStream *s) {
  if (--s->bufLeft >= 0) return *s->next++;
  return DxStreamFill(s);
}

}  // namespace dx
