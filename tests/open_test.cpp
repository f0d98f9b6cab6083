// Opening a document: the variant from byte 0, the file-information words
// and name, the starting reading state, the stream at the body, and the one
// section.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dxfilter/dxhost.h"
#include "filter/input/stream.h"
#include "tests/support/test_host.h"

namespace dxtest {
namespace {

using Calls = std::vector<std::string>;

int16_t Get16(const uint8_t *b, size_t at) {
  int16_t v;
  std::memcpy(&v, b + at, 2);
  return v;
}

// A record and stream as a host makes them, with its reading state and
// dxVersion dirtied so that what the open writes shows.
struct Doc {
  MemFile file;
  DxProc *proc = nullptr;
  DxStream *s = nullptr;
  uint8_t info[64];

  explicit Doc(Bytes data, Faults faults = {}) : file(std::move(data), faults) {
    DxHostClearOption(DX_OPTION_BUFFER_KB);
    proc = VwAllocProc();
    VwLocalUp(file.host(), &s, proc);
    std::vector<uint8_t> dirty(DX_SAVE_BLOCK_SIZE, 0xAB);
    VwSetData(dirty.data(), proc);
    auto *rec = reinterpret_cast<uint8_t *>(proc);
    std::memset(rec + 458, 0x55, 2);  // attr2Pending
    std::memset(rec + 460, 0x77, 2);  // dxVersion
    std::memset(info, 0xEE, sizeof info);
  }
  ~Doc() {
    HostFile *back = nullptr;
    VwLocalDown(s, &back);
    VwFreeProc(proc);
  }
  // The two host values are not the filter's to read.
  int32_t Open() {
    return VwStreamOpen(s, reinterpret_cast<void *>(uintptr_t(1)),
                        reinterpret_cast<void *>(uintptr_t(3)), info, proc);
  }
  const uint8_t *Record() const { return reinterpret_cast<const uint8_t *>(proc); }
  int32_t Tell() {
    int32_t p = -7;
    VwStreamTell(s, &p);
    return p;
  }
};

// The save block after an open over one dirtied with 0xAB: the fields the
// open starts are set, the rest (tabPos, rulerRecordLeft, directiveMode,
// reserved bytes) are left.
std::vector<uint8_t> StartingBlock() {
  std::vector<uint8_t> b(DX_SAVE_BLOCK_SIZE, 0xAB);
  auto put16 = [&](size_t at, int16_t v) { std::memcpy(b.data() + at, &v, 2); };
  auto put32 = [&](size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); };
  put16(4, 0);        // recordLeft
  put32(8, 0);        // rulerPos
  put32(20, 0);       // leftIndent
  put32(24, 11376);   // rightMargin: 79 columns of 144 twips
  put32(32, 0);       // firstIndent
  for (size_t at : {438, 439, 440, 441, 443}) b[at] = 0;  // attributes, alignment
  put16(446, 0);      // joinFlags
  put16(448, 0);      // joinActive
  return b;
}

std::vector<uint8_t> InfoAfterOpen(const char *name) {
  std::vector<uint8_t> b(64, 0xEE);
  const uint32_t w0 = 120, w1 = 0x00010100;
  std::memcpy(b.data(), &w0, 4);
  std::memcpy(b.data() + 4, &w1, 4);
  if (name != nullptr) std::memcpy(b.data() + 24, name, std::strlen(name) + 1);
  return b;
}

// -------------------------------------------------------------- variants

struct VariantCase {
  const char *name;
  uint8_t mark;
  const char *wantName;
  int16_t wantVersion;
};

const VariantCase kVariants[] = {
    {"t", 0x74, "DEC DX 3.0 and below", 30},
    {"capitalT", 0x54, "DEC DX 3.1", 31},
    {"nul", 0x00, "DEC DX 3.1", 31},
    {"ff", 0xFF, "DEC DX 3.1", 31},
    {"u", 0x75, "DEC DX 3.1", 31},
    {"s", 0x73, "DEC DX 3.1", 31},
    {"tWithTopBit", 0xF4, "DEC DX 3.1", 31},
};

class Open : public testing::TestWithParam<VariantCase> {};

TEST_P(Open, NamesTheVariantAndStartsTheReadingState) {
  const VariantCase &c = GetParam();
  Doc d(Dx31("body", c.mark));
  ASSERT_NE(d.s, nullptr);
  EXPECT_EQ(d.Open(), 0);
  EXPECT_EQ(std::vector<uint8_t>(d.info, d.info + 64), InfoAfterOpen(c.wantName));
  EXPECT_EQ(Get16(d.Record(), 460), c.wantVersion);
  std::vector<uint8_t> block(DX_SAVE_BLOCK_SIZE);
  VwGetData(block.data(), d.proc);
  EXPECT_EQ(block, StartingBlock());
  EXPECT_EQ(Get16(d.Record(), 458), 0x5555) << "attr2Pending is not the open's";
  EXPECT_EQ(d.Tell(), 118);
  EXPECT_EQ(dx::DxTakeByte(d.s), 'b');
}

INSTANTIATE_TEST_SUITE_P(FirstByte, Open, testing::ValuesIn(kVariants),
                         [](const auto &info) { return std::string(info.param.name); });

// The variant decides how the body is read: the same bytes after a 0x74
// start with a record length ("ab", 25185 bytes, of which four are there).
TEST(OpenVariant, SelectsTheBodyPackaging) {
  EXPECT_TRACE(Read(Dx31("ab\r\ncd", 0x54)), Lines({"c:abcd", "SoBreak(2, 0)"}));
  EXPECT_TRACE(Read(Dx31("ab\r\ncd", 0x74)), Lines({"c:cd", "SoBreak(2, 0)"}));
  EXPECT_TRACE(Read(Dx30Records({{2, "ab"}, {0, "c"}})), Lines({"c:abc", "SoBreak(2, 0)"}));
}

// ------------------------------------------------------ no first byte

struct NoByteCase {
  const char *name;
  Faults faults;
};

Faults ReadFails() {
  Faults f;
  f.readFailAt = 0;
  f.readFailFrom = true;
  return f;
}

TEST(OpenNoFirstByte, GivesMinusOneWithTheWordsButNoName) {
  const NoByteCase cases[] = {{"empty", {}}, {"unreadable", ReadFails()}};
  for (const NoByteCase &c : cases) {
    SCOPED_TRACE(c.name);
    Doc d(c.name == std::string("empty") ? Bytes{} : Dx31("abc"), c.faults);
    EXPECT_EQ(d.Open(), -1);
    EXPECT_EQ(std::vector<uint8_t>(d.info, d.info + 64), InfoAfterOpen(nullptr));
    EXPECT_EQ(Get16(d.Record(), 460), 0x7777) << "dxVersion is not set";
    std::vector<uint8_t> block(DX_SAVE_BLOCK_SIZE);
    VwGetData(block.data(), d.proc);
    EXPECT_EQ(block, StartingBlock());
    EXPECT_EQ(d.Tell(), 0);
    for (const std::string &call : d.file.calls())
      EXPECT_EQ(call.find("seek"), std::string::npos) << call;
  }
}

// --------------------------------------------------- the stream at 118

// After the open the stream stands at 118: inside the first buffer when it
// holds more than 118 bytes, otherwise through a host seek.
struct AtBodyCase {
  const char *name;
  uint32_t bufSize;
  size_t fileSize;
  Faults faults;
  Calls want;  // the open's host calls
  int wantByte; // the next byte taken (-1 for none)
};

Faults SeekFails() {
  Faults f;
  f.seekFailAt = 0;
  return f;
}

const AtBodyCase kAtBody[] = {
    {"bigBuffer", 2048, 300, {}, {"info(24,0)=0", "tell64=0", "read(2048)=300"}, 118},
    {"buffer119", 119, 300, {}, {"info(24,0)=0", "tell64=0", "read(119)=119"}, 118},
    {"buffer118", 118, 300, {}, {"info(24,0)=0", "tell64=0", "read(118)=118", "seek(0,118)=0"}, 118},
    {"buffer100", 100, 300, {}, {"info(24,0)=0", "tell64=0", "read(100)=100", "seek(0,118)=0"}, 118},
    {"buffer1", 1, 300, {}, {"info(24,0)=0", "tell64=0", "read(1)=1", "seek(0,118)=0"}, 118},
    {"file118", 2048, 118, {}, {"info(24,0)=0", "tell64=0", "read(2048)=118", "seek(0,118)=0"}, -1},
    {"file1", 2048, 1, {}, {"info(24,0)=0", "tell64=0", "read(2048)=1", "seek(0,118)=0"}, -1},
    {"seekFails", 100, 300, SeekFails(),
     {"info(24,0)=0", "tell64=0", "read(100)=100", "seek(0,118)=fail"}, 118},
};

class OpenAtBody : public testing::TestWithParam<AtBodyCase> {};

TEST_P(OpenAtBody, TellsThe118ThePositionAfterTheOpen) {
  const AtBodyCase &c = GetParam();
  Bytes data(c.fileSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  data[0] = 'D';
  MemFile file(data, c.faults);
  DxProc *proc = VwAllocProc();
  DxStream *s = dx::DxStreamCreate(file.host(), c.bufSize);
  DxFileInfo info{};
  EXPECT_EQ(VwStreamOpen(s, nullptr, nullptr, &info, proc), 0);
  EXPECT_EQ(file.calls(), c.want);
  int32_t pos = -7;
  EXPECT_EQ(VwStreamTell(s, &pos), 0);
  EXPECT_EQ(pos, 118);
  EXPECT_EQ(dx::DxTakeByte(s), c.wantByte);
  dx::DxStreamDestroy(s);
  VwFreeProc(proc);
}

INSTANTIATE_TEST_SUITE_P(Buffers, OpenAtBody, testing::ValuesIn(kAtBody),
                         [](const auto &info) { return std::string(info.param.name); });

// A file of 1 to 118 bytes opens and its first read finds the end at once.
TEST(OpenShortFile, ReadsOnlyTheEnd) {
  for (size_t n : {size_t(1), size_t(2), size_t(117), size_t(118)}) {
    for (uint8_t mark : {uint8_t(0x74), uint8_t(0x41)}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, mark " + std::to_string(mark));
      Bytes data(n, 0x61);
      data[0] = mark;
      const RunResult r = dxtest::Run(data);
      EXPECT_EQ(r.openResult, 0);
      EXPECT_EQ(r.variant, mark == 0x74 ? "DEC DX 3.0 and below" : "DEC DX 3.1");
      EXPECT_TRACE(r.trace, Lines({"SoSection(0, 0, 0)", "SoBreak(2, 0)"}));
      EXPECT_EQ(r.readCalls, 1);
    }
  }
}

// ------------------------------------------------------------ the section

TEST(StreamSection, CallsTheSectionRoutineOnceWithTheHostWords) {
  MemFile file(Dx31("x"));
  DxProc *proc = VwAllocProc();
  DxStream *s = nullptr;
  VwLocalUp(file.host(), &s, proc);
  Recorder rec;
  rec.keepUsers = true;
  void *const user2 = reinterpret_cast<void *>(uintptr_t(0xFEEDBEEF));
  Register(proc, &rec, user2);
  DxFileInfo info{};
  ASSERT_EQ(VwStreamOpen(s, nullptr, nullptr, &info, proc), 0);
  EXPECT_TRUE(rec.trace.empty()) << "the open sends nothing";
  file.clearCalls();
  // The stream argument is not used.
  EXPECT_EQ(VwStreamSection(nullptr, proc), 0);
  EXPECT_TRACE(rec.trace, Lines({"SoSection(0, 0, 0)"}));
  ASSERT_EQ(rec.users.size(), 1u);
  EXPECT_EQ(rec.users[0].first, static_cast<void *>(&rec));
  EXPECT_EQ(rec.users[0].second, user2);
  EXPECT_TRUE(file.calls().empty());
  HostFile *back = nullptr;
  VwLocalDown(s, &back);
  VwFreeProc(proc);
}

TEST(StreamSection, BeforeSetUserCarriesZeros) {
  MemFile file(Dx31("x"));
  DxProc *proc = VwAllocProc();
  DxStream *s = nullptr;
  VwLocalUp(file.host(), &s, proc);
  static void *seen[2];
  seen[0] = seen[1] = reinterpret_cast<void *>(1);
  VwSetSoRtn(SO_SECTION_ID, reinterpret_cast<DxRoutine>(+[](int32_t, int32_t, int32_t, void *u1, void *u2) {
               seen[0] = u1;
               seen[1] = u2;
             }),
             proc);
  EXPECT_EQ(VwStreamSection(s, proc), 0);
  EXPECT_EQ(seen[0], nullptr);
  EXPECT_EQ(seen[1], nullptr);
  HostFile *back = nullptr;
  VwLocalDown(s, &back);
  VwFreeProc(proc);
}

}  // namespace
}  // namespace dxtest
