// A ruler is sent again at every later call and at paragraph ends that
// restore it.  An overlong ruler is sent once and not re-read, and no re-read
// goes further than the longest ruler that is re-read, so that a crafted
// ruler (or a crafted save block) cannot make reading quadratic.

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/test_host.h"

namespace dxtest {
namespace {

bool StopAtFirst(int k) { return k == 1; }

// The trace sent by the second VwStreamRead call, which starts after a stop
// at the first paragraph break and a resume in a fresh record.
Trace SecondCall(const Bytes &file) {
  RunOptions o;
  o.stopAt = StopAtFirst;
  o.resume = Resume::kFresh;
  RunResult r = Run(file, o);
  EXPECT_EQ(r.stops.size(), 1u);
  if (r.stops.empty()) return {};
  return Trace(r.trace.begin() + long(r.stops[0].traceSize), r.trace.end());
}

TEST(LongRuler, AnOrdinaryRulerIsSentAgainAtTheNextCall) {
  EXPECT_TRACE(SecondCall(Dx31("|N5C:A8DO|Jab")),
               Lines({"SoSpacing(3, 240, 0, 0)", "SoCommand(21, 0, 0, 0)",
                      "SoTabStop(1, 0, 32, 720)", "SoTabStop(4, 46, 32, 1440)",
                      "SoCommand(23, 0, 0, 0)", "SoCommand(13, 1152, 0, 1152)", "c:ab",
                      "SoBreak(2, 0)"}));
}

TEST(LongRuler, ARulerAtTheLimitsIsStillSentAgain) {
  // 1024 characters, its O included, and 128 letters.
  std::string ruler = "|N";
  for (int i = 0; i < 127; ++i) ruler += "1L";
  ruler += std::string(1024 - 2 * 127 - 2, '0') + "CO";
  const Trace second = SecondCall(Dx31(ruler + "|Jab"));
  EXPECT_TRACE(second, Lines({"SoCommand(21, 0, 0, 0)", "SoTabStop(1, 0, 32, 0)",
                              "SoCommand(23, 0, 0, 0)", "c:ab", "SoBreak(2, 0)"}));
}

TEST(LongRuler, AnOverlongRulerIsSentOnceOnly) {
  const std::string tooLong = "|N5C" + std::string(1100, '0') + "8CO";
  std::string tooManyLetters = "|N";
  for (int i = 0; i < 129; ++i) tooManyLetters += "L";
  tooManyLetters += "5CO";
  for (const std::string &ruler : {tooLong, tooManyLetters}) {
    const Bytes file = Dx31(ruler + "|Jab");
    // The straight read sends the ruler where it stands...
    const Trace straight = Read(file);
    ASSERT_GE(straight.size(), 3u);
    EXPECT_EQ(straight[0], "SoCommand(21, 0, 0, 0)");
    // ...and the next call does not send it again.
    EXPECT_TRACE(SecondCall(file), Lines({"c:ab", "SoBreak(2, 0)"}));
  }
}

TEST(LongRuler, AReReadFromACraftedSaveBlockReadsABoundedStretch) {
  // A save block whose ruler position points into a megabyte of text with
  // no O in it: the re-read at the start of the call stops after 1024
  // characters instead of reading to the end of the file.
  std::string body = "ab|J";
  body += std::string(1 << 20, '1');
  const Bytes bytes = Dx31(body);
  MemFile file(bytes);
  Recorder rec;
  Document doc(file, rec);
  ASSERT_EQ(doc.openResult, 0);
  DxStream *const s = doc.stream;
  DxProc *const p = doc.proc;

  uint8_t block[DX_SAVE_BLOCK_SIZE];
  VwGetData(block, p);
  const int32_t rulerPos = 200;
  std::memcpy(block + 8, &rulerPos, sizeof rulerPos);
  VwSetData(block, p);
  const int32_t at = 118 + 4;  // just after the |J
  VwStreamSeek(s, &at);
  file.clearCalls();
  const int readsBefore = file.reads();
  VwStreamRead(s, p);
  // The re-read, the way back, and the megabyte of text read once.
  EXPECT_LE(file.reads() - readsBefore, (1 << 20) / 2048 + 8);
  ASSERT_GE(rec.trace.size(), 2u);
  EXPECT_EQ(rec.trace[0], "SoCommand(21, 0, 0, 0)");
  EXPECT_EQ(rec.trace[1], "SoCommand(23, 0, 0, 0)");
  EXPECT_EQ(rec.trace.size(), 2u + (1u << 20) + 1u);
  EXPECT_EQ(rec.trace.back(), "SoBreak(2, 0)");
}

// The limit counts the characters of a re-read; the NUL of an '@' filler
// that ends exactly at the limit is the one character taken past it, and
// nothing after it is read as the ruler's.
TEST(LongRuler, AFillerAtTheLimitEndsTheReRead) {
  const int32_t rulerPos = 200;
  std::string body = "ab|J";
  body += std::string(size_t(rulerPos - 118) - body.size(), 'x');
  body += std::string(1023, '1') + "@" + std::string(1, '\0') + "5CO|Jcd";
  for (const bool filler : {true, false}) {
    // Without the NUL the '@' takes '5' as the character after it and ends
    // the re-read there too, at the limit.
    std::string text = body;
    if (!filler) text.erase(text.find('@') + 1, 1);
    MemFile file(Dx31(text));
    Recorder rec;
    Document doc(file, rec);
    ASSERT_EQ(doc.openResult, 0);
    uint8_t block[DX_SAVE_BLOCK_SIZE];
    VwGetData(block, doc.proc);
    std::memcpy(block + 8, &rulerPos, sizeof rulerPos);
    VwSetData(block, doc.proc);
    const int32_t at = 118 + 4;  // just after the |J
    VwStreamSeek(doc.stream, &at);
    VwStreamRead(doc.stream, doc.proc);
    ASSERT_GE(rec.trace.size(), 3u);
    EXPECT_EQ(rec.trace[0], "SoCommand(21, 0, 0, 0)") << (filler ? "@ NUL" : "@ 5");
    EXPECT_EQ(rec.trace[1], "SoCommand(23, 0, 0, 0)") << (filler ? "@ NUL" : "@ 5");
    EXPECT_EQ(rec.trace[2], "SoChar(0x78) x") << (filler ? "@ NUL" : "@ 5");
  }
}

}  // namespace
}  // namespace dxtest
