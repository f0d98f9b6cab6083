// libdxhost: native memory and the option store, as a host framework provides them.
//
// A handle is the address of a small header XORed with a fixed key, so it is
// never a usable pointer: a filter that dereferences a handle instead of
// locking it crashes at once instead of quietly working.
//
// A host that pages through a document opens a record and a stream at every
// stop, so these routines lie on that path and take no lock there: the option
// store is read under a sequence count, each thread keeps the last block it
// freed for its next allocation, and the call counts are kept per thread.
// Writers of the option store, the list of threads and the counts of threads
// that have ended share one mutex.

#include "dxfilter/dxhost.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define DX_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DX_HOST_ASAN 1
#endif
#endif
#ifdef DX_HOST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;

// ------------------------------------------------------------ native memory

constexpr uintptr_t kHandleKey = 0xA5C3'0000'0000'0F0Full;
constexpr uint32_t kBlockMagic = 0xD7B10C4Bu;
constexpr uint32_t kFreedMagic = 0xDEADF4EEu;

// The header and the block are one allocation; the block follows the header,
// 16-byte aligned as malloc's own blocks are.
struct BlockHeader {
  uint32_t magic;
  uint32_t size;      // bytes asked for
  uint32_t capacity;  // bytes the allocation holds after the header
  // Locks not yet undone.  A block belongs to one record, which one thread
  // uses at a time, so the count is kept without a locked instruction.
  std::atomic<uint32_t> locks;
  uint64_t pad[2];
};
static_assert(sizeof(BlockHeader) % 16 == 0);

uint8_t *BlockData(BlockHeader *h) { return reinterpret_cast<uint8_t *>(h + 1); }

// Under AddressSanitizer a kept block is poisoned, and so is the part of a
// reused block beyond the size asked for: a record used after VwFreeProc, or
// written past its end, is still reported.
void Poison(BlockHeader *h, uint32_t from) {
#ifdef DX_HOST_ASAN
  ASAN_POISON_MEMORY_REGION(BlockData(h) + from, h->capacity - from);
#else
  (void)h;
  (void)from;
#endif
}

void Unpoison(BlockHeader *h) {
#ifdef DX_HOST_ASAN
  ASAN_UNPOISON_MEMORY_REGION(BlockData(h), h->capacity);
#else
  (void)h;
#endif
}

void ReleaseBlock(BlockHeader *h) {
  if (h == nullptr) return;
  Unpoison(h);
  free(h);
}

BlockHeader *FromHandle(SYSHandle handle) {
  if (handle == nullptr) return nullptr;
  auto *h = reinterpret_cast<BlockHeader *>(reinterpret_cast<uintptr_t>(handle) ^ kHandleKey);
  return h->magic == kBlockMagic ? h : nullptr;
}

// --------------------------------------------------------- per-thread state

enum Count {
  kAllocCalls,
  kLockCalls,
  kUnlockCalls,
  kFreeCalls,
  kOptionCalls,
  kHandlesMade,
  kHandlesFreed,
  kCountKinds
};

// Each thread's counts are written by that thread alone (a load and a store,
// no locked instruction) and summed by DxHostGetCounts.
struct ThreadRecord {
  std::atomic<uint64_t> counts[kCountKinds];
  BlockHeader *spare;  // the last block this thread freed, for its next allocation
  ThreadRecord *next;
  ThreadRecord *prev;
};

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
ThreadRecord *gThreads;              // every live thread's record; under gLock
uint64_t gEnded[kCountKinds];        // counts of threads that have ended; under gLock
uint64_t gBaseline[kCountKinds];     // the sums at the last DxHostResetCounts; under gLock
// Counts of a thread whose record could not be allocated: shared, so added
// atomically, and it keeps no spare block.
ThreadRecord gShared;

pthread_once_t gKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t gThreadKey;
bool gHaveKey;
thread_local ThreadRecord *tRecord;

struct Guard {
  Guard() { pthread_mutex_lock(&gLock); }
  ~Guard() { pthread_mutex_unlock(&gLock); }
};

// A thread that ends hands its counts to gEnded and frees its spare block.
void RetireThread(void *p) {
  auto *t = static_cast<ThreadRecord *>(p);
  {
    Guard g;
    for (int c = 0; c < kCountKinds; ++c) gEnded[c] += t->counts[c].load(kRelaxed);
    if (t->prev != nullptr)
      t->prev->next = t->next;
    else
      gThreads = t->next;
    if (t->next != nullptr) t->next->prev = t->prev;
  }
  ReleaseBlock(t->spare);
  free(t);
  tRecord = nullptr;
}

void MakeThreadKey() { gHaveKey = pthread_key_create(&gThreadKey, RetireThread) == 0; }

