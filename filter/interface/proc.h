// DxProc: everything the filter knows about one open document.
//
// Hosts see this record byte by byte (its save block is copied out and back
// in, its routine slots sit at a reported offset), so every field is pinned
// to its offset below.  Bytes marked reserved are never read by the filter.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dxfilter/dxfilter.h"

// The library is built with hidden visibility; only the entry points carry this.
#define DX_EXPORT __attribute__((visibility("default")))

struct DxProc {
  uint8_t reserved0[4];
  int16_t recordLeft;        // 4: data bytes left in the current DX 3.0 record
  uint8_t reserved6[2];
  int32_t rulerPos;          // 8: where the latest ruler's letters begin; 0 = none
  int16_t rulerRecordLeft;   // 12: recordLeft as it stood at rulerPos
  uint8_t reserved14[6];
  int32_t leftIndent;        // 20: twips
  int32_t rightMargin;       // 24: twips from the left edge
  uint8_t reserved28[4];
  int32_t firstIndent;       // 32: twips
  int32_t tabPos[100];       // 36: tab positions stored by rulers, twips
  uint8_t reserved436[2];
  uint8_t attr2On;           // 438
  uint8_t attr4On;           // 439
  uint8_t attr11On;          // 440
  uint8_t attr10On;          // 441
  uint8_t reserved442;
  uint8_t alignment;         // 443: last alignment sent; 0 none yet, else 1, 3 or 4
  uint16_t directiveMode;    // 444: 0 to 3
  uint16_t joinFlags;        // 446: bit 0 outside, bit 1 inside an indent context
  uint16_t joinActive;       // 448: 0 or 1
  uint8_t reserved450[8];    // 450: the save block ends at 452 inside these
  int16_t attr2Pending;      // 458
  int16_t dxVersion;         // 460: 30 or 31
  uint8_t reserved462[2];
  DxRoutine routines[DX_ROUTINE_SLOTS];  // 464: output-routine slots
  void *user1;               // 1648
  void *user2;               // 1656
  uint8_t reserved1664[8];
  void *nativeHandle;        // 1672: the host memory handle of this record
};

static_assert(offsetof(DxProc, recordLeft) == 4);
static_assert(offsetof(DxProc, rulerPos) == 8);
static_assert(offsetof(DxProc, rulerRecordLeft) == 12);
static_assert(offsetof(DxProc, leftIndent) == 20);
static_assert(offsetof(DxProc, rightMargin) == 24);
static_assert(offsetof(DxProc, firstIndent) == 32);
static_assert(offsetof(DxProc, tabPos) == 36);
static_assert(offsetof(DxProc, attr2On) == 438);
static_assert(offsetof(DxProc, attr4On) == 439);
static_assert(offsetof(DxProc, attr11On) == 440);
static_assert(offsetof(DxProc, attr10On) == 441);
static_assert(offsetof(DxProc, alignment) == 443);
static_assert(offsetof(DxProc, directiveMode) == 444);
static_assert(offsetof(DxProc, joinFlags) == 446);
static_assert(offsetof(DxProc, joinActive) == 448);
static_assert(offsetof(DxProc, attr2Pending) == 458);
static_assert(offsetof(DxProc, dxVersion) == 460);
static_assert(offsetof(DxProc, routines) == DX_ROUTINES_OFFSET);
static_assert(offsetof(DxProc, user1) == 1648);
static_assert(offsetof(DxProc, user2) == 1656);
static_assert(offsetof(DxProc, nativeHandle) == 1672);
static_assert(sizeof(DxProc) == DX_PROC_SIZE);
// The save block holds everything from recordLeft to joinActive and nothing
// from attr2Pending on.
static_assert(offsetof(DxProc, joinActive) + sizeof(uint16_t) <= DX_SAVE_BLOCK_SIZE);
static_assert(offsetof(DxProc, attr2Pending) >= DX_SAVE_BLOCK_SIZE);

constexpr int16_t kDxVersion30 = 30;
constexpr int16_t kDxVersion31 = 31;

// Initial right margin: 79 ruler columns of 144 twips.
constexpr int32_t kDxPageWidth = 11376;
constexpr int32_t kDxColumnTwips = 144;

namespace dx {

// Resets every slot an ID reaches to SODummy; slots 127 and 128 are left alone.
void DxResetSlots(DxProc *proc);

// Fills a new record with zeros.
void DxZeroProc(DxProc *proc);

// Copies the 452 bytes of a save block.
void DxCopySaveBlock(void *to, const void *from);

// The slot a routine ID reaches, or -1.
int DxSlotForId(uint16_t id);

}  // namespace dx
