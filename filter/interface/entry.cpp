// The entry table, the information queries and the exports that do nothing.

#include <string.h>

#include "filter/interface/proc.h"

namespace {

// The marker follows a NUL, so `version` read as a string is empty.
constexpr char kVersionMarker[] = "\0KVQ_VER=8.5.4.7.1808200001";

constexpr char kBuildDate[] = __DATE__;  // "Mmm dd yyyy", a space before a single-digit day
constexpr char kBuildTime[] = __TIME__;  // "hh:mm:ss"
static_assert(sizeof kBuildDate == 12 && sizeof kBuildTime == 9);

void Put16(void *buffer, uint16_t v) { memcpy(buffer, &v, sizeof v); }
void Put32(void *buffer, uint32_t v) { memcpy(buffer, &v, sizeof v); }

// Plain 16-bit answers by code; 0 marks a code answered otherwise.
constexpr uint16_t kInfo16[VW_INFO_LAST + 1] = {
    0, DX_SAVE_BLOCK_SIZE, DX_ROUTINES_OFFSET, DX_INIT_SIZE, 400, 440, 2, 0, 0, 0, 0, 0, 0, 0,
};

}  // namespace

extern "C" {

DX_EXPORT const char *version = kVersionMarker;

DX_EXPORT void VwGetRtns(DxRoutine *table, uint16_t ver) {
  table[34] = nullptr;
  table[35] = nullptr;
  if (ver == 0) return;
  table[VW_RTN_STREAM_OPEN] = reinterpret_cast<DxRoutine>(VwStreamOpen);
  table[VW_RTN_STREAM_SECTION] = reinterpret_cast<DxRoutine>(VwStreamSection);
  table[VW_RTN_STREAM_READ] = reinterpret_cast<DxRoutine>(VwStreamRead);
  table[VW_RTN_STREAM_TELL] = reinterpret_cast<DxRoutine>(VwStreamTell);
  table[VW_RTN_STREAM_SEEK] = reinterpret_cast<DxRoutine>(VwStreamSeek);
  table[VW_RTN_GET_INFO] = reinterpret_cast<DxRoutine>(VwGetInfo);
  table[VW_RTN_GET_DATA] = reinterpret_cast<DxRoutine>(VwGetData);
  table[VW_RTN_SET_DATA] = reinterpret_cast<DxRoutine>(VwSetData);
  table[VW_RTN_LOCAL_UP] = reinterpret_cast<DxRoutine>(VwLocalUp);
  table[VW_RTN_LOCAL_DOWN] = reinterpret_cast<DxRoutine>(VwLocalDown);
  table[VW_RTN_ALLOC_PROC] = reinterpret_cast<DxRoutine>(VwAllocProc);
  table[VW_RTN_FREE_PROC] = reinterpret_cast<DxRoutine>(VwFreeProc);
  table[VW_RTN_SET_USER] = reinterpret_cast<DxRoutine>(VwSetUser);
  table[VW_RTN_SET_SO_RTN] = reinterpret_cast<DxRoutine>(VwSetSoRtn);
  table[VW_RTN_STREAM_CLOSE] = reinterpret_cast<DxRoutine>(VwStreamClose);
  table[15] = nullptr;
  table[16] = nullptr;
  table[VW_RTN_STREAM_READ_RECORD] = reinterpret_cast<DxRoutine>(VwStreamReadRecord);
  if (ver < VW_RTNS_VERSION_SPECIAL) return;
  table[VW_RTN_DO_SPECIAL] = reinterpret_cast<DxRoutine>(VwDoSpecial);
  if (ver < VW_RTNS_VERSION_CLEAR19) return;
  for (int i = 19; i <= 22; ++i) table[i] = nullptr;
  if (ver < VW_RTNS_VERSION_CLEAR23) return;
  for (int i = 23; i <= 33; ++i) table[i] = nullptr;
}

DX_EXPORT int32_t VwGetInfo(void *buffer, uint16_t code) {
  if (code > VW_INFO_LAST) return 0;
  switch (code) {
    case VW_INFO_NONE:
      return 0;
    case VW_INFO_VARIANT_IDS: {
      // Read from the exported table at the time of the call.
      uint16_t ids[2];
      memcpy(&ids[0], VwDxOverlayId, 2);
      memcpy(&ids[1], VwDxOverlayId + DX_OVERLAY_ENTRY_SIZE, 2);
      memcpy(buffer, ids, sizeof ids);
      return 1;
    }
    case VW_INFO_BUILD_DATE:
      memcpy(buffer, kBuildDate, sizeof kBuildDate);
      return 1;
    case VW_INFO_BUILD_TIME:
      memcpy(buffer, kBuildTime, sizeof kBuildTime);
      return 1;
    case VW_INFO_MAGIC:
      Put32(buffer, 0x12345678u);
      return 1;
    case VW_INFO_ZERO_13:
      Put32(buffer, 0);
      return 1;
    default:
      Put16(buffer, kInfo16[code]);
      return 1;
  }
}

DX_EXPORT void VwStreamClose(void) {}
DX_EXPORT void VwStreamReadRecord(void) {}
DX_EXPORT int32_t VwDoSpecial(void) { return 0; }
DX_EXPORT void VwGetSectionDataFunc(void) {}
DX_EXPORT void VwSetSectionDataFunc(void) {}

}  // extern "C"