__attribute__((noinline)) ThreadRecord *NewThreadRecord() {
  pthread_once(&gKeyOnce, MakeThreadKey);
  auto *t = static_cast<ThreadRecord *>(calloc(1, sizeof(ThreadRecord)));
  if (t == nullptr) return &gShared;
  if (!gHaveKey || pthread_setspecific(gThreadKey, t) != 0) {
    free(t);
    return &gShared;
  }
  {
    Guard g;
    t->next = gThreads;
    if (gThreads != nullptr) gThreads->prev = t;
    gThreads = t;
  }
  tRecord = t;
  return t;
}

inline ThreadRecord *Self() {
  ThreadRecord *t = tRecord;
  return t != nullptr ? t : NewThreadRecord();
}

inline void Bump(ThreadRecord *t, Count c) {
  if (t == &gShared)
    t->counts[c].fetch_add(1, kRelaxed);
  else
    t->counts[c].store(t->counts[c].load(kRelaxed) + 1, kRelaxed);
}

// The sums of every thread's counts, live and ended.  Under gLock.
void SumCounts(uint64_t *sum) {
  for (int c = 0; c < kCountKinds; ++c) sum[c] = gEnded[c] + gShared.counts[c].load(kRelaxed);
  for (ThreadRecord *t = gThreads; t != nullptr; t = t->next)
    for (int c = 0; c < kCountKinds; ++c) sum[c] += t->counts[c].load(kRelaxed);
}

// ------------------------------------------------------------ fault controls

std::atomic<uint32_t> gFailAllocs;
std::atomic<uint32_t> gFailLocks;

// Takes one of the failures asked for, if any are left.
inline bool TakeFailure(std::atomic<uint32_t> &left) {
  uint32_t n = left.load(kRelaxed);
  while (n != 0)
    if (left.compare_exchange_weak(n, n - 1, kRelaxed)) return true;
  return false;
}

// ------------------------------------------------------------- option store

constexpr int kMaxOptions = 32;
constexpr uint32_t kMaxAnswer = 16;
constexpr int kAnswerWords = kMaxAnswer / 4;

struct OptionEntry {
  std::atomic<uint32_t> used;
  std::atomic<uint32_t> id;
  std::atomic<uint32_t> size;
  std::atomic<uint32_t> data[kAnswerWords];
};

// Readers take no lock: the store's sequence count is odd while a writer
// (under gLock) changes it, and a reader that saw it change reads again.
// Every field is an atomic word, so a read that overlaps a write is no data
// race; the count tells the reader to discard what it read.
std::atomic<uint32_t> gOptionSeq;
std::atomic<int> gOptionsInUse;  // entries from 0 up to this one have been used
OptionEntry gOptions[kMaxOptions];

struct OptionWrite {
  OptionWrite() {
    pthread_mutex_lock(&gLock);
    seq = gOptionSeq.load(kRelaxed);
    gOptionSeq.store(seq + 1, kRelaxed);
  }
  ~OptionWrite() {
    gOptionSeq.store(seq + 2, kRelease);
    pthread_mutex_unlock(&gLock);
  }
  uint32_t seq;
};

// Under OptionWrite; the stores are releases, so that a reader that sees one
// of them also sees the count made odd before it.
OptionEntry *FindOptionToWrite(uint32_t id) {
  const int n = gOptionsInUse.load(kRelaxed);
  for (int i = 0; i < n; ++i)
    if (gOptions[i].used.load(kRelaxed) && gOptions[i].id.load(kRelaxed) == id) return &gOptions[i];
  return nullptr;
}

struct OptionAnswer {
  bool found;
  uint32_t size;
  uint32_t data[kAnswerWords];
};

// One pass over the store with acquire loads, to be checked against the count.
OptionAnswer ReadOption(uint32_t id) {
  OptionAnswer a{};
  const int n = gOptionsInUse.load(kAcquire);
  for (int i = 0; i < n && i < kMaxOptions; ++i) {
    const OptionEntry &e = gOptions[i];
    if (!e.used.load(kAcquire) || e.id.load(kAcquire) != id) continue;
    a.found = true;
    a.size = e.size.load(kAcquire);
    for (int w = 0; w < kAnswerWords; ++w) a.data[w] = e.data[w].load(kAcquire);
    break;
  }
  return a;
}

OptionAnswer SnapshotOption(uint32_t id) {
  for (int tries = 0; tries < 64; ++tries) {
    const uint32_t before = gOptionSeq.load(kAcquire);
    if (before & 1) continue;
    const OptionAnswer a = ReadOption(id);
    if (gOptionSeq.load(kRelaxed) == before) return a;
  }
  // A writer that keeps being in the way (preempted while it holds the
  // lock, or writing without pause): read under the lock.
  Guard g;
  return ReadOption(id);
}

}  // namespace

