// The per-document record: allocation from native memory, the routine
// slots each ID reaches, the slot reset, the save block and the free.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dxfilter/dxhost.h"
#include "filter/interface/proc.h"
#include "tests/support/test_host.h"

namespace dxtest {
namespace {

// The routine-ID map as a host documents it: runs in which IDs and slots
// rise together.
struct IdRun {
  int firstId, lastId, firstSlot;
};
constexpr IdRun kIdRuns[] = {
    {1, 1, 0},       {2, 26, 7},      {27, 30, 34},    {31, 35, 43},   {36, 69, 49},
    {70, 75, 84},    {76, 103, 91},   {104, 104, 48},  {105, 108, 119}, {109, 112, 39},
    {113, 113, 38},  {114, 114, 90},  {115, 118, 123}, {121, 121, 129}, {122, 122, 83},
    {123, 128, 130}, {129, 129, 3},   {130, 130, 136}, {131, 132, 5},   {133, 134, 137},
    {135, 136, 32},  {137, 137, 139}, {138, 139, 1},   {140, 140, 140}, {141, 142, 142},
    {143, 143, 141}, {144, 145, 144}, {146, 146, 4},   {147, 148, 146},
};

int WantSlot(int id) {
  for (const IdRun &r : kIdRuns)
    if (id >= r.firstId && id <= r.lastId) return r.firstSlot + (id - r.firstId);
  return -1;
}

DxRoutine Pattern(int slot) { return reinterpret_cast<DxRoutine>(uintptr_t(0xB0B00000u + slot)); }
DxRoutine Routine(int id) { return reinterpret_cast<DxRoutine>(uintptr_t(0xC0DE0000u + id)); }

std::vector<uint8_t> RecordBytes(const DxProc *p, size_t from = 0, size_t to = DX_PROC_SIZE) {
  const auto *b = reinterpret_cast<const uint8_t *>(p);
  return std::vector<uint8_t>(b + from, b + to);
}

struct ProcDeleter {
  void operator()(DxProc *p) const { VwFreeProc(p); }
};
using ProcPtr = std::unique_ptr<DxProc, ProcDeleter>;

ProcPtr NewProc() {
  ProcPtr p(VwAllocProc());
  EXPECT_NE(p, nullptr);
  return p;
}

// ---------------------------------------------------------------- slots

// Every ID from 0 to 200 and the largest one, with a routine and with null:
// the routine (or SODummy for null) lands in the ID's slot and the rest of
// the record is untouched.
TEST(SetSoRtn, EachIdReachesItsSlotOnly) {
  std::vector<int> ids;
  for (int id = 0; id <= 200; ++id) ids.push_back(id);
  ids.push_back(255);
  ids.push_back(256);
  ids.push_back(256 + 1);  // would be ID 1 if the ID were cut to 8 bits
  ids.push_back(65535);

  ProcPtr proc = NewProc();
  ASSERT_NE(proc, nullptr);
  for (bool null : {false, true}) {
    for (int id : ids) {
      for (int s = 0; s < DX_ROUTINE_SLOTS; ++s) proc->routines[s] = Pattern(s);
      VwSetUser(reinterpret_cast<void *>(0x1111), reinterpret_cast<void *>(0x2222), proc.get());
      const std::vector<uint8_t> before = RecordBytes(proc.get());

      VwSetSoRtn(uint16_t(id), null ? nullptr : Routine(id), proc.get());

      std::vector<uint8_t> want = before;
      const int slot = WantSlot(id);
      if (slot >= 0) {
        const DxRoutine r = null ? reinterpret_cast<DxRoutine>(SODummy) : Routine(id);
        std::memcpy(want.data() + DX_ROUTINES_OFFSET + 8 * slot, &r, sizeof r);
      }
      ASSERT_EQ(RecordBytes(proc.get()), want)
          << "ID " << id << (null ? " with a null routine" : "") << ", want slot " << slot;
    }
  }
}

TEST(SetSoRtn, NullRoutineStoresSODummy) {
  ProcPtr proc = NewProc();
  VwSetSoRtn(5, nullptr, proc.get());
  EXPECT_EQ(proc->routines[10], reinterpret_cast<DxRoutine>(SODummy));
}

// ---------------------------------------------------------- allocation

TEST(AllocProc, NewRecordIsZeroExceptItsHandle) {
  // Dirty the memory a first record had, so a missing fill shows in the
  // second one, which the allocator usually places there again.
  DxProc *first = VwAllocProc();
  ASSERT_NE(first, nullptr);
  std::memset(first, 0xAB, offsetof(DxProc, nativeHandle));
  VwFreeProc(first);

  DxHostCounts before;
  DxHostGetCounts(&before);
  ProcPtr proc = NewProc();
  ASSERT_NE(proc, nullptr);
  DxHostCounts after;
  DxHostGetCounts(&after);

  EXPECT_EQ(RecordBytes(proc.get(), 0, 1672), std::vector<uint8_t>(1672, 0));
  EXPECT_NE(proc->nativeHandle, nullptr);
  EXPECT_EQ(after.liveHandles, before.liveHandles + 1);
  // The record is the handle's locked block, not the handle itself.
  EXPECT_EQ(SYSNativeLock(proc->nativeHandle), static_cast<void *>(proc.get()));
  SYSNativeUnlock(proc->nativeHandle);
}

TEST(AllocProc, FailedAllocGivesNull) {
  DxHostResetCounts();
  DxHostCounts before;
  DxHostGetCounts(&before);
  DxHostFailNextAllocs(1);
  EXPECT_EQ(VwAllocProc(), nullptr);
  DxHostCounts after;
  DxHostGetCounts(&after);
  DxHostFailNextAllocs(0);
  EXPECT_EQ(after.allocCalls, 1u);
  EXPECT_EQ(after.lockCalls, 0u);
  EXPECT_EQ(after.liveHandles, before.liveHandles);
}

// A handle that cannot be locked is freed again, and no record is returned.
TEST(AllocProc, FailedLockFreesTheHandleAndGivesNull) {
  DxHostResetCounts();
  DxHostCounts before;
  DxHostGetCounts(&before);
  DxHostFailNextLocks(1);
  EXPECT_EQ(VwAllocProc(), nullptr);
  DxHostCounts after;
  DxHostGetCounts(&after);
  DxHostFailNextLocks(0);
  EXPECT_EQ(after.allocCalls, 1u);
  EXPECT_EQ(after.lockCalls, 1u);
  EXPECT_EQ(after.freeCalls, 1u);
  EXPECT_EQ(after.liveHandles, before.liveHandles);
}

TEST(FreeProc, UnlocksAndFreesItsHandle) {
  DxHostCounts before;
  DxHostGetCounts(&before);
  DxProc *proc = VwAllocProc();
  ASSERT_NE(proc, nullptr);
  DxHostResetCounts();
  VwFreeProc(proc);
  DxHostCounts after;
  DxHostGetCounts(&after);
  EXPECT_EQ(after.unlockCalls, 1u);
  EXPECT_EQ(after.freeCalls, 1u);
  EXPECT_EQ(after.allocCalls + after.lockCalls + after.optionCalls, 0u);
  EXPECT_EQ(after.liveHandles, before.liveHandles);
}

TEST(FreeProc, NullHandleCallsNoHostRoutine) {
  DxProc *proc = VwAllocProc();
  ASSERT_NE(proc, nullptr);
  SYSHandle handle = proc->nativeHandle;
  proc->nativeHandle = nullptr;
  DxHostResetCounts();
  DxHostCounts before;
  DxHostGetCounts(&before);
  VwFreeProc(proc);
  DxHostCounts after;
  DxHostGetCounts(&after);
  EXPECT_EQ(after.allocCalls + after.lockCalls + after.unlockCalls + after.freeCalls +
                after.optionCalls,
            0u);
  EXPECT_EQ(after.liveHandles, before.liveHandles);
  // The record is still ours to give back.
  SYSNativeUnlock(handle);
  SYSNativeFree(handle);
}

// -------------------------------------------------------- the slot reset

TEST(LocalUp, ResetsEverySlotAnIdReachesAndLeaves127And128) {
  ProcPtr proc = NewProc();
  for (int s = 0; s < DX_ROUTINE_SLOTS; ++s) proc->routines[s] = Pattern(s);
  VwSetUser(reinterpret_cast<void *>(0x1111), reinterpret_cast<void *>(0x2222), proc.get());
  const std::vector<uint8_t> head = RecordBytes(proc.get(), 0, DX_ROUTINES_OFFSET);

  MemFile file(Dx31("x"));
  DxStream *stream = nullptr;
  VwLocalUp(file.host(), &stream, proc.get());
  ASSERT_NE(stream, nullptr);

  for (int s = 0; s < DX_ROUTINE_SLOTS; ++s) {
    const DxRoutine want = s == 127 || s == 128 ? Pattern(s) : reinterpret_cast<DxRoutine>(SODummy);
    EXPECT_EQ(proc->routines[s], want) << "slot " << s;
  }
  EXPECT_EQ(RecordBytes(proc.get(), 0, DX_ROUTINES_OFFSET), head);
  EXPECT_EQ(proc->user1, reinterpret_cast<void *>(0x1111));
  EXPECT_EQ(proc->user2, reinterpret_cast<void *>(0x2222));
  HostFile *back = nullptr;
  VwLocalDown(stream, &back);
}

TEST(LocalUp, SlotsOfNoIdStayZeroInANewRecord) {
  ProcPtr proc = NewProc();
  MemFile file(Dx31("x"));
  DxStream *stream = nullptr;
  VwLocalUp(file.host(), &stream, proc.get());
  EXPECT_EQ(proc->routines[127], nullptr);
  EXPECT_EQ(proc->routines[128], nullptr);
  EXPECT_EQ(proc->routines[0], reinterpret_cast<DxRoutine>(SODummy));
  EXPECT_EQ(proc->routines[147], reinterpret_cast<DxRoutine>(SODummy));
  HostFile *back = nullptr;
  VwLocalDown(stream, &back);
}

// Runs in a child whose address space is limited to 1 GiB, so that the
// stream's buffer cannot be had (an option answer just under the limit asks
// for nearly 4 GiB).  Exits 0 when the handle is null and the slots are
// reset all the same.
[[maybe_unused]] int LocalUpWithoutMemory() {
  ProcPtr proc = NewProc();
  for (int s = 0; s < DX_ROUTINE_SLOTS; ++s) proc->routines[s] = Pattern(s);
  DxHostSetOptionU32(DX_OPTION_BUFFER_KB, 4194303);
  const rlimit limit{rlim_t(1) << 30, rlim_t(1) << 30};
  setrlimit(RLIMIT_AS, &limit);
  MemFile file(Dx31("x"));
  DxStream *stream = reinterpret_cast<DxStream *>(uintptr_t(1));
  VwLocalUp(file.host(), &stream, proc.get());
  int bad = stream == nullptr ? 0 : 1;
  for (int s = 0; s < DX_ROUTINE_SLOTS; ++s) {
    const DxRoutine want = s == 127 || s == 128 ? Pattern(s) : reinterpret_cast<DxRoutine>(SODummy);
    if (proc->routines[s] != want) bad |= 2;
  }
  std::fprintf(stderr, "stream %s, slots %s\n", stream ? "made" : "null",
               bad & 2 ? "not reset" : "reset");
  return bad;
}

TEST(LocalUpDeathTest, ResetsTheSlotsWhenTheStreamCannotBeMade) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit allows";
#else
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(std::_Exit(LocalUpWithoutMemory()), testing::ExitedWithCode(0),
              "stream null, slots reset");
#endif
}

// ---------------------------------------------------------- save block

TEST(SaveBlock, CopiesBytes0To451BetweenRecordsAndNothingElse) {
  ProcPtr from = NewProc(), into = NewProc();
  auto *a = reinterpret_cast<uint8_t *>(from.get());
  auto *b = reinterpret_cast<uint8_t *>(into.get());
  for (size_t i = 0; i < offsetof(DxProc, nativeHandle); ++i) {
    a[i] = uint8_t(i * 7 + 1);
    b[i] = uint8_t(0x5A ^ i);
  }
  const std::vector<uint8_t> fromBefore = RecordBytes(from.get());
  const std::vector<uint8_t> intoTail = RecordBytes(into.get(), DX_SAVE_BLOCK_SIZE);

  // Exactly 452 bytes on the heap, and a guarded copy, so a longer copy shows.
  std::vector<uint8_t> guarded(DX_SAVE_BLOCK_SIZE + 16, 0xEE);
  VwGetData(guarded.data(), from.get());
  EXPECT_EQ(std::vector<uint8_t>(guarded.begin(), guarded.begin() + DX_SAVE_BLOCK_SIZE),
            RecordBytes(from.get(), 0, DX_SAVE_BLOCK_SIZE));
  EXPECT_EQ(std::vector<uint8_t>(guarded.begin() + DX_SAVE_BLOCK_SIZE, guarded.end()),
            std::vector<uint8_t>(16, 0xEE));

  std::vector<uint8_t> block(guarded.begin(), guarded.begin() + DX_SAVE_BLOCK_SIZE);
  VwSetData(block.data(), into.get());
  EXPECT_EQ(RecordBytes(into.get(), 0, DX_SAVE_BLOCK_SIZE), RecordBytes(from.get(), 0, DX_SAVE_BLOCK_SIZE));
  EXPECT_EQ(RecordBytes(into.get(), DX_SAVE_BLOCK_SIZE), intoTail);
  EXPECT_EQ(RecordBytes(from.get()), fromBefore);
}

}  // namespace
}  // namespace dxtest
