// The boundary a host sees first: the entry table for each table version,
// the information answers byte by byte, and the exported data objects.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dxfilter/dxfilter.h"

namespace {

// ------------------------------------------------------------ entry table

DxRoutine Fn(auto *f) { return reinterpret_cast<DxRoutine>(f); }

// A distinct non-null marker per slot, so an untouched slot is recognisable.
DxRoutine Pattern(int slot) { return reinterpret_cast<DxRoutine>(uintptr_t(0xA11C0000u + slot)); }

// One table version and the slot groups VwGetRtns must write for it. A false flag is a check too:
// that group has to keep the markers it held before the call.
struct RtnsCase {
  const char *name;
  uint16_t version;
  bool base;     // slots 0..17
  bool special;  // slot 18
  bool clear19;  // slots 19..22
  bool clear23;  // slots 23..33
};

// The versions sit on both sides of each step: 0 and 1, 18 and 19, 22 and 23, 29 and 30. 256
// catches a version cut to its low byte, which would be 0 and leave the base slots unwritten.
constexpr RtnsCase kRtnsCases[] = {
    {"v0", 0, false, false, false, false},
    {"v1", 1, true, false, false, false},
    {"v2", 2, true, false, false, false},
    {"v18", 18, true, false, false, false},
    {"v19", 19, true, true, false, false},
    {"v22", 22, true, true, false, false},
    {"v23", 23, true, true, true, false},
    {"v29", 29, true, true, true, false},
    {"v30", 30, true, true, true, true},
    {"v256", 256, true, true, true, true},
    {"v65535", 65535, true, true, true, true},
};

class GetRtns : public testing::TestWithParam<RtnsCase> {};

TEST_P(GetRtns, WritesTheSlotsOfItsVersionAndNoOthers) {
  const RtnsCase &c = GetParam();
  const DxRoutine base[18] = {
      Fn(VwStreamOpen), Fn(VwStreamSection), Fn(VwStreamRead), Fn(VwStreamTell),
      Fn(VwStreamSeek), Fn(VwGetInfo),       Fn(VwGetData),    Fn(VwSetData),
      Fn(VwLocalUp),    Fn(VwLocalDown),     Fn(VwAllocProc),  Fn(VwFreeProc),
      Fn(VwSetUser),    Fn(VwSetSoRtn),      Fn(VwStreamClose), nullptr,
      nullptr,          Fn(VwStreamReadRecord),
  };

  // Four guard slots past the 36 the table has.
  DxRoutine table[40];
  DxRoutine want[40];
  // Both arrays start with the same markers, so `want` has to be changed only where a write is
  // expected, and the guard slots 36 to 39 stay as they are.
  for (int i = 0; i < 40; ++i) table[i] = want[i] = Pattern(i);
  // Slots 34 and 35 are expected to be null at every version, even 0, where the rest of the table
  // keeps its markers.
  want[34] = want[35] = nullptr;
  // Slots 15 and 16 are null in the base list, so from version 1 on they must be written as null.
  // The non-null markers tell that apart from a slot left alone.
  if (c.base)
    for (int i = 0; i < 18; ++i) want[i] = base[i];
  if (c.special) want[18] = Fn(VwDoSpecial);
  // Clearing is a write of its own: at version 22 these slots must still hold their markers, at 23
  // they must be null.
  if (c.clear19)
    for (int i = 19; i <= 22; ++i) want[i] = nullptr;
  if (c.clear23)
    for (int i = 23; i <= 33; ++i) want[i] = nullptr;

  VwGetRtns(table, c.version);
  // The markers are made-up addresses, so slots are only compared as integers here and never
  // called.
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(table[i]), reinterpret_cast<uintptr_t>(want[i]))
        << "slot " << i;
}

// The case name becomes part of the test name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Versions, GetRtns, testing::ValuesIn(kRtnsCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------ information codes

struct InfoCase {
  const char *name;
  uint16_t code;
  int32_t result;
  std::vector<uint8_t> written;  // the bytes at the start of the buffer; the rest stays
};

