/*
 * libdxhost: the platform routines a host framework provides to its filters.
 *
 * The filter allocates its per-document record from native memory and asks
 * the option store for the read-buffer size.  This library is our own
 * stand-in for those routines, and it carries the controls that a host or a
 * test needs on top: setting an option's answer, making allocations or locks
 * fail, and counting the handles still alive.
 *
 * Every routine may be called from any thread.  Reading an option takes no
 * lock and always gives an answer as it was set, never part of two; a handle
 * may be freed on another thread than the one that made it.
 */
#ifndef DXFILTER_DXHOST_H
#define DXFILTER_DXHOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A native memory handle.  It is not the block's address: only
 * SYSNativeLock turns it into one. */
typedef void *SYSHandle;

SYSHandle SYSNativeAlloc(uint32_t size);
void *SYSNativeLock(SYSHandle handle);
void SYSNativeUnlock(SYSHandle handle);
void SYSNativeFree(SYSHandle handle);

/* Copies the answer of option `id` into `answer` (at most *size bytes),
 * stores its length in *size and returns 0; returns -1 when the option has
 * no answer. */
int32_t UTGetGlobalOption(uint32_t id, void *answer, uint32_t *size);

/* ------------------------------------------------ controls for hosts and tests */

/* Sets the answer of option `id` (at most 16 bytes are kept).  The store
 * holds 32 options at once: once it is full, an option not in it yet is not
 * kept (clear one first), and UTGetGlobalOption answers -1 for it, so that
 * the filter takes its default (a 2 KiB read buffer for option 112). */
void DxHostSetOption(uint32_t id, const void *data, uint32_t size);
/* Convenience: a 32-bit answer, as option 112 takes. */
void DxHostSetOptionU32(uint32_t id, uint32_t value);
void DxHostClearOption(uint32_t id);
void DxHostClearAllOptions(void);

/* The next `count` calls of SYSNativeAlloc answer null (0 turns it off). */
void DxHostFailNextAllocs(uint32_t count);
/* The next `count` calls of SYSNativeLock answer null (0 turns it off). */
void DxHostFailNextLocks(uint32_t count);

/* Native memory accounting: handles allocated and not yet freed, and the
 * number of calls made to each routine since the last reset, summed over
 * every thread (those that have ended included). */
typedef struct DxHostCounts {
  uint32_t liveHandles;
  uint32_t allocCalls;
  uint32_t lockCalls;
  uint32_t unlockCalls;
  uint32_t freeCalls;
  uint32_t optionCalls;
} DxHostCounts;
void DxHostGetCounts(DxHostCounts *out);
void DxHostResetCounts(void);

#ifdef __cplusplus
}
#endif

#endif /* DXFILTER_DXHOST_H */
