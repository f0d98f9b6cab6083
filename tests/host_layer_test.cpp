// The host layer (libdxhost): native blocks reused at other sizes, handles
// and counts from many threads at once, and an option store that threads
// set and read concurrently without ever seeing half an answer.
// scripts/check-tsan.sh runs these under ThreadSanitizer.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "dxfilter/dxhost.h"

#if defined(__SANITIZE_ADDRESS__)
#define DX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DX_TEST_ASAN 1
#endif
#endif

namespace dxtest {
namespace {

// ---------------------------------------------------------- native memory

struct Block {
  SYSHandle handle;
  uint8_t *data;
  uint32_t size;
  uint8_t fill;
};

Block Allocate(uint32_t size, uint8_t fill) {
  Block b{SYSNativeAlloc(size), nullptr, size, fill};
  EXPECT_NE(b.handle, nullptr) << size << " bytes";
  if (b.handle == nullptr) return b;
  b.data = static_cast<uint8_t *>(SYSNativeLock(b.handle));
  EXPECT_NE(b.data, nullptr) << size << " bytes";
  if (b.data != nullptr) std::memset(b.data, fill, size);
  return b;
}

bool Holds(const Block &b) {
  for (uint32_t i = 0; i < b.size; ++i)
    if (b.data[i] != b.fill) return false;
  return true;
}

void Release(const Block &b) {
  SYSNativeUnlock(b.handle);
  SYSNativeFree(b.handle);
}

bool Overlap(const Block &a, const Block &b) {
  const uintptr_t a0 = uintptr_t(a.data), b0 = uintptr_t(b.data);
  return a0 < b0 + (b.size ? b.size : 1) && b0 < a0 + (a.size ? a.size : 1);
}

// A block freed and asked for again at another size: each block holds all
// the bytes asked for, and no live block shares a byte with another.  (Under
// AddressSanitizer a block too small for its size is reported at the fill.)
TEST(NativeMemory, BlocksReusedAtOtherSizesHoldEveryByteAskedFor) {
  const uint32_t kSizes[] = {1680, 16, 4096, 1680, 0, 1, 100000, 2048, 1680, 1679, 1681};
  std::vector<Block> live;
  uint8_t fill = 1;
  for (uint32_t size : kSizes) {
    // Free the block before last, so that the next allocation may reuse it
    // while the last one stays live beside it.
    if (live.size() == 2) {
      EXPECT_TRUE(Holds(live[0])) << live[0].size << " bytes";
      Release(live[0]);
      live.erase(live.begin());
    }
    const Block b = Allocate(size, fill++);
    ASSERT_NE(b.data, nullptr);
    for (const Block &other : live) {
      EXPECT_FALSE(Overlap(b, other)) << size << " bytes over " << other.size;
      EXPECT_TRUE(Holds(other)) << other.size << " bytes, after " << size;
    }
    live.push_back(b);
  }
  for (const Block &b : live) {
    EXPECT_TRUE(Holds(b));
    Release(b);
  }
}

TEST(NativeMemory, AFreedHandleNoLongerLocks) {
  const Block a = Allocate(1680, 7);
  Release(a);
  EXPECT_EQ(SYSNativeLock(a.handle), nullptr);
  SYSNativeUnlock(a.handle);
  SYSNativeFree(a.handle);  // a second free of the same handle does nothing
  // The next allocation may reuse the block; it is whole again.
  const Block b = Allocate(1680, 9);
  EXPECT_TRUE(Holds(b));
  Release(b);
}

#ifdef DX_TEST_ASAN
// A kept block is poisoned, and so is a reused block past the size asked
// for: a record used after it was freed, or written past its end, is still
// reported.
TEST(NativeMemoryDeathTest, AFreedOrOverrunBlockIsReported) {
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_DEATH(
      {
        const Block a = Allocate(64, 1);
        Release(a);
        a.data[3] = 2;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        Release(Allocate(4096, 1));
        const Block b = Allocate(16, 2);
        b.data[16] = 3;
      },
      "use-after-poison");
}
#endif

// Handles made on some threads and freed on others, with counts summed over
// every thread, those that have ended included.
TEST(NativeMemory, HandlesAndCountsFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 400;
  DxHostResetCounts();
  DxHostCounts before;
  DxHostGetCounts(&before);

  std::vector<std::vector<Block>> made(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &made, &bad] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint32_t size = uint32_t(16 + (i * 97 + t * 13) % 3000);
        // Every other block is freed at once on this thread, so that its
        // kept block is reused at ever other sizes.
        const Block b = Allocate(size, uint8_t(t * 31 + i));
        if (b.data == nullptr || !Holds(b)) bad++;
        if (i % 2 == 0) {
          Release(b);
        } else {
          SYSNativeUnlock(b.handle);
          made[size_t(t)].push_back(b);
        }
      }
    });
  for (std::thread &th : threads) th.join();
  threads.clear();
  EXPECT_EQ(bad.load(), 0);

  DxHostCounts middle;
  DxHostGetCounts(&middle);
  EXPECT_EQ(middle.liveHandles, before.liveHandles + kThreads * kPerThread / 2);

  // Each thread frees the blocks another thread made, after checking them.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &made, &bad] {
      for (const Block &b : made[size_t((t + 1) % kThreads)]) {
        uint8_t *data = static_cast<uint8_t *>(SYSNativeLock(b.handle));
        if (data != b.data || !Holds(b)) bad++;
        Release(b);
      }
    });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);

  DxHostCounts after;
  DxHostGetCounts(&after);
  const uint32_t n = kThreads * kPerThread;
  EXPECT_EQ(after.liveHandles, before.liveHandles);
  EXPECT_EQ(after.allocCalls, n);
  EXPECT_EQ(after.lockCalls, n + n / 2);
  EXPECT_EQ(after.unlockCalls, n + n / 2);
  EXPECT_EQ(after.freeCalls, n);

  DxHostResetCounts();
  DxHostGetCounts(&after);
  EXPECT_EQ(after.allocCalls + after.lockCalls + after.unlockCalls + after.freeCalls, 0u);
  EXPECT_EQ(after.liveHandles, before.liveHandles);
}