extern "C" {

SYSHandle SYSNativeAlloc(uint32_t size) {
  ThreadRecord *t = Self();
  Bump(t, kAllocCalls);
  if (TakeFailure(gFailAllocs)) return nullptr;
  const uint32_t want = size ? size : 1;
  BlockHeader *h = t->spare;
  if (h != nullptr && h->capacity >= want) {
    t->spare = nullptr;
    Unpoison(h);
  } else {
    h = static_cast<BlockHeader *>(malloc(sizeof(BlockHeader) + size_t(want)));
    if (h == nullptr) return nullptr;
    h->capacity = want;
  }
  h->magic = kBlockMagic;
  h->size = size;
  h->locks.store(0, kRelaxed);
  Poison(h, want);
  Bump(t, kHandlesMade);
  return reinterpret_cast<SYSHandle>(reinterpret_cast<uintptr_t>(h) ^ kHandleKey);
}

void *SYSNativeLock(SYSHandle handle) {
  Bump(Self(), kLockCalls);
  if (TakeFailure(gFailLocks)) return nullptr;
  BlockHeader *h = FromHandle(handle);
  if (h == nullptr) return nullptr;
  h->locks.store(h->locks.load(kRelaxed) + 1, kRelaxed);
  return BlockData(h);
}

void SYSNativeUnlock(SYSHandle handle) {
  Bump(Self(), kUnlockCalls);
  BlockHeader *h = FromHandle(handle);
  if (h == nullptr) return;
  const uint32_t n = h->locks.load(kRelaxed);
  if (n > 0) h->locks.store(n - 1, kRelaxed);
}

void SYSNativeFree(SYSHandle handle) {
  ThreadRecord *t = Self();
  Bump(t, kFreeCalls);
  BlockHeader *h = FromHandle(handle);
  if (h == nullptr) return;
  h->magic = kFreedMagic;
  Bump(t, kHandlesFreed);
  if (t == &gShared) {
    ReleaseBlock(h);
    return;
  }
  // The most recent block is kept: it is the one still in the cache.
  ReleaseBlock(t->spare);
  Poison(h, 0);
  t->spare = h;
}

int32_t UTGetGlobalOption(uint32_t id, void *answer, uint32_t *size) {
  Bump(Self(), kOptionCalls);
  if (answer == nullptr || size == nullptr) return -1;
  const OptionAnswer a = SnapshotOption(id);
  if (!a.found) return -1;
  const uint32_t n = a.size < *size ? a.size : *size;
  memcpy(answer, a.data, n);
  *size = a.size;
  return 0;
}

void DxHostSetOption(uint32_t id, const void *data, uint32_t size) {
  if (size > kMaxAnswer) size = kMaxAnswer;
  uint32_t words[kAnswerWords] = {};
  if (data != nullptr) memcpy(words, data, size);
  OptionWrite w;
  OptionEntry *e = FindOptionToWrite(id);
  if (e == nullptr) {
    const int n = gOptionsInUse.load(kRelaxed);
    for (int i = 0; i < n && e == nullptr; ++i)
      if (!gOptions[i].used.load(kRelaxed)) e = &gOptions[i];
    if (e == nullptr && n < kMaxOptions) {
      e = &gOptions[n];
      gOptionsInUse.store(n + 1, kRelease);
    }
  }
  if (e == nullptr) return;  // the store is full; the option stays unanswered
  e->id.store(id, kRelease);
  e->size.store(size, kRelease);
  for (int i = 0; i < kAnswerWords; ++i) e->data[i].store(words[i], kRelease);
  e->used.store(1, kRelease);
}

void DxHostSetOptionU32(uint32_t id, uint32_t value) { DxHostSetOption(id, &value, sizeof value); }

void DxHostClearOption(uint32_t id) {
  OptionWrite w;
  if (OptionEntry *e = FindOptionToWrite(id)) e->used.store(0, kRelease);
}

void DxHostClearAllOptions(void) {
  OptionWrite w;
  const int n = gOptionsInUse.load(kRelaxed);
  for (int i = 0; i < n; ++i) gOptions[i].used.store(0, kRelease);
}

void DxHostFailNextAllocs(uint32_t count) { gFailAllocs.store(count, kRelaxed); }

void DxHostFailNextLocks(uint32_t count) { gFailLocks.store(count, kRelaxed); }

void DxHostGetCounts(DxHostCounts *out) {
  if (out == nullptr) return;
  uint64_t sum[kCountKinds];
  uint64_t base[kCountKinds];
  {
    Guard g;
    SumCounts(sum);
    memcpy(base, gBaseline, sizeof base);
  }
  const auto since = [&](Count c) { return uint32_t(sum[c] - base[c]); };
  out->liveHandles = uint32_t(sum[kHandlesMade] - sum[kHandlesFreed]);
  out->allocCalls = since(kAllocCalls);
  out->lockCalls = since(kLockCalls);
  out->unlockCalls = since(kUnlockCalls);
  out->freeCalls = since(kFreeCalls);
  out->optionCalls = since(kOptionCalls);
}

void DxHostResetCounts(void) {
  Guard g;
  SumCounts(gBaseline);
}

}  // extern "C"
