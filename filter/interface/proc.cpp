// The per-document record: allocation from native memory, the host words,
// the output-routine slots and the save block.

#include "filter/interface/proc.h"

#include <string.h>

#include "dxfilter/dxhost.h"

namespace dx {
namespace {

// Runs of routine IDs and the slots they reach; within a run IDs and slots
// rise together.  IDs 0, 119, 120 and those above 148 have no slot.
struct SlotRun {
  uint8_t firstId, lastId, firstSlot;
};
constexpr SlotRun kSlotRuns[] = {
    {1, 1, 0},       {2, 26, 7},      {27, 30, 34},    {31, 35, 43},    {36, 69, 49},
    {70, 75, 84},    {76, 103, 91},   {104, 104, 48},  {105, 108, 119}, {109, 112, 39},
    {113, 113, 38},  {114, 114, 90},  {115, 118, 123}, {121, 121, 129}, {122, 122, 83},
    {123, 128, 130}, {129, 129, 3},   {130, 130, 136}, {131, 132, 5},   {133, 134, 137},
    {135, 136, 32},  {137, 137, 139}, {138, 139, 1},   {140, 140, 140}, {141, 142, 142},
    {143, 143, 141}, {144, 145, 144}, {146, 146, 4},   {147, 148, 146},
};

struct SlotTable {
  int16_t slot[SO_ROUTINE_ID_MAX + 1];
};

constexpr SlotTable MakeSlotTable() {
  SlotTable t{};
  for (auto &s : t.slot) s = -1;
  for (const SlotRun &r : kSlotRuns)
    for (int id = r.firstId; id <= r.lastId; ++id) t.slot[id] = int16_t(r.firstSlot + (id - r.firstId));
  return t;
}

constexpr SlotTable kSlotTable = MakeSlotTable();

// Every ID lands in a distinct slot, and exactly 146 slots are reached.
constexpr bool SlotTableIsOneToOne() {
  bool seen[DX_ROUTINE_SLOTS] = {};
  int reached = 0;
  for (int16_t s : kSlotTable.slot) {
    if (s < 0) continue;
    if (s >= DX_ROUTINE_SLOTS || seen[s]) return false;
    seen[s] = true;
    ++reached;
  }
  return reached == DX_ROUTINE_SLOTS - 2 && !seen[127] && !seen[128];
}
static_assert(SlotTableIsOneToOne());

}  // namespace

// A host that pages through a document in fresh records zeroes a record and
// copies the save block out and in at every stop.  Seeing a constant size,
// GCC inlines a string instruction for these that is slow to start; with the
// size hidden from it, the C library's routines run, with the widest stores
// the processor has.
inline size_t DxOpaqueSize(size_t n) {
  asm("" : "+r"(n));
  return n;
}

void DxZeroProc(DxProc *proc) { memset(proc, 0, DxOpaqueSize(sizeof *proc)); }

void DxCopySaveBlock(void *to, const void *from) {
  memcpy(to, from, DxOpaqueSize(DX_SAVE_BLOCK_SIZE));
}

int DxSlotForId(uint16_t id) { return id <= SO_ROUTINE_ID_MAX ? kSlotTable.slot[id] : -1; }

// The IDs reach every slot but 127 and 128 (checked above), so the reset
// fills the two ranges around them: straight stores, no table walk.  A host
// that resumes in a fresh record pays for this at every stop.
void DxResetSlots(DxProc *proc) {
  for (int s = 0; s < 127; ++s) proc->routines[s] = SODummy;
  for (int s = 129; s < DX_ROUTINE_SLOTS; ++s) proc->routines[s] = SODummy;
}

}  // namespace dx

extern "C" {

DX_EXPORT DxProc *VwAllocProc(void) {
  SYSHandle handle = SYSNativeAlloc(DX_PROC_SIZE);
  if (handle == nullptr) return nullptr;
  auto *proc = static_cast<DxProc *>(SYSNativeLock(handle));
  if (proc == nullptr) {
    // A handle we cannot address is of no use; give it back.
    SYSNativeFree(handle);
    return nullptr;
  }
  dx::DxZeroProc(proc);
  proc->nativeHandle = handle;
  return proc;
}

DX_EXPORT void VwFreeProc(DxProc *proc) {
  if (proc == nullptr) return;
  SYSHandle handle = proc->nativeHandle;
  if (handle == nullptr) return;
  SYSNativeUnlock(handle);
  SYSNativeFree(handle);
}

DX_EXPORT void VwSetUser(void *user1, void *user2, DxProc *proc) {
  proc->user1 = user1;
  proc->user2 = user2;
}

DX_EXPORT void VwSetSoRtn(uint16_t id, DxRoutine routine,
                                                       DxProc *proc) {
  int slot = dx::DxSlotForId(id);
  if (slot < 0) return;
  proc->routines[slot] = routine != nullptr ? routine : SODummy;
}

DX_EXPORT void VwGetData(void *buffer, DxProc *proc) {
  dx::DxCopySaveBlock(buffer, proc);
}

DX_EXPORT void VwSetData(const void *buffer, DxProc *proc) {
  dx::DxCopySaveBlock(proc, buffer);
}

DX_EXPORT void SODummy(void) {}

}  // extern "C"
