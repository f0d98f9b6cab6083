// libdxhost: native memory and the option store, as a host framework provides them.
//
// A handle is the address of a small header XORed with a fixed key, so it is
// never a usable pointer: a filter that dereferences a handle instead of
// locking it crashes at once instead of quietly working.

#include "dxfilter/dxhost.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr uintptr_t kHandleKey = 0xA5C3'0000'0000'0F0Full;
constexpr uint32_t kBlockMagic = 0xD7B10C4Bu;
constexpr uint32_t kFreedMagic = 0xDEADF4EEu;

struct BlockHeader {
  uint32_t magic;
  uint32_t size;
  uint32_t locks;
  uint32_t pad;
  void *data;
};

constexpr int kMaxOptions = 32;
constexpr uint32_t kMaxAnswer = 16;

struct OptionEntry {
  uint32_t id;
  uint32_t size;
  uint8_t used;
  uint8_t data[kMaxAnswer];
};

// The host's own global state; the filter itself keeps none.
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
OptionEntry gOptions[kMaxOptions];
uint32_t gFailAllocs;
uint32_t gFailLocks;
DxHostCounts gCounts;

struct Guard {
  Guard() { pthread_mutex_lock(&gLock); }
  ~Guard() { pthread_mutex_unlock(&gLock); }
};

BlockHeader *FromHandle(SYSHandle handle) {
  if (handle == nullptr) return nullptr;
  auto *h = reinterpret_cast<BlockHeader *>(reinterpret_cast<uintptr_t>(handle) ^ kHandleKey);
  return h->magic == kBlockMagic ? h : nullptr;
}

OptionEntry *FindOption(uint32_t id) {
  for (auto &e : gOptions)
    if (e.used && e.id == id) return &e;
  return nullptr;
}

}  // namespace

extern "C" {

SYSHandle SYSNativeAlloc(uint32_t size) {
  Guard g;
  gCounts.allocCalls++;
  if (gFailAllocs > 0) {
    gFailAllocs--;
    return nullptr;
  }
  auto *h = static_cast<BlockHeader *>(malloc(sizeof(BlockHeader)));
  if (h == nullptr) return nullptr;
  h->data = malloc(size ? size : 1);
  if (h->data == nullptr) {
    free(h);
    return nullptr;
  }
  h->magic = kBlockMagic;
  h->size = size;
  h->locks = 0;
  h->pad = 0;
  gCounts.liveHandles++;
  return reinterpret_cast<SYSHandle>(reinterpret_cast<uintptr_t>(h) ^ kHandleKey);
}

void *SYSNativeLock(SYSHandle handle) {
  Guard g;
  gCounts.lockCalls++;
  if (gFailLocks > 0) {
    gFailLocks--;
    return nullptr;
  }
  BlockHeader *h = FromHandle(handle);
  if (h == nullptr) return nullptr;
  h->locks++;
  return h->data;
}

void SYSNativeUnlock(SYSHandle handle) {
  Guard g;
  gCounts.unlockCalls++;
  BlockHeader *h = FromHandle(handle);
  if (h != nullptr && h->locks > 0) h->locks--;
}

void SYSNativeFree(SYSHandle handle) {
  Guard g;
  gCounts.freeCalls++;
  BlockHeader *h = FromHandle(handle);
  if (h == nullptr) return;
  h->magic = kFreedMagic;
  free(h->data);
  free(h);
  gCounts.liveHandles--;
}

int32_t UTGetGlobalOption(uint32_t id, void *answer, uint32_t *size) {
  Guard g;
  gCounts.optionCalls++;
  OptionEntry *e = FindOption(id);
  if (e == nullptr || answer == nullptr || size == nullptr) return -1;
  uint32_t n = e->size < *size ? e->size : *size;
  memcpy(answer, e->data, n);
  *size = e->size;
  return 0;
}

void DxHostSetOption(uint32_t id, const void *data, uint32_t size) {
  Guard g;
  if (size > kMaxAnswer) size = kMaxAnswer;
  OptionEntry *e = FindOption(id);
  if (e == nullptr) {
    for (auto &slot : gOptions)
      if (!slot.used) {
        e = &slot;
        break;
      }
  }
  if (e == nullptr) return;  // the store is full; the option stays unanswered
  e->used = 1;
  e->id = id;
  e->size = size;
  memset(e->data, 0, sizeof e->data);
  if (data != nullptr) memcpy(e->data, data, size);
}

void DxHostSetOptionU32(uint32_t id, uint32_t value) { DxHostSetOption(id, &value, sizeof value); }

void DxHostClearOption(uint32_t id) {
  Guard g;
  if (OptionEntry *e = FindOption(id)) e->used = 0;
}

void DxHostClearAllOptions(void) {
  Guard g;
  for (auto &e : gOptions) e.used = 0;
}

void DxHostFailNextAllocs(uint32_t count) {
  Guard g;
  gFailAllocs = count;
}

void DxHostFailNextLocks(uint32_t count) {
  Guard g;
  gFailLocks = count;
}

void DxHostGetCounts(DxHostCounts *out) {
  Guard g;
  if (out != nullptr) *out = gCounts;
}

void DxHostResetCounts(void) {
  Guard g;
  uint32_t live = gCounts.liveHandles;
  gCounts = DxHostCounts{};
  gCounts.liveHandles = live;
}

}  // extern "C"