// Values of more than one byte stand low byte first: initSize is 28 01, or 0x0128 = 296, the size
// of DxInit, and variantIds holds 1021 (FD 03) and 1077 (35 04), the ids found in VwDxOverlayId.
// Codes 8 and 9 are left to the GetInfoBuild tests, as their answers change with the build. A
// result of 0 goes with an empty list: a refused code must write nothing.
const InfoCase kInfoCases[] = {
    {"code0", 0, 0, {}},
    {"saveBlockSize", 1, 1, {0xC4, 0x01}},
    {"routinesOffset", 2, 1, {0xD0, 0x01}},
    {"initSize", 3, 1, {0x28, 0x01}},
    {"code4", 4, 1, {0x90, 0x01}},
    {"code5", 5, 1, {0xB8, 0x01}},
    {"code6", 6, 1, {0x02, 0x00}},
    {"variantIds", 7, 1, {0xFD, 0x03, 0x35, 0x04}},
    {"code10", 10, 1, {0x00, 0x00}},
    {"code11", 11, 1, {0x00, 0x00}},
    {"code12", 12, 1, {0x78, 0x56, 0x34, 0x12}},
    {"code13", 13, 1, {0x00, 0x00, 0x00, 0x00}},
    {"code14", 14, 0, {}},
    {"code15", 15, 0, {}},
    {"code200", 200, 0, {}},
    {"code256", 256, 0, {}},
    {"code65535", 65535, 0, {}},
};

class GetInfo : public testing::TestWithParam<InfoCase> {};

TEST_P(GetInfo, WritesExactlyItsBytes) {
  const InfoCase &c = GetParam();
  std::vector<uint8_t> buffer(32, 0xEE);
  std::vector<uint8_t> want(32, 0xEE);
  // Only the front of the 0xEE fill is replaced, so comparing all 32 bytes also catches an answer
  // that is longer than listed.
  std::copy(c.written.begin(), c.written.end(), want.begin());
  EXPECT_EQ(VwGetInfo(buffer.data(), c.code), c.result);
  EXPECT_EQ(buffer, want);
}

INSTANTIATE_TEST_SUITE_P(Codes, GetInfo, testing::ValuesIn(kInfoCases),
                         [](const auto &info) { return std::string(info.param.name); });

bool IsDigit(uint8_t b) { return b >= '0' && b <= '9'; }

// The text has the layout of the standard __DATE__ macro. Its value depends on the build, so the
// test checks the form of each place instead of a fixed string.
TEST(GetInfoBuild, DateIsElevenCharactersAndNul) {
  std::vector<uint8_t> b(32, 0xEE);
  ASSERT_EQ(VwGetInfo(b.data(), 8), 1);
  // The length is given outright, so the message can be built even if the closing NUL is missing.
  const std::string text(reinterpret_cast<const char *>(b.data()), 11);
  SCOPED_TRACE("date \"" + text + "\"");
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  bool month = false;
  for (const char *m : kMonths) month = month || text.compare(0, 3, m) == 0;
  EXPECT_TRUE(month);
  EXPECT_EQ(b[3], ' ');
  // The day takes two places, a space before a single digit.
  EXPECT_TRUE((b[4] == ' ' && b[5] >= '1' && b[5] <= '9') ||
              (b[4] >= '1' && b[4] <= '3' && IsDigit(b[5])));
  EXPECT_EQ(b[6], ' ');
  for (int i = 7; i < 11; ++i) EXPECT_TRUE(IsDigit(b[i])) << "year byte " << i;
  EXPECT_EQ(b[11], 0);
  for (int i = 12; i < 32; ++i) EXPECT_EQ(b[i], 0xEE) << "byte " << i;
}

