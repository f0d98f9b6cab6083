// The DX character reader over a stream of body bytes: DX 3.0 records and
// DX 3.1 line ends removed, characters given back, and the exact return to
// a remembered reader, at every buffer size from one byte up.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "filter/input/reader.h"
#include "tests/support/test_host.h"

namespace dxtest {
namespace {

Bytes Hex(const std::string &text) {
  Bytes out;
  std::istringstream in(text);
  for (std::string h; in >> h;) out.push_back(uint8_t(std::stoul(h, nullptr, 16)));
  return out;
}

std::string Show(const std::vector<int> &v) {
  std::string out;
  char buf[8];
  for (int c : v) {
    std::snprintf(buf, sizeof buf, c < 0 ? "-1 " : "%02X ", c);
    out += buf;
  }
  return out;
}

// A reader over body bytes that start at file position 0, with a buffer of
// any size.
struct Reader {
  MemFile file;
  DxProc *proc;
  DxStream *s;

  Reader(Bytes body, int16_t dxVersion, uint32_t bufSize, Faults faults = {})
      : file(std::move(body), faults) {
    proc = VwAllocProc();
    proc->dxVersion = dxVersion;
    s = dx::DxStreamCreate(file.host(), bufSize);
  }
  ~Reader() {
    dx::DxStreamDestroy(s);
    VwFreeProc(proc);
  }
  int Get() { return dx::DxGetChar(s, proc); }
  void Unget() { dx::DxUngetChar(s, proc); }
  std::vector<int> GetN(size_t n) {
    std::vector<int> v;
    for (size_t i = 0; i < n; ++i) v.push_back(Get());
    return v;
  }
};

constexpr uint32_t kBufferSizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 11, 2048};

struct CharCase {
  const char *name;
  int16_t dxVersion;
  const char *hex;
  std::vector<int> want;       // then -1 for ever
  std::vector<int> wantLeft = {};  // recordLeft after each character, when given
};

const CharCase kCharCases[] = {
    // DX 3.1: exactly one CR and its companion byte go per call.
    {"crlfInsideText", 31, "61 0D 0A 62", {0x61, 0x62}},
    {"twoLineEnds", 31, "0D 0A 0D 0A 78", {0x0D, 0x0A, 0x78}},
    {"companionIsAnyByte", 31, "0D 41 42", {0x42}},
    {"companionIsACr", 31, "0D 0D 41 42", {0x41, 0x42}},
    {"crAfterAPairKeepsItsCompanion", 31, "0D 0A 0D 41 42", {0x0D, 0x41, 0x42}},
    {"lfAloneIsText", 31, "0A 61 0A", {0x0A, 0x61, 0x0A}},
    {"endsInLoneCr", 31, "61 0D", {0x61}},
    {"endsInCrAndOneByte", 31, "61 0D 0A", {0x61}},
    {"onlyALineEnd", 31, "0D 0A", {}},
    {"empty31", 31, "", {}},
    {"highBytes31", 31, "FF 80 0D 0A FE", {0xFF, 0x80, 0xFE}},
    // DX 3.0: a two-byte length, low byte first, then that many data bytes.
    {"twoRecords", 30, "03 00 61 62 63 02 00 64 65", {0x61, 0x62, 0x63, 0x64, 0x65}, {2, 1, 0, 1, 0}},
    {"crlfIsData", 30, "01 00 0D 03 00 0A 0D 0A", {0x0D, 0x0A, 0x0D, 0x0A}, {0, 2, 1, 0}},
    {"dataLooksLikeLengths", 30, "03 00 00 00 01 01 00 FF", {0x00, 0x00, 0x01, 0xFF}, {2, 1, 0, 0}},
    {"longLowByteLength", 30, "0A 00 30 31 32 33 34 35 36 37 38 39 01 00 7A",
     {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x7A}},
    // A length of 0 still carries one data byte, as a length with the top bit
    // set does (all but 0x8000).
    {"zeroLength", 30, "00 00 61 01 00 62", {0x61, 0x62}},
    {"zeroLengths", 30, "00 00 61 00 00 62 00 00 63", {0x61, 0x62, 0x63}},
    {"topBitLength", 30, "01 80 61 01 00 62", {0x61, 0x62}},
    {"lengthFFFF", 30, "FF FF 61 02 00 62 63", {0x61, 0x62, 0x63}},
    {"zeroThenLonger", 30, "00 00 61 02 00 62 63 00 00 64", {0x61, 0x62, 0x63, 0x64}},
    // The data ends inside a length or a record.
    {"endsInsideALength", 30, "02 00 61 62 05", {0x61, 0x62}},
    {"endsAfterALength", 30, "02 00 61 62 03 00", {0x61, 0x62}},
    {"endsInsideARecord", 30, "05 00 61 62", {0x61, 0x62}},
    {"onlyALength", 30, "00 00", {}},
    {"empty30", 30, "", {}},
};

std::string CaseName(const CharCase &c, uint32_t size) {
  return std::string(c.name) + " with a buffer of " + std::to_string(size);
}

TEST(GetChar, ReturnsTheBodyCharactersAtEveryBufferSize) {
  for (const CharCase &c : kCharCases) {
    for (uint32_t size : kBufferSizes) {
      SCOPED_TRACE(CaseName(c, size));
      Reader r(Hex(c.hex), c.dxVersion, size);
      std::vector<int> got, left;
      for (size_t i = 0; i < c.want.size(); ++i) {
        got.push_back(r.Get());
        left.push_back(r.proc->recordLeft);
      }
      EXPECT_EQ(got, c.want) << "got " << Show(got);
      if (!c.wantLeft.empty()) {
        EXPECT_EQ(left, c.wantLeft);
      }
      for (int i = 0; i < 3; ++i) EXPECT_EQ(r.Get(), -1) << "after the end, call " << i;
    }
  }
}

// Giving back any character, the first of a refilled buffer or of a record
// included, a DX 3.1 CR that followed a removed line end, and -1 at the end,
// returns it again and the reading goes on as if nothing had happened.
TEST(UngetChar, GivesBackExactlyAfterEveryCharacter) {
  for (const CharCase &c : kCharCases) {
    for (uint32_t size : kBufferSizes) {
      std::vector<int> all = c.want;
      all.push_back(-1);
      for (size_t k = 0; k < all.size(); ++k) {
        SCOPED_TRACE(CaseName(c, size) + ", give-back of character " + std::to_string(k));
        Reader r(Hex(c.hex), c.dxVersion, size);
        r.GetN(k);
        const int ch = r.Get();
        ASSERT_EQ(ch, all[k]);
        const int16_t left = r.proc->recordLeft;
        const int32_t pos = dx::DxStreamPos(r.s);
        r.Unget();
        if (ch == -1) {
          EXPECT_EQ(dx::DxStreamPos(r.s), pos) << "a give-back of -1 stays at the end";
        }
        EXPECT_EQ(r.Get(), ch);
        // DX 3.1 reading leaves recordLeft alone, so only DX 3.0 restores it.
        if (c.dxVersion == 30 && ch != -1) {
          EXPECT_EQ(r.proc->recordLeft, left);
        }
        std::vector<int> rest(all.begin() + long(k) + 1, all.end());
        rest.push_back(-1);
        const std::vector<int> got = r.GetN(rest.size());
        EXPECT_EQ(got, rest) << "got " << Show(got);
      }
    }
  }
}

// Remembering the reader and returning to it puts it back exactly: after
// one more character, and after reading on to the end and past refills.
TEST(RememberReturn, ReturnsExactlyFromAnyPoint) {
  for (const CharCase &c : kCharCases) {
    for (uint32_t size : kBufferSizes) {
      std::vector<int> all = c.want;
      all.push_back(-1);
      for (size_t k = 0; k < all.size(); ++k) {
        for (bool far : {false, true}) {
          SCOPED_TRACE(CaseName(c, size) + ", remembered before character " + std::to_string(k) +
                       (far ? ", returned after the end" : ", returned after one character"));
          Reader r(Hex(c.hex), c.dxVersion, size);
          r.GetN(k);
          const dx::DxMark mark = dx::DxRemember(r.s, r.proc);
          r.GetN(far ? all.size() - k + 2 : 1);
          dx::DxReturnTo(r.s, r.proc, mark);
          const std::vector<int> want(all.begin() + long(k), all.end());
          const std::vector<int> got = r.GetN(want.size());
          EXPECT_EQ(got, want) << "got " << Show(got);
        }
      }
    }
  }
}

// Two characters that are adjacent bytes of one record or one line.
struct BackUpCase {
  const char *name;
  int16_t dxVersion;
  const char *hex;
  size_t before;       // characters read before the two
  std::vector<int> want;  // the characters from `before` on
};

const BackUpCase kBackUpCases[] = {
    {"recordStart", 30, "05 00 61 62 63 64 65 01 00 66", 0, {0x61, 0x62, 0x63, 0x64, 0x65, 0x66}},
    {"recordMiddle", 30, "05 00 61 62 63 64 65 01 00 66", 2, {0x63, 0x64, 0x65, 0x66}},
    {"recordEnd", 30, "05 00 61 62 63 64 65 01 00 66", 3, {0x64, 0x65, 0x66}},
    {"line", 31, "61 62 63 0D 0A 64", 0, {0x61, 0x62, 0x63, 0x64}},
    {"lineMiddle", 31, "61 62 63 0D 0A 64", 1, {0x62, 0x63, 0x64}},
};

TEST(BackUp, StepsBackOverTwoAdjacentCharacters) {
  for (const BackUpCase &c : kBackUpCases) {
    for (uint32_t size : kBufferSizes) {
      SCOPED_TRACE(std::string(c.name) + " with a buffer of " + std::to_string(size));
      Reader r(Hex(c.hex), c.dxVersion, size);
      r.GetN(c.before);
      const int16_t left = r.proc->recordLeft;
      const int32_t pos = dx::DxStreamPos(r.s);
      const std::vector<int> two = r.GetN(2);
      EXPECT_EQ(two, std::vector<int>(c.want.begin(), c.want.begin() + 2));
      const size_t callsBefore = r.file.calls().size();
      const bool inside = pos >= r.s->bufStart;
      dx::DxBackUp(r.s, r.proc);
      // At the start of a DX 3.0 record the reader stood before the length;
      // the step back lands after it, which reads the same.
      if (c.dxVersion == 31 || c.before > 0) {
        EXPECT_EQ(dx::DxStreamPos(r.s), pos);
        if (c.dxVersion == 30) {
          EXPECT_EQ(r.proc->recordLeft, left);
        }
      }
      // Inside the buffer the step back costs no host call.
      if (inside) {
        EXPECT_EQ(r.file.calls().size(), callsBefore);
      }
      std::vector<int> want = c.want;
      want.push_back(-1);
      const std::vector<int> got = r.GetN(want.size());
      EXPECT_EQ(got, want) << "got " << Show(got);
    }
  }
}

// Only 31 selects line-end removal; every other version frames records.
TEST(GetChar, EveryVersionButThirtyOneFramesRecords) {
  for (int16_t v : {int16_t(0), int16_t(29), int16_t(30), int16_t(32), int16_t(-31)}) {
    SCOPED_TRACE("dxVersion " + std::to_string(v));
    Reader r(Hex("02 00 0D 0A 01 00 61"), v, 2048);
    EXPECT_EQ(r.GetN(4), (std::vector<int>{0x0D, 0x0A, 0x61, -1}));
  }
}

// ---------------------------------------------------------- long records

Bytes LongRecord(uint16_t length, size_t dataBytes) {
  Bytes b{uint8_t(length & 0xFF), uint8_t(length >> 8)};
  for (size_t i = 0; i < dataBytes; ++i) b.push_back(uint8_t((i * 7 + 3) % 253));
  for (uint8_t x : {0x01, 0x00, 0x7A}) b.push_back(x);
  return b;
}

// The largest positive length and the length with only the top bit set
// carry all their bytes as data; the first data byte of the latter can be
// given back exactly.
TEST(LongRecord, AllBytesAreData) {
  const struct {
    uint16_t length;
    size_t dataBytes;
  } cases[] = {{0x7FFF, 32767}, {0x8000, 32768}};
  for (const auto &c : cases) {
    for (uint32_t size : {3u, 2048u}) {
      for (bool giveBack : {false, true}) {
        SCOPED_TRACE("length " + std::to_string(c.length) + ", buffer " + std::to_string(size) +
                     (giveBack ? ", first byte given back" : ""));
        const Bytes file = LongRecord(c.length, c.dataBytes);
        Reader r(file, 30, size);
        ASSERT_EQ(r.Get(), file[2]);
        EXPECT_EQ(r.proc->recordLeft, int16_t(c.dataBytes - 1));
        if (giveBack) {
          r.Unget();
          ASSERT_EQ(r.Get(), file[2]);
          EXPECT_EQ(r.proc->recordLeft, int16_t(c.dataBytes - 1));
        }
        for (size_t i = 1; i < c.dataBytes; ++i) ASSERT_EQ(r.Get(), file[2 + i]) << "data byte " << i;
        EXPECT_EQ(r.proc->recordLeft, 0);
        EXPECT_EQ(r.Get(), 0x7A);
        EXPECT_EQ(r.Get(), -1);
      }
    }
  }
}

// ------------------------------------------------------- failing host

// A read that fails gives -1 like the end of the data; giving that back
// steps back to no old byte, and the next call reads on from there.
TEST(GetChar, FailedReadThenReadsOn) {
  Faults f;
  f.readFailAt = 1;
  Reader r(Hex("61 62 63 0D 0A 64"), 31, 3, f);
  EXPECT_EQ(r.GetN(4), (std::vector<int>{0x61, 0x62, 0x63, -1}));
  r.Unget();
  EXPECT_EQ(r.GetN(3), (std::vector<int>{0x64, -1, -1}));
}

}  // namespace
}  // namespace dxtest
