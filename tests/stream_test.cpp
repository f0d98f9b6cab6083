// The buffered input stream: its size from option 112, the exact host calls
// of a refill, seeks that reuse the buffer, and failures that leave the
// position where delivery stopped.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dxfilter/dxhost.h"
#include "filter/input/stream.h"
#include "tests/support/test_host.h"

namespace dxtest {
namespace {

using Calls = std::vector<std::string>;

// Bytes that differ from their neighbours and do not repeat at any buffer
// size used here.
Bytes Numbered(size_t n) {
  // Neighbours differ by 31 modulo 251, and the pattern repeats only after 251 bytes. As 251 is
  // prime, no buffer size here is a multiple of it: byte 0 is 7 while byte 2048 is (2048 * 31 + 7)
  // % 251 = 243, so data delivered one buffer too early or late is noticed.
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 31 + 7) % 251);
  return b;
}

// A stream made by VwLocalUp, with option 112 answered or not.
struct Stream {
  // Declared first because the constructor body passes file.host() to VwLocalUp. The stream works
  // on this object's host file, so the file has to live until VwLocalDown has run in the
  // destructor.
  MemFile file;
  DxProc *proc = nullptr;
  DxStream *s = nullptr;

  explicit Stream(Bytes data, Faults faults = {}, std::optional<uint32_t> kb = std::nullopt)
      : file(std::move(data), faults) {
    // The option call takes no stream or proc, so its value outlasts this object. It is settled
    // before VwLocalUp makes the stream and cleared again in the destructor, which keeps one
    // case's answer out of the next test.
    if (kb)
      DxHostSetOptionU32(DX_OPTION_BUFFER_KB, *kb);
    else
      DxHostClearOption(DX_OPTION_BUFFER_KB);
    proc = VwAllocProc();
    VwLocalUp(file.host(), &s, proc);
  }
  ~Stream() {
    HostFile *back = nullptr;
    VwLocalDown(s, &back);
    VwFreeProc(proc);
    DxHostClearOption(DX_OPTION_BUFFER_KB);
  }
  int Take() { return dx::DxTakeByte(s); }
  int32_t Pos() {
    // Starts at a value no stream position can have, so a tell that returns 0 without storing
    // anything shows up as -7.
    int32_t p = -7;
    EXPECT_EQ(VwStreamTell(s, &p), 0);
    return p;
  }
  // Takes n bytes and checks each against the file.
  void Consume(size_t n) {
    // The expected byte is looked up at the position told before each take, so this works after a
    // seek as well as from the start. The range must lie inside the file, since the index is not
    // checked. A failed ASSERT leaves only this helper; the calling test carries on.
    for (size_t i = 0; i < n; ++i) {
      const int32_t at = Pos();
      ASSERT_EQ(Take(), file.data()[size_t(at)]) << "byte " << at;
    }
  }
};

// ------------------------------------------------------------ buffer size

struct SizeCase {
  const char *name;
  // nullopt leaves the option cleared, which is a different case from an answer of 0.
  std::optional<uint32_t> kb;
  uint32_t want;
};

// An answer counts units of 1024 bytes, so 8 gives 8192. The large ones do not fit 32 bits after
// scaling: 4194304 * 1024 is 2^32, which would wrap to 0, and 4194305 * 1024 would wrap to 1024.
// Both must give 2048 instead.
const SizeCase kSizeCases[] = {
    {"unanswered", std::nullopt, 2048},
    {"answer8", 8u, 8192},
    {"answer1", 1u, 1024},
    {"answer2", 2u, 2048},
    // An empty or truncated buffer would be no use; such answers get the default.
    {"answer0", 0u, 2048},
    {"answer4194304", 4194304u, 2048},
    {"answer4194305", 4194305u, 2048},
    {"answerMax", 0xFFFFFFFFu, 2048},
};

class BufferSize : public testing::TestWithParam<SizeCase> {};

