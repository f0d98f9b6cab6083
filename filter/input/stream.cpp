// The buffered input stream: creation from host option 112, refills through
// the host's file routines, seeks that reuse the buffer when they can.

#include "filter/input/stream.h"

#include <stdlib.h>
#include <string.h>

#include "dxfilter/dxhost.h"

namespace dx {
namespace {

// An answer of 0 KB, or one whose size in bytes does not fit in 32 bits,
// would give an empty or truncated buffer; such answers get the default.
uint32_t DxBufferSize() {
  uint8_t answer[16] = {};
  uint32_t size = sizeof answer;
  if (UTGetGlobalOption(DX_OPTION_BUFFER_KB, answer, &size) != 0) return DX_DEFAULT_BUFFER_SIZE;
  uint32_t kb;
  memcpy(&kb, answer, sizeof kb);
  if (kb == 0 || kb >= (uint32_t(1) << 22)) return DX_DEFAULT_BUFFER_SIZE;
  return kb * 1024;
}

int DxFillFailed(DxStream *s) {
  // The buffer stays empty and bufStart stays where delivery stopped, so the
  // position does not move and a later read asks the host again there.
  s->bufCount = 0;
  s->bufLeft = 0;
  s->next = s->buffer + 1;
  return -1;
}

}  // namespace

DxStream *DxStreamCreate(HostFile *file, uint32_t size) {
  auto *s = static_cast<DxStream *>(malloc(sizeof(DxStream)));
  if (s == nullptr) return nullptr;
  s->buffer = static_cast<uint8_t *>(malloc(size));
  if (s->buffer == nullptr) {
    free(s);
    return nullptr;
  }
  s->bufStart = 0;
  s->bufCount = 0;
  s->bufLeft = 0;
  s->next = s->buffer;
  s->file = file;
  s->bufSize = size;
  return s;
}

void DxStreamDestroy(DxStream *s) {
  free(s->buffer);
  free(s);
}

int DxStreamFill(DxStream *s) {
  HostFile *f = s->file;
  const bool wide = f->info(f, HOST_FILE_INFO_CODE_64BIT, 0) == 0 && f->seek64 != nullptr &&
                    f->tell64 != nullptr;
  s->bufStart += s->bufCount;
  s->bufCount = 0;
  if (s->bufStart < 0 || s->bufStart >= kDxMaxPosition) return DxFillFailed(s);

  if (wide) {
    int64_t at = 0;
    f->tell64(f, &at);
    if (at != s->bufStart && f->seek64(f, 0, s->bufStart) != 0) return DxFillFailed(s);
  } else {
    int32_t at = 0;
    f->tell(f, &at);
    if (at != s->bufStart && f->seek(f, 0, int32_t(s->bufStart)) != 0) return DxFillFailed(s);
  }

  if (f->read(f, s->buffer, s->bufSize, &s->bufCount) != 0 || s->bufCount == 0)
    return DxFillFailed(s);
  // A host that claims more than it was asked for is not believed, and
  // nothing past the last position a 32-bit offset can name is delivered.
  if (s->bufCount > s->bufSize) s->bufCount = s->bufSize;
  if (s->bufStart + s->bufCount > kDxMaxPosition) s->bufCount = uint32_t(kDxMaxPosition - s->bufStart);

  s->bufLeft = int32_t(s->bufCount) - 1;
  s->next = s->buffer + 1;
  return s->buffer[0];
}

int32_t DxStreamSeek(DxStream *s, int32_t position, uint16_t origin) {
  const uint32_t target =
      origin == 1 ? uint32_t(DxStreamPos(s)) + uint32_t(position) : uint32_t(position);
  if (int64_t(target) >= s->bufStart && int64_t(target) < s->bufStart + s->bufCount) {
    s->bufLeft = int32_t(s->bufStart + s->bufCount - int64_t(target));
    s->next = s->buffer + (int64_t(target) - s->bufStart);
    return 0;
  }
  s->bufCount = 0;
  s->bufLeft = 0;
  HostFile *f = s->file;
  const int32_t r = f->seek(f, 0, int32_t(target));
  s->bufStart = int32_t(target);
  return r == 0 ? 0 : -1;
}

}  // namespace dx

extern "C" {

DX_EXPORT void VwLocalUp(HostFile *file, DxStream **stream, DxProc *proc) {
  *stream = dx::DxStreamCreate(file, dx::DxBufferSize());
  // The slots are reset whether or not the stream could be made.
  dx::DxResetSlots(proc);
}

DX_EXPORT void VwLocalDown(DxStream *stream, HostFile **file) {
  if (stream == nullptr) {
    if (file != nullptr) *file = nullptr;
    return;
  }
  HostFile *f = stream->file;
  dx::DxStreamDestroy(stream);
  if (file != nullptr) *file = f;
}

DX_EXPORT int32_t VwStreamTell(DxStream *stream, int32_t *position) {
  *position = dx::DxStreamPos(stream);
  return 0;
}

DX_EXPORT int32_t VwStreamSeek(DxStream *stream, const int32_t *position) {
  return dx::DxStreamSeek(stream, *position, 0);
}

}  // extern "C"
