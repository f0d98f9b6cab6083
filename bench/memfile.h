// MemFile: a HostFile over bytes in memory, so that a benchmark measures the
// filter and not the disk.  Reads are a memcpy, as from the page cache.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "dxfilter/dxfilter.h"

namespace dxbench {

struct MemFile {
  HostFile base;  // first, so the filter's HostFile* is a MemFile*
  const uint8_t *data;
  uint64_t size;
  uint64_t pos;
  uint64_t reads;      // host read calls
  uint64_t readBytes;  // bytes they delivered
};

inline MemFile *AsMem(HostFile *f) { return reinterpret_cast<MemFile *>(f); }

inline int32_t MemRead(HostFile *f, void *buffer, uint32_t count, uint32_t *got) {
  MemFile *m = AsMem(f);
  const uint64_t left = m->pos < m->size ? m->size - m->pos : 0;
  const uint32_t n = left < count ? uint32_t(left) : count;
  std::memcpy(buffer, m->data + m->pos, n);
  m->pos += n;
  m->reads++;
  m->readBytes += n;
  *got = n;
  return 0;
}

inline int32_t MemSeek64(HostFile *f, int32_t origin, int64_t position) {
  if (origin != 0 || position < 0) return -1;
  AsMem(f)->pos = uint64_t(position);
  return 0;
}

inline int32_t MemSeek(HostFile *f, int32_t origin, int32_t position) {
  return MemSeek64(f, origin, position);
}

inline int32_t MemTell64(HostFile *f, int64_t *position) {
  *position = int64_t(AsMem(f)->pos);
  return 0;
}

inline int32_t MemTell(HostFile *f, int32_t *position) {
  *position = int32_t(AsMem(f)->pos);
  return 0;
}

// 0 for code 24: the 64-bit routines may be used.
inline int32_t MemInfo(HostFile *, int32_t, int32_t) { return 0; }

inline MemFile MakeMemFile(std::string_view bytes) {
  MemFile m{};
  m.base.read = MemRead;
  m.base.seek = MemSeek;
  m.base.tell = MemTell;
  m.base.info = MemInfo;
  m.base.seek64 = MemSeek64;
  m.base.tell64 = MemTell64;
  m.data = reinterpret_cast<const uint8_t *>(bytes.data());
  m.size = bytes.size();
  m.pos = 0;
  return m;
}

}  // namespace dxbench