// The layout is hh:mm:ss, as in the standard __TIME__ macro, so colons stand at 2 and 5 and digits
// in the other six places.
TEST(GetInfoBuild, TimeIsEightCharactersAndNul) {
  std::vector<uint8_t> b(32, 0xEE);
  ASSERT_EQ(VwGetInfo(b.data(), 9), 1);
  SCOPED_TRACE("time \"" + std::string(reinterpret_cast<const char *>(b.data()), 8) + "\"");
  for (int i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(IsDigit(b[i])) << "byte " << i;
  EXPECT_EQ(b[2], ':');
  EXPECT_EQ(b[5], ':');
  EXPECT_LE((b[0] - '0') * 10 + (b[1] - '0'), 23);
  EXPECT_LE((b[3] - '0') * 10 + (b[4] - '0'), 59);
  // 60 is let through because C time values leave room for a leap second.
  EXPECT_LE((b[6] - '0') * 10 + (b[7] - '0'), 60);
  EXPECT_EQ(b[8], 0);
  // Eight characters and the NUL make nine bytes; from byte 9 on the fill must be untouched.
  for (int i = 9; i < 32; ++i) EXPECT_EQ(b[i], 0xEE) << "byte " << i;
}

// ----------------------------------------------------------- exported data

std::vector<uint8_t> Padded(const char *text, size_t width) {
  // `width` must be at least the length of the text, since the copy does not check it. The
  // terminator is not copied; the zero fill supplies it, so " BEGIN CONTROL" (14 characters) in 16
  // bytes ends in two zeros.
  std::vector<uint8_t> v(width, 0);
  std::memcpy(v.data(), text, std::strlen(text));
  return v;
}

// Nothing checks the range: `from + n` must stay within the object behind `data`.
std::vector<uint8_t> Slice(const unsigned char *data, size_t from, size_t n) {
  return std::vector<uint8_t>(data + from, data + from + n);
}

TEST(ExportedData, DxInitCarriesItsMarkerTexts) {
  // The four texts fill the tail without a gap: 236 + 16 = 252, then 268, then 284, and 284 + 12 =
  // 296.
  EXPECT_EQ(sizeof DxInit, 296u);
  EXPECT_EQ(Slice(DxInit, 236, 16), Padded(" BEGIN CONTROL", 16));
  EXPECT_EQ(Slice(DxInit, 252, 16), Padded(" END CONTROL", 16));
  EXPECT_EQ(Slice(DxInit, 268, 16), Padded(" PAGE MARKER", 16));
  EXPECT_EQ(Slice(DxInit, 284, 12), Padded(" NEW PAGE", 12));
}

TEST(ExportedData, OverlayIdHoldsTheTwoVariantsAndEightEmptyEntries) {
  std::vector<uint8_t> want(360, 0);
  const struct {
    uint16_t id;
    const char *name;
  } used[] = {{1021, "DEC DX 3.0 and below"}, {1077, "DEC DX 3.1"}};
  for (int e = 0; e < 2; ++e) {
    uint8_t *entry = want.data() + 36 * e;
    // An entry is 36 bytes: the id low byte first (1021 is 0x03FD, so FD 03), one byte of 120,
    // then the name from byte 3, with zeros up to the end.
    entry[0] = uint8_t(used[e].id & 0xFF);
    entry[1] = uint8_t(used[e].id >> 8);
    entry[2] = 120;
    std::memcpy(entry + 3, used[e].name, std::strlen(used[e].name));
  }
  // Comparing entry by entry lets a failure name the entry; ten times 36 covers all 360 bytes.
  for (int e = 0; e < 10; ++e)
    EXPECT_EQ(Slice(VwDxOverlayId, 36 * e, 36), Slice(want.data(), 36 * e, 36)) << "entry " << e;
}

TEST(ExportedData, VersionPointsAtNulBeforeTheMarker) {
  // The assertion ends the test on a null pointer, before the lines below read through it.
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version[0], '\0');
  EXPECT_STREQ(version + 1, "KVQ_VER=8.5.4.7.1808200001");
}

// ------------------------------------------------------- the empty exports

TEST(EmptyExports, ReturnWithoutTouchingTheirArguments) {
  using Any = int32_t (*)(void *, void *, void *, void *);
  // Each argument gets a buffer with its own fill, so a changed byte shows which pointer was
  // written through.
  uint8_t a[64], b[64], c[64], d[64];
  std::memset(a, 0x11, sizeof a);
  std::memset(b, 0x22, sizeof b);
  std::memset(c, 0x33, sizeof c);
  std::memset(d, 0x44, sizeof d);
  const struct {
    const char *name;
    DxRoutine fn;
  } empties[] = {{"VwStreamClose", Fn(VwStreamClose)},
                 {"VwStreamReadRecord", Fn(VwStreamReadRecord)},
                 {"VwGetSectionDataFunc", Fn(VwGetSectionDataFunc)},
                 {"VwSetSectionDataFunc", Fn(VwSetSectionDataFunc)},
                 {"SODummy", Fn(SODummy)},
                 {"VwDoSpecial", Fn(VwDoSpecial)}};
  for (const auto &e : empties) {
    reinterpret_cast<Any>(e.fn)(a, b, c, d);
    for (int i = 0; i < 64; ++i) {
      // ASSERT stops at the first changed byte, where EXPECT could report up to 256 for one
      // function.
      ASSERT_EQ(a[i], 0x11) << e.name;
      ASSERT_EQ(b[i], 0x22) << e.name;
      ASSERT_EQ(c[i], 0x33) << e.name;
      ASSERT_EQ(d[i], 0x44) << e.name;
    }
  }
  // Results were ignored in the loop above; only VwDoSpecial has its result checked, and it must
  // be 0 whatever the arguments are, null included.
  EXPECT_EQ(reinterpret_cast<Any>(Fn(VwDoSpecial))(a, b, c, d), 0);
  EXPECT_EQ(reinterpret_cast<Any>(Fn(VwDoSpecial))(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(VwDoSpecial(), 0);
}

}  // namespace