// A thread that ends runs the layer's destructor for its state, so the
// library must never be unmapped while threads may still end: it is marked
// so that dlclose leaves it loaded.
TEST(NativeMemory, TheLibraryStaysLoadedOnceLoaded) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&SYSNativeAlloc), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  const std::string path = info.dli_fname;
  if (path.find("libdxhost") == std::string::npos)
    GTEST_SKIP() << "the host layer is linked into " << path;
  FILE *p = popen(("readelf -d '" + path + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string dyn;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) dyn += buf;
  pclose(p);
  if (dyn.empty()) GTEST_SKIP() << "readelf gave nothing for " << path;
  EXPECT_NE(dyn.find("NODELETE"), std::string::npos) << dyn;
}

// ----------------------------------------------------------- option store

// Options of these tests, far from 112.
constexpr uint32_t kChurned = 5001;
constexpr uint32_t kSteady = 5002;

// An answer whose every byte is `v` and whose length follows from it, so
// that a reader can tell a whole answer from a mix of two.
uint32_t AnswerSize(uint8_t v) { return 1 + v % 16; }

TEST(OptionStore, AnswersAreCopiedCutShortClearedAndSetAgain) {
  DxHostClearAllOptions();
  const uint8_t answer[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  DxHostSetOption(kChurned, answer, sizeof answer);  // kept to 16 bytes

  struct Case {
    uint32_t room;      // *size on the call
    uint32_t copied;    // bytes written
  };
  for (const Case c : {Case{16, 16}, Case{4, 4}, Case{0, 0}, Case{32, 16}}) {
    uint8_t got[32];
    std::memset(got, 0xEE, sizeof got);
    uint32_t size = c.room;
    ASSERT_EQ(UTGetGlobalOption(kChurned, got, &size), 0) << c.room;
    EXPECT_EQ(size, 16u) << c.room;
    for (uint32_t i = 0; i < sizeof got; ++i)
      EXPECT_EQ(got[i], i < c.copied ? answer[i] : 0xEE) << "room " << c.room << ", byte " << i;
  }

  uint8_t got[16];
  uint32_t size = sizeof got;
  EXPECT_EQ(UTGetGlobalOption(kSteady, got, &size), -1);
  EXPECT_EQ(UTGetGlobalOption(kChurned, nullptr, &size), -1);
  EXPECT_EQ(UTGetGlobalOption(kChurned, got, nullptr), -1);
  DxHostClearOption(kChurned);
  EXPECT_EQ(UTGetGlobalOption(kChurned, got, &size), -1);
  DxHostSetOptionU32(kChurned, 77);
  size = sizeof got;
  ASSERT_EQ(UTGetGlobalOption(kChurned, got, &size), 0);
  EXPECT_EQ(size, 4u);
  uint32_t value;
  std::memcpy(&value, got, sizeof value);
  EXPECT_EQ(value, 77u);
  DxHostClearAllOptions();
}

// The store holds 32 answers; a cleared entry is used again, so that a host
// that sets and clears options without end never fills it.
TEST(OptionStore, HoldsThirtyTwoAnswersAndReusesClearedEntries) {
  DxHostClearAllOptions();
  for (uint32_t i = 0; i < 33; ++i) DxHostSetOptionU32(6000 + i, i);
  const auto answered = [](uint32_t id, uint32_t *value) {
    uint8_t got[16];
    uint32_t size = sizeof got;
    if (UTGetGlobalOption(id, got, &size) != 0) return false;
    std::memcpy(value, got, sizeof *value);
    return true;
  };
  uint32_t v = 0;
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_TRUE(answered(6000 + i, &v)) << i;
    EXPECT_EQ(v, i);
  }
  EXPECT_FALSE(answered(6032, &v));
  for (int round = 0; round < 100; ++round) {
    DxHostClearOption(6000 + uint32_t(round % 32));
    DxHostSetOptionU32(7000 + uint32_t(round), uint32_t(round));
    ASSERT_TRUE(answered(7000 + uint32_t(round), &v)) << round;
    EXPECT_EQ(v, uint32_t(round));
    DxHostClearOption(7000 + uint32_t(round));
    DxHostSetOptionU32(6000 + uint32_t(round % 32), uint32_t(round % 32));
  }
  for (uint32_t i = 0; i < 32; ++i) EXPECT_TRUE(answered(6000 + i, &v)) << i;
  DxHostClearAllOptions();
}

