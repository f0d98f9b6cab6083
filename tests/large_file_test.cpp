// Files at and beyond 2 GiB: positions are 32-bit at the host interface, so
// the filter reads up to the last position a signed 32-bit offset can name
// and treats the rest as the end of the data.

#include <gtest/gtest.h>

#include <cstring>

#include "filter/input/reader.h"
#include "tests/support/test_host.h"

namespace dxtest {
namespace {

// A host file of any size whose bytes are made up on the fly: a header that
// says DX 3.1, then the letters a to z over and over.
struct HugeFile {
  HostFile hf{};
  int64_t size;
  int64_t pos = 0;
  bool wide;

  HugeFile(int64_t size_, bool wide_) : size(size_), wide(wide_) {
    hf.read = Read;
    hf.seek = Seek;
    hf.tell = Tell;
    hf.info = Info;
    hf.seek64 = Seek64;
    hf.tell64 = Tell64;
  }
  static HugeFile *Self(HostFile *f) { return reinterpret_cast<HugeFile *>(f); }
  static uint8_t At(int64_t i) { return i < 118 ? (i == 0 ? 'D' : 0) : uint8_t('a' + i % 26); }
  static int32_t Read(HostFile *f, void *buffer, uint32_t count, uint32_t *got) {
    HugeFile *h = Self(f);
    uint32_t n = h->pos >= h->size ? 0 : uint32_t(std::min<int64_t>(count, h->size - h->pos));
    auto *out = static_cast<uint8_t *>(buffer);
    for (uint32_t i = 0; i < n; ++i) out[i] = At(h->pos + i);
    h->pos += n;
    *got = n;
    return 0;
  }
  static int32_t Seek(HostFile *f, int32_t, int32_t position) {
    if (position < 0) return -1;
    Self(f)->pos = position;
    return 0;
  }
  static int32_t Seek64(HostFile *f, int32_t, int64_t position) {
    Self(f)->pos = position;
    return 0;
  }
  static int32_t Tell(HostFile *f, int32_t *position) {
    *position = int32_t(Self(f)->pos);
    return 0;
  }
  static int32_t Tell64(HostFile *f, int64_t *position) {
    *position = Self(f)->pos;
    return 0;
  }
  static int32_t Info(HostFile *f, int32_t, int32_t) { return Self(f)->wide ? 0 : 1; }
};

constexpr int64_t kLimit = 0x7FFFFFFF;

struct Stream {
  DxStream *s;
  DxProc *p;
  Stream(HostFile *f, uint32_t size) : s(dx::DxStreamCreate(f, size)), p(VwAllocProc()) {
    p->dxVersion = 31;
  }
  ~Stream() {
    dx::DxStreamDestroy(s);
    VwFreeProc(p);
  }
};

TEST(LargeFile, ReadingStopsAtTheLastPositionA32BitOffsetNames) {
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "64-bit host routines" : "32-bit host routines");
    HugeFile file(int64_t(5) << 30, wide);
    Stream st(&file.hf, 4096);
    ASSERT_EQ(dx::DxStreamSeek(st.s, int32_t(kLimit - 1000), 0), 0);
    int64_t delivered = 0;
    int c;
    while ((c = dx::DxGetChar(st.s, st.p)) != dx::kDxEnd) {
      ASSERT_EQ(c, HugeFile::At(kLimit - 1000 + delivered));
      ++delivered;
    }
    EXPECT_EQ(delivered, 1000);
    EXPECT_EQ(dx::DxStreamPos(st.s), int32_t(kLimit));
    EXPECT_EQ(dx::DxGetChar(st.s, st.p), dx::kDxEnd);
  }
}

TEST(LargeFile, NegativePositionsReadNothing) {
  HugeFile file(int64_t(5) << 30, true);
  Stream st(&file.hf, 4096);
  const int32_t at = int32_t(0x80000010u);  // past 2 GiB, negative as 32 bits
  EXPECT_EQ(VwStreamSeek(st.s, &at), -1);
  EXPECT_EQ(dx::DxGetChar(st.s, st.p), dx::kDxEnd);
  EXPECT_EQ(dx::DxGetChar(st.s, st.p), dx::kDxEnd);
}

TEST(LargeFile, ADocumentThatReachesTheLimitEnds) {
  // A body with no markup at all that runs past 2 GiB: a stop at the
  // position just before the limit is resumed and reaches the end.
  HugeFile file(int64_t(3) << 30, true);
  DxProc *p = VwAllocProc();
  DxStream *s = nullptr;
  VwLocalUp(&file.hf, &s, p);
  Recorder rec;
  Register(p, &rec);
  DxFileInfo info{};
  ASSERT_EQ(VwStreamOpen(s, nullptr, nullptr, &info, p), 0);
  const int32_t near = int32_t(kLimit - 5);
  VwStreamSeek(s, &near);
  VwStreamRead(s, p);
  std::string tail;
  for (int64_t i = near; i < kLimit; ++i) tail += char(HugeFile::At(i));
  EXPECT_EQ(tail.size(), 5u);
  EXPECT_TRACE(rec.trace, Lines({"c:" + tail, "SoBreak(2, 0)"}));
  HostFile *back = nullptr;
  VwLocalDown(s, &back);
  EXPECT_EQ(back, &file.hf);
  VwFreeProc(p);
}

}  // namespace
}  // namespace dxtest