TEST_P(BufferSize, IsWhatTheFirstReadAsksFor) {
  const SizeCase &c = GetParam();
  // 10000 bytes are more than the largest buffer in the table, so the first read is always filled
  // completely and its result equals the size asked for.
  Stream st(Numbered(10000), {}, c.kb);
  ASSERT_NE(st.s, nullptr);
  EXPECT_EQ(st.Take(), st.file.data()[0]);
  const std::string n = std::to_string(c.want);
  // The list also shows that making the stream touches the host file not at all: the first
  // recorded call belongs to the first take.
  EXPECT_EQ(st.file.calls(),
            (Calls{"info(24,0)=0", "tell64=0", "read(" + n + ")=" + std::to_string(std::min(c.want, 10000u))}));
}

INSTANTIATE_TEST_SUITE_P(Option112, BufferSize, testing::ValuesIn(kSizeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --------------------------------------------------------------- refills

TEST(Refill, FiveThousandBytesInBuffersOf2048) {
  // 5000 bytes split into 2048 + 2048 + 904, so the run covers two full buffers and a short last
  // one.
  Stream st(Numbered(5000));
  ASSERT_NE(st.s, nullptr);
  EXPECT_EQ(st.Pos(), 0);
  std::vector<std::pair<int64_t, uint32_t>> refills;
  size_t seen = 0;
  for (size_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(st.Take(), st.file.data()[i]) << "byte " << i;
    // A longer call log means this take caused a refill. The buffer fields are noted at once,
    // before later takes can change them.
    if (st.file.calls().size() != seen) {
      seen = st.file.calls().size();
      refills.emplace_back(st.s->bufStart, st.s->bufCount);
    }
    ASSERT_EQ(st.Pos(), int32_t(i + 1));
  }
  EXPECT_EQ(refills, (std::vector<std::pair<int64_t, uint32_t>>{{0, 2048}, {2048, 2048}, {4096, 904}}));
  // Reaching the end is not remembered: the second take at the end asks the host again, which is
  // why the call list closes with two identical groups whose read gives 0.
  EXPECT_EQ(st.Take(), -1);
  EXPECT_EQ(st.Take(), -1);
  EXPECT_EQ(st.Pos(), 5000);
  EXPECT_EQ(st.s->bufCount, 0u);
  EXPECT_EQ(st.file.calls(), (Calls{"info(24,0)=0", "tell64=0",    "read(2048)=2048",
                                    "info(24,0)=0", "tell64=2048", "read(2048)=2048",
                                    "info(24,0)=0", "tell64=4096", "read(2048)=904",
                                    "info(24,0)=0", "tell64=5000", "read(2048)=0",
                                    "info(24,0)=0", "tell64=5000", "read(2048)=0"}));
}

struct FillCase {
  // The order of the fields matters, as the table fills them by position; silentTell stands last
  // so that most rows can leave it out.
  const char *name;
  Faults faults;
  bool dropSeek64 = false;  // only one of the two 64-bit slots is null
  bool dropTell64 = false;
  int64_t moveHostTo = -1;  // the host's position is moved before the second refill
  Calls want;               // the calls of two refills
  bool silentTell = false;  // the tells write nothing (and are not recorded)
};

Faults StartAt(int64_t p, bool infoNonzero = false) {
  Faults f;
  f.startPos = p;
  f.infoNonzero = infoNonzero;
  return f;
}
Faults InfoNonzero() { return StartAt(0, true); }
Faults No64() {
  Faults f;
  f.no64 = true;
  return f;
}

// The 64-bit slots are used only when info gives 0 and both slots are present; otherwise tell and
// seek both go to the 32-bit ones. A seek appears only when the told position differs from the
// wanted one. In hostMovedBetweenRefills the second refill needs byte 2048 but is told 7, so
// seek64(0,2048) comes before the read.
const FillCase kFillCases[] = {
    {"pair64", {}, false, false, -1,
     {"info(24,0)=0", "tell64=0", "read(2048)=2048", "info(24,0)=0", "tell64=2048", "read(2048)=2048"}},
    {"infoNonzero", InfoNonzero(), false, false, -1,
     {"info(24,0)=1", "tell=0", "read(2048)=2048", "info(24,0)=1", "tell=2048", "read(2048)=2048"}},
    {"no64", No64(), false, false, -1,
     {"info(24,0)=0", "tell=0", "read(2048)=2048", "info(24,0)=0", "tell=2048", "read(2048)=2048"}},
    {"noSeek64", {}, true, false, -1,
     {"info(24,0)=0", "tell=0", "read(2048)=2048", "info(24,0)=0", "tell=2048", "read(2048)=2048"}},
    {"noTell64", {}, false, true, -1,
     {"info(24,0)=0", "tell=0", "read(2048)=2048", "info(24,0)=0", "tell=2048", "read(2048)=2048"}},
    {"hostElsewhereAtFirst64", StartAt(300), false, false, -1,
     {"info(24,0)=0", "tell64=300", "seek64(0,0)=0", "read(2048)=2048", "info(24,0)=0",
      "tell64=2048", "read(2048)=2048"}},
    {"hostElsewhereAtFirst32", StartAt(300, true), false, false, -1,
     {"info(24,0)=1", "tell=300", "seek(0,0)=0", "read(2048)=2048", "info(24,0)=1", "tell=2048",
      "read(2048)=2048"}},
    {"hostMovedBetweenRefills", {}, false, false, 7,
     {"info(24,0)=0", "tell64=0", "read(2048)=2048", "info(24,0)=0", "tell64=7",
      "seek64(0,2048)=0", "read(2048)=2048"}},
    {"hostMovedBetweenRefills32", No64(), false, false, 4500,
     {"info(24,0)=0", "tell=0", "read(2048)=2048", "info(24,0)=0", "tell=4500",
      "seek(0,2048)=0", "read(2048)=2048"}},
    // A tell that writes nothing reads as position 0.
    {"silentTell64", {}, false, false, -1,
     {"info(24,0)=0", "read(2048)=2048", "info(24,0)=0", "seek64(0,2048)=0", "read(2048)=2048"},
     true},
    {"silentTell32", No64(), false, false, -1,
     {"info(24,0)=0", "read(2048)=2048", "info(24,0)=0", "seek(0,2048)=0", "read(2048)=2048"},
     true},
};

// Leaves the position unwritten and returns -1, and neither may stop the refill. The first refill
// wants 0 and sees 0, so it does not seek; the second wants 2048, still sees 0 and seeks.
int32_t SilentTell(HostFile *, int32_t *) { return -1; }
int32_t SilentTell64(HostFile *, int64_t *) { return -1; }

class RefillCalls : public testing::TestWithParam<FillCase> {};

TEST_P(RefillCalls, AskInfoTellThenSeekOnlyWhenElsewhereThenRead) {
  const FillCase &c = GetParam();
  Stream st(Numbered(5000), c.faults);
  ASSERT_NE(st.s, nullptr);
  // The slots are changed after the stream was made but before its first take. That is early
  // enough, because a refill looks at them when it runs.
  if (c.dropSeek64) st.file.host()->seek64 = nullptr;
  if (c.dropTell64) st.file.host()->tell64 = nullptr;
  if (c.silentTell) {
    st.file.host()->tell = SilentTell;
    // A null tell64 stays null, otherwise the silentTell32 row would no longer lack its 64-bit
    // slots.
    if (st.file.host()->tell64 != nullptr) st.file.host()->tell64 = SilentTell64;
  }
  // Taking exactly 2048 bytes empties the first buffer without starting the second refill. The
  // host can therefore be moved in between, and the single byte taken next triggers the refill
  // under test.
  st.Consume(2048);
  if (c.moveHostTo >= 0) st.file.setPos(c.moveHostTo);
  st.Consume(1);
  EXPECT_EQ(st.file.calls(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Hosts, RefillCalls, testing::ValuesIn(kFillCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Refill, OneByteReadsDeliverEveryByte) {
  Faults f;
  f.maxRead = 1;
  Stream st(Numbered(300), f);
  st.Consume(300);
  EXPECT_EQ(st.Take(), -1);
  // One read for each of the 300 bytes and one more that finds the end. No seek is needed, since
  // the host's own position keeps step with the stream.
  EXPECT_EQ(st.file.reads(), 301);
  EXPECT_EQ(st.file.seeks(), 0);
  EXPECT_EQ(st.Pos(), 300);
}

// A host that claims one byte more than it was asked for: the stream keeps
// to its buffer and goes on from the position it really reached.
TEST(Refill, HostClaimingMoreThanAskedIsNotBelieved) {
  Faults f;
  f.overRead = true;
  Stream st(Numbered(5000), f);
  st.Consume(1);
  // The host copied 2048 bytes but reported 2049. A count taken as reported would let the stream
  // read one byte beyond its buffer.
  EXPECT_EQ(st.s->bufCount, 2048u);
  st.Consume(4095);
  EXPECT_EQ(st.Pos(), 4096);
  EXPECT_EQ(st.file.seeks(), 0);
  // The last read copies 904 bytes and still claims 2049, so the number of bytes delivered near
  // the end is left open. The loop checks only that the count stays within the buffer and that -1
  // arrives before 10000 takes.
  int guard = 0;
  while (st.Take() != -1 && ++guard < 10000) EXPECT_LE(st.s->bufCount, 2048u);
  EXPECT_LT(guard, 10000);
}

TEST(Refill, EmptyFileGivesMinusOneEveryTime) {
  Stream st(Bytes{});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(st.Take(), -1);
  EXPECT_EQ(st.Pos(), 0);
  EXPECT_EQ(st.file.calls(), (Calls{"info(24,0)=0", "tell64=0", "read(2048)=0", "info(24,0)=0",
                                    "tell64=0", "read(2048)=0", "info(24,0)=0", "tell64=0",
                                    "read(2048)=0"}));
}

// A failed seek or read leaves the buffer empty and the position where
// delivery stopped; the next take asks the host again there.
struct FailCase {
  const char *name;
  Faults faults;
  // Has to be a multiple of 2048, so that the buffer is used up and the very next take needs a
  // refill.
  size_t before;      // bytes taken before the failing refill
  Calls failCalls;    // the calls of the failing refill
  Calls retryCalls;   // the calls of the next take
};

// The host starts at 300 because a refill at position 0 would otherwise find it in place and make
// no seek that could fail.
Faults SeekFailsAtFirst() {
  Faults f = StartAt(300);
  f.seekFailAt = 0;
  return f;
}
// k counts reads from 0, so 1 is the read of the second refill. The retry is a later read and
// succeeds.
Faults ReadFailsAt(int k) {
  Faults f;
  f.readFailAt = k;
  return f;
}

// The retry tells the same position as the failed attempt, because a failed read or seek does not
// move MemFile. That is why the read rows need no seek when they try again.
const FailCase kFailCases[] = {
    {"seekAtFirstRefill", SeekFailsAtFirst(), 0,
     {"info(24,0)=0", "tell64=300", "seek64(0,0)=fail"},
     {"info(24,0)=0", "tell64=300", "seek64(0,0)=0", "read(2048)=2048"}},
    {"readAtFirstRefill", ReadFailsAt(0), 0,
     {"info(24,0)=0", "tell64=0", "read(2048)=fail"},
     {"info(24,0)=0", "tell64=0", "read(2048)=2048"}},
    {"readAtSecondRefill", ReadFailsAt(1), 2048,
     {"info(24,0)=0", "tell64=2048", "read(2048)=fail"},
     {"info(24,0)=0", "tell64=2048", "read(2048)=2048"}},
    {"readAtThirdRefill", ReadFailsAt(2), 4096,
     {"info(24,0)=0", "tell64=4096", "read(2048)=fail"},
     {"info(24,0)=0", "tell64=4096", "read(2048)=904"}},
};

class RefillFailure : public testing::TestWithParam<FailCase> {};

TEST_P(RefillFailure, LeavesThePositionAndRetriesThere) {
  const FailCase &c = GetParam();
  Stream st(Numbered(5000), c.faults);
  st.Consume(c.before);
  // Drops the calls of the refills that worked, leaving just those of the failing take to compare.
  st.file.clearCalls();
  EXPECT_EQ(st.Take(), -1);
  EXPECT_EQ(st.file.calls(), c.failCalls);
  EXPECT_EQ(st.s->bufCount, 0u);
  EXPECT_EQ(st.Pos(), int32_t(c.before));
  st.file.clearCalls();
  st.Consume(1);
  EXPECT_EQ(st.file.calls(), c.retryCalls);
  EXPECT_EQ(st.Pos(), int32_t(c.before + 1));
}

INSTANTIATE_TEST_SUITE_P(Faults, RefillFailure, testing::ValuesIn(kFailCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ seeks

// The stream holds file bytes 2048..4095 (of 5000) and has taken `taken` of
// them when it is asked to seek.
struct SeekCase {
  const char *name;
  // At least 1 in every row: with 0 the second refill would not have happened and the stream would
  // still hold bytes 0..2047.
  size_t taken;
  int32_t position;
  uint16_t origin;
  Calls seekCalls;   // the calls of the seek itself
  int32_t wantPos;   // where the stream stands after it
  Calls takeCalls;   // the calls of the next take
};

// Origin 1 counts from the stream's position, not the host's: with 10 taken it stands at 2058, so
// -1 leads to 2057 and -11 to 2047, just outside the buffer. The end of the buffer is exclusive,
// so 4096 goes to the host although the host already stands there. These seeks use the 32-bit slot
// with origin 0, even for a relative request.
const SeekCase kSeekCases[] = {
    {"toBufStart", 10, 2048, 0, {}, 2048, {}},
    {"toLastBufferedByte", 10, 4095, 0, {}, 4095, {}},
    {"backToAConsumedByte", 100, 2050, 0, {}, 2050, {}},
    {"forwardInsideTheBuffer", 10, 3000, 0, {}, 3000, {}},
    {"onePastTheBuffer", 10, 4096, 0, {"seek(0,4096)=0"}, 4096,
     {"info(24,0)=0", "tell64=4096", "read(2048)=904"}},
    {"oneBeforeBufStart", 10, 2047, 0, {"seek(0,2047)=0"}, 2047,
     {"info(24,0)=0", "tell64=2047", "read(2048)=2048"}},
    {"toTheStart", 10, 0, 0, {"seek(0,0)=0"}, 0, {"info(24,0)=0", "tell64=0", "read(2048)=2048"}},
    {"pastTheEnd", 10, 6000, 0, {"seek(0,6000)=0"}, 6000,
     {"info(24,0)=0", "tell64=6000", "read(2048)=0"}},
    {"origin1Back1", 10, -1, 1, {}, 2057, {}},
    {"origin1Back1AtBufferByte0", 1, -1, 1, {}, 2048, {}},
    {"origin1Forward", 10, 100, 1, {}, 2158, {}},
    {"origin1Zero", 10, 0, 1, {}, 2058, {}},
    {"origin1BackOutOfTheBuffer", 10, -11, 1, {"seek(0,2047)=0"}, 2047,
     {"info(24,0)=0", "tell64=2047", "read(2048)=2048"}},
};

class Seek : public testing::TestWithParam<SeekCase> {};

TEST_P(Seek, ReusesTheBufferOnlyInsideIt) {
  const SeekCase &c = GetParam();
  Stream st(Numbered(5000));
  st.Consume(2048 + c.taken);
  st.file.clearCalls();
  EXPECT_EQ(dx::DxStreamSeek(st.s, c.position, c.origin), 0);
  EXPECT_EQ(st.file.calls(), c.seekCalls);
  EXPECT_EQ(st.Pos(), c.wantPos);
  st.file.clearCalls();
  // A target beyond the file, such as 6000 of 5000, is accepted by the seek; the next take then
  // gives -1.
  const int want = size_t(c.wantPos) < st.file.data().size() ? st.file.data()[size_t(c.wantPos)] : -1;
  EXPECT_EQ(st.Take(), want);
  EXPECT_EQ(st.file.calls(), c.takeCalls);
}

INSTANTIATE_TEST_SUITE_P(Targets, Seek, testing::ValuesIn(kSeekCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A seek the host refuses still leaves the stream at the target; the next
// take seeks the host there again.
TEST(Seek, FailedHostSeekStandsAtTheTarget) {
  Faults f;
  // The refill at position 0 makes no seek, so seek number 0 is the one asked for below.
  f.seekFailAt = 0;
  Stream st(Numbered(5000), f);
  st.Consume(5);
  st.file.clearCalls();
  EXPECT_EQ(dx::DxStreamSeek(st.s, 3000, 0), -1);
  EXPECT_EQ(st.file.calls(), (Calls{"seek(0,3000)=fail"}));
  EXPECT_EQ(st.Pos(), 3000);
  st.file.clearCalls();
  st.Consume(1);
  // The host still stands at 2048, where the first refill left it, so the refill has to repeat the
  // seek. From 3000 only 2000 bytes remain of the 5000.
  EXPECT_EQ(st.file.calls(), (Calls{"info(24,0)=0", "tell64=2048", "seek64(0,3000)=0", "read(2048)=2000"}));
}

TEST(Seek, EmptyBufferAlwaysGoesToTheHost) {
  Stream st(Numbered(100));
  st.Consume(100);
  // This extra take matters: after 100 bytes the buffer still holds 0..99, and only the read that
  // finds the end empties it. With no buffered bytes even a seek to the current position goes to
  // the host, both times.
  EXPECT_EQ(st.Take(), -1);
  st.file.clearCalls();
  EXPECT_EQ(dx::DxStreamSeek(st.s, 100, 0), 0);
  EXPECT_EQ(dx::DxStreamSeek(st.s, 100, 0), 0);
  EXPECT_EQ(st.file.calls(), (Calls{"seek(0,100)=0", "seek(0,100)=0"}));
}

// ----------------------------------------------------------- entry points

TEST(StreamEntries, TellAndSeekFromTheHost) {
  Stream st(Numbered(5000));
  ASSERT_NE(st.s, nullptr);
  EXPECT_EQ(st.Pos(), 0);
  // Telling the position is answered from the stream's own fields and makes no host call.
  EXPECT_TRUE(st.file.calls().empty());
  const int32_t to = 1234;
  EXPECT_EQ(VwStreamSeek(st.s, &to), 0);
  EXPECT_EQ(st.Pos(), 1234);
  st.Consume(1);
  EXPECT_EQ(st.Pos(), 1235);

  // The faults can be changed while the stream is in use. Byte 4500 lies outside the buffer filled
  // from 1234, so the seek must ask the host, which refuses; the stream still moves to the target.
  st.file.faults().seekAlwaysFails = true;
  const int32_t far = 4500;
  EXPECT_EQ(VwStreamSeek(st.s, &far), -1);
  EXPECT_EQ(st.Pos(), 4500);
}

TEST(StreamEntries, LocalDownHandsTheFileBack) {
  MemFile file(Numbered(10));
  DxProc *proc = VwAllocProc();
  DxStream *s = nullptr;
  VwLocalUp(file.host(), &s, proc);
  ASSERT_NE(s, nullptr);
  HostFile *back = nullptr;
  VwLocalDown(s, &back);
  EXPECT_EQ(back, file.host());
  // Making and closing an unused stream must not read or move the host file.
  EXPECT_TRUE(file.calls().empty());
  VwFreeProc(proc);
}

TEST(StreamEntries, LocalDownWithNullHandleStoresNull) {
  // A made-up non-null pointer, never dereferenced, so the test can tell a stored null from a
  // variable left untouched.
  HostFile *back = reinterpret_cast<HostFile *>(uintptr_t(0x1234));
  VwLocalDown(nullptr, &back);
  EXPECT_EQ(back, nullptr);
}

}  // namespace
}  // namespace dxtest