// Writers change one answer (and clear it now and then) while readers read
// it and another answer that nobody touches: every answer read is one that
// was written, whole, and the untouched answer is always there.
TEST(OptionStore, ConcurrentSetAndGetNeverGiveHalfAnAnswer) {
  DxHostClearAllOptions();
  DxHostSetOptionU32(kSteady, 0x5EAD1u);
  constexpr int kWriters = 2;
  constexpr int kReaders = 4;
  constexpr int kWrites = 20000;
  std::atomic<int> writing{kWriters};
  std::atomic<int> torn{0}, lost{0};
  std::atomic<long> seen{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([w, &writing] {
      uint8_t answer[16];
      for (int i = 0; i < kWrites; ++i) {
        const uint8_t v = uint8_t(i * 2 + w);
        if (i % 64 == 63) {
          DxHostClearOption(kChurned);
          continue;
        }
        std::memset(answer, v, sizeof answer);
        DxHostSetOption(kChurned, answer, AnswerSize(v));
      }
      writing--;
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      long n = 0;
      while (writing.load() > 0 || n == 0) {
        uint8_t got[16];
        uint32_t size = sizeof got;
        if (UTGetGlobalOption(kChurned, got, &size) == 0) {
          ++n;
          bool whole = size == AnswerSize(got[0]);
          for (uint32_t i = 1; whole && i < size; ++i) whole = got[i] == got[0];
          if (!whole) torn++;
        }
        size = sizeof got;
        uint32_t steady = 0;
        const bool answered = UTGetGlobalOption(kSteady, got, &size) == 0 && size == 4;
        if (answered) std::memcpy(&steady, got, sizeof steady);
        if (steady != 0x5EAD1u) lost++;
        if (writing.load() == 0 && n == 0) break;
      }
      seen += n;
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(torn.load(), 0) << "answers read part old, part new, of " << seen.load();
  EXPECT_EQ(lost.load(), 0) << "reads of an untouched option that failed or changed";
  EXPECT_GT(seen.load(), 0);
  DxHostClearAllOptions();
}

}  // namespace
}  // namespace dxtest
