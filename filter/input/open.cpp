// Identifying the variant, opening the document and announcing its section.

#include <string.h>

#include "filter/input/reader.h"
#include "filter/interface/so.h"

extern "C" {

// Ten entries of 36 bytes: identifier (little-endian), the byte 120, the name.
// Only the first two are used.
extern DX_EXPORT const unsigned char VwDxOverlayId[DX_OVERLAY_ID_SIZE] = {
    0xFD, 0x03, 0x78, 'D', 'E', 'C', ' ', 'D', 'X', ' ', '3', '.', '0', ' ', 'a', 'n', 'd', ' ',
    'b', 'e', 'l', 'o', 'w', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x35, 0x04, 0x78, 'D', 'E', 'C', ' ', 'D', 'X', ' ', '3', '.', '1', 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

DX_EXPORT int32_t VwStreamOpen(DxStream *stream, void *, void *, void *fileInfo, DxProc *p) {
  auto *info = static_cast<uint8_t *>(fileInfo);
  const uint32_t word0 = DX_FILEINFO_WORD0_VALUE, word1 = DX_FILEINFO_WORD1_VALUE;
  memcpy(info + DX_FILEINFO_WORD0, &word0, sizeof word0);
  memcpy(info + DX_FILEINFO_WORD1, &word1, sizeof word1);

  p->attr2On = p->attr4On = p->attr11On = p->attr10On = 0;
  p->alignment = 0;
  p->rulerPos = 0;
  p->leftIndent = 0;
  p->firstIndent = 0;
  p->rightMargin = kDxPageWidth;
  p->joinFlags = 0;
  p->joinActive = 0;
  p->recordLeft = 0;

  const int first = dx::DxTakeByte(stream);
  if (first < 0) return -1;
  // A failed host seek shows at the first read; the stream stands at the
  // body either way.
  dx::DxStreamSeek(stream, DX_BODY_START, 0);

  const int entry = first == 0x74 ? 0 : 1;
  p->dxVersion = entry == 0 ? kDxVersion30 : kDxVersion31;
  const auto *name = reinterpret_cast<const char *>(VwDxOverlayId + entry * DX_OVERLAY_ENTRY_SIZE +
                                                    DX_OVERLAY_NAME_OFFSET);
  strcpy(reinterpret_cast<char *>(info + DX_FILEINFO_NAME), name);
  return 0;
}

DX_EXPORT int32_t VwStreamSection(DxStream *, DxProc *p) {
  dx::SoSection(p);
  return 0;
}

}  // extern "C"
