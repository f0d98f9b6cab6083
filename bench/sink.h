/*
 * libdxbenchsink: output routines that only count, in a shared object of
 * their own, so that every call the filter makes into them, and every call
 * of the limit loop, crosses from one object into another as a real host's
 * calls do.
 */
#ifndef DXBENCH_SINK_H
#define DXBENCH_SINK_H

#include <stdint.h>

#include "dxfilter/dxfilter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a document sent; user1 of every routine points at one of these. */
typedef struct DxBenchCounts {
  uint64_t chars;
  uint64_t specials;
  uint64_t breaks;    /* paragraph ends */
  uint64_t ends;      /* ends of the document */
  uint64_t commands;
  uint64_t tabStops;
  uint64_t other;     /* pitch, spacing, section */
  int32_t stopAtBreak; /* 1: SoBreak answers 1 at every paragraph end */
} DxBenchCounts;

void DxBenchChar(uint32_t ch, void *user1, void *user2);
void DxBenchSpecial(int32_t code, void *user1, void *user2);
void DxBenchPitch(uint32_t value, void *user1, void *user2);
void DxBenchTabStop(const DxTabStop *stop, void *user1, void *user2);
int32_t DxBenchBreak(int32_t type, int32_t zero, void *user1, void *user2);
void DxBenchSection(int32_t a, int32_t b, int32_t c, void *user1, void *user2);
void DxBenchSpacing(int32_t kind, uint32_t twips, int32_t a, int32_t b, void *user1,
                    void *user2);
void DxBenchCommand(int32_t command, int32_t a, int32_t b, int32_t c, void *user1, void *user2);

#ifdef __cplusplus
}
#endif

#endif /* DXBENCH_SINK_H */
