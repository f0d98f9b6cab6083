// The read loop: text, control bytes, spaces in and out of joined text, the
// end of the document, the forms of the code character after '|' and '{',
// paragraph ends with their join and restore logic, and the alignment-3
// line.  Every body is read in DX 3.1, in DX 3.0 cut into records of every
// size, and through buffers down to a single byte: the packaging and the
// buffer must never show in the output.

#include <gtest/gtest.h>

#include <string>

#include "filter/input/stream.h"
#include "tests/support/test_host.h"

namespace dxtest {
namespace {

using namespace std::string_literals;

const char *const kB1 = "SoBreak(1, 0)";
const char *const kB2 = "SoBreak(2, 0)";
const char *const kSpace = "SoChar(0x20)";
const char *const kTab = "SoSpecial(1)";
const char *const kMark = "SoSpecial(3)";

// Reads `body` in every packaging and through every small buffer; stops at
// the first mismatch so that one fault gives one report.
void ExpectEverywhere(const std::string &body, const Trace &want31, const Trace &want30) {
  if (!SameTrace(Read(Dx31(body)), want31, "DX 3.1")) return;
  if (!SameTrace(Read(Dx31(body), 1), want31, "DX 3.1, 1 KB buffer")) return;
  for (uint32_t size : {1u, 2u, 3u, 5u, 8u, 117u, 118u, 119u, 121u})
    if (!SameTrace(ReadThrough(Dx31(body), size), want31, "DX 3.1, buffer " + std::to_string(size)))
      return;
  if (!SameTrace(Read(Dx30(body)), want30, "DX 3.0, one record")) return;
  for (uint16_t k = 1; k <= body.size() + 1; ++k)
    if (!SameTrace(Read(Dx30(body, {k})), want30, "DX 3.0, records of " + std::to_string(k))) return;
  if (!SameTrace(Read(Dx30(body, {2, 1, 3})), want30, "DX 3.0, records of 2, 1, 3...")) return;
  for (uint32_t size : {1u, 2u, 3u, 7u, 120u})
    for (uint16_t k : {uint16_t(1), uint16_t(2), uint16_t(512)})
      if (!SameTrace(ReadThrough(Dx30(body, {k}), size), want30,
                "DX 3.0, records of " + std::to_string(k) + ", buffer " + std::to_string(size)))
        return;
}

struct Case {
  const char *name;
  std::string body;
  Trace want;         // both variants, unless want30 is given
  Trace want30 = {};  // DX 3.0, where raw CR bytes mean something else than in DX 3.1
};

// The ruler 5 C : A 3 D: two stops and a left indent of three columns.
const Trace kRuler =
    Lines({"SoSpacing(3, 240, 0, 0)", "SoCommand(21, 0, 0, 0)", "SoTabStop(1, 0, 32, 720)",
           "SoTabStop(4, 46, 32, 1440)", "SoCommand(23, 0, 0, 0)", "SoCommand(13, 432, 0, 432)"});
const char *const kRulerText = "|N5C:A3DO";

Trace Cat(std::initializer_list<Trace> parts) {
  Trace t;
  for (const Trace &p : parts) t.insert(t.end(), p.begin(), p.end());
  return t;
}

const Case kCases[] = {
    {"TextAndParagraphs", "Hello|JWorld", Lines({"c:Hello", kB1, "c:World", kB2})},
    {"ParagraphEndAsLastCode", "a|J", Lines({"c:a", kB1, kB2})},
    {"HighBytesAndDelPassUnchanged", "\x7F\x80z\xFE", Lines({"c:\x7F\x80z\xFE", kB2})},
    {"ControlBytesIgnored", "a\x01\x09\x0A\x1F"s + "b\0c"s, Lines({"c:abc", kB2})},
    {"SpacesOutsideJoinedText", " a  b ",
     Lines({kSpace, "c:a", kSpace, kSpace, "c:b", kSpace, kB2})},
    {"SpacesInJoinedTextDroppedAtLineStart", "{'  a b  |J  c",
     Lines({"c:a", kSpace, "c:b", kSpace, kSpace, kMark, kSpace, "c:c", kB2})},
    {"JoinedLineAfterHyphenSendsNoMark", "{'ab-|Jc", Lines({"c:ab-", kSpace, "c:c", kB2})},
    {"SpacesInJoinedTextOfAnIndentContext", "|I|J{'  a b|J  c",
     Lines({kTab, kB1, "c:a", kSpace, "c:b", kB1, "c:c", kB2})},
    {"JoinEndsAtClosingCode", "{'a{& b|Jc", Lines({"c:a", kSpace, "c:b", kB1, "c:c", kB2})},
    // {& after |I ends the join but keeps bit 0: the line end is a paragraph
    // end, and the mark for the last joined word comes first.
    {"MarkBeforeBreakWithoutJoin", "{'ab|I{&|J c|Jd",
     Lines({"c:ab", kTab, kMark, kB1, "c:c", kMark, kB1, "c:d", kB2})},
    {"FfFfEndsTheDocument", "ab\xFF\xFF"s + "cd|Je", Lines({"c:ab", kB2})},
    {"FfFfFirst", "\xFF\xFF"s + "ab", Lines({kB2})},
    {"SingleFfDropped", "a\xFF"s + "b\xFF|Jc", Lines({"c:ab", kB1, "c:c", kB2})},
    {"FfAsLastByte", "ab\xFF", Lines({"c:ab", kB2})},
    {"BraceAtNulIsTheCode", "{@\0#a{@\0\"b"s,
     Lines({"SoCommand(8, 2, 1, 0)", "c:a", "SoCommand(8, 2, 0, 0)", "c:b", kB2})},
    // The character after {@ is read as it stands: # is text here, and a
    // brace opens a code of its own.
    {"BraceAtOtherSendsAt", "{@#a{@{#b", Lines({"c:@#a@", "SoCommand(8, 2, 1, 0)", "c:b", kB2})},
    {"BraceAtIsNoVisibleText", "{'{@ x", Lines({"c:@x", kB2})},
    {"BarAtNulIsTheCode", "a|@\0Jb|@\0N5CO"s,
     Lines({"c:a", kB1, "c:b", "SoCommand(21, 0, 0, 0)", "SoTabStop(1, 0, 32, 720)",
            "SoCommand(23, 0, 0, 0)", kB2})},
    {"BarAtOtherSendsAtThenBodyCharacter", "a|@Jb|@|Jc", Lines({"c:a@Jb@", kB1, "c:c", kB2})},
    {"BarAtIsNoVisibleText", "{'|@ x", Lines({"c:@x", kB2})},
    {"BarAtAtSendsBoth", "a|@@b", Lines({"c:a@@b", kB2})},
    {"BarAtThenAttributeCode", "a|@{#b", Lines({"c:a@", "SoCommand(8, 2, 1, 0)", "c:b", kB2})},
    // The character after a filler is the code character as it stands.
    {"BarAtNulThenAt", "a|@\0@Jb"s, Lines({"c:aJb", kB2})},
    {"BarAtNulThenLineEnd", "a|@\0\r\nJb"s, Lines({"c:a", kB1, "c:b", kB2}), Lines({"c:aJb", kB2})},
    {"BarCrThenAttributeCode", "a|\r{#b", Lines({"c:ab", kB2}),
     Lines({"c:a", "SoCommand(8, 2, 1, 0)", "c:b", kB2})},
    {"BarCrLfIsTheCode", "a|\r\nJb", Lines({"c:a", kB1, "c:b", kB2})},
    // DX 3.0: the bar and a CR not followed by LF are dropped and the next
    // byte is text.  DX 3.1: the CR takes the next byte with it as a line end.
    {"BarCrOther", "a|\rXJb", Lines({"c:a", kB1, "c:b", kB2}), Lines({"c:aXJb", kB2})},
    // DX 3.1 removes one line end and hands the second CR LF to the code form.
    {"BarTwoLineEnds", "a|\r\n\r\nJb", Lines({"c:a", kB1, "c:b", kB2}), Lines({"c:aJb", kB2})},
    {"CrLfInsideCodes", "{\r\n#a|\r\nJ{@\r\n\0\"b"s,
     Lines({"SoCommand(8, 2, 1, 0)", "c:a", kB1, "SoCommand(8, 2, 0, 0)", "c:b", kB2}),
     Lines({"c:#a", kB1, "c:@", "c:\"b", kB2})},
    {"CrLfInsideFfFf", "ab\xFF\r\n\xFF"s + "cd", Lines({"c:ab", kB2}), Lines({"c:abcd", kB2})},
    // Runs of text cross DX 3.1 line ends; the byte after a removed line end
    // is taken unexamined, even a CR, and the byte after that as it stands.
    {"TextAcrossLineEnds", "ab\r\ncd \r\n ef", Lines({"c:abcd", kSpace, kSpace, "c:ef", kB2})},
    {"LineEndCompanionNotExamined", "ab\rXcd", Lines({"c:abcd", kB2}), Lines({"c:abXcd", kB2})},
    {"LineEndThenLineEnd", "ab\r\n\r\ncd", Lines({"c:abcd", kB2})},
    {"LineEndThenCrThenText", "ab\r\n\rXcd", Lines({"c:abXcd", kB2})},
    {"LineEndThenCode", "ab\r\n{#c", Lines({"c:ab", "SoCommand(8, 2, 1, 0)", "c:c", kB2})},
    // A run leaves the line state as the characters one at a time would:
    // spaces alone set no visible text, and the first visible character
    // outside joined text clears the joined word's mark.
    {"SpacesLeaveTheLineEmpty", "  {'  a", Lines({kSpace, kSpace, "c:a", kB2})},
    {"TextBeforeJoinKeepsSpaces", "ab{'  c", Lines({"c:ab", kSpace, kSpace, "c:c", kB2})},
    {"TextAfterJoinEndClearsMark", "{'ab{& cd|Je", Lines({"c:ab", kSpace, "c:cd", kB1, "c:e", kB2})},
    {"SpacesAfterJoinEndKeepMark", "{'ab{&  |Je",
     Lines({"c:ab", kSpace, kSpace, kMark, kB1, "c:e", kB2})},
    // In joined text the mark at a line end follows the last visible
    // character sent, wherever a run of text ended; a DX 3.1 line end's
    // companion byte is never one.
    {"JoinedMarkFromLastVisible", "{'a-b|Jc", Lines({"c:a-b", kMark, kSpace, "c:c", kB2})},
    {"JoinedHyphenThenSpace", "{'ab- |Jc", Lines({"c:ab-", kSpace, kSpace, "c:c", kB2})},
    {"JoinedCompanionIsNoVisibleText", "{'ab-\rX |Jc",
     Lines({"c:ab-", kSpace, kSpace, "c:c", kB2}),
     Lines({"c:ab-X", kSpace, kMark, kSpace, "c:c", kB2})},
    {"JoinedCrAfterLineEndIsTaken", "{'ab-\r\rX|Jc",
     Lines({"c:ab-X", kMark, kSpace, "c:c", kB2})},
    {"OtherBarCodesDropped", "a|Kb|Mc|Zd|||Je", Lines({"c:abcd", kB1, "c:e", kB2})},
    {"AlignmentThreeLine", "{+|Ja|Jb|Jc",
     Lines(
         {"SoCommand(12, 3, 0, 0)", "c:a", kB1, "SoCommand(12, 1, 0, 0)", "c:b", kB1, "c:c", kB2})},
    {"SecondAlignmentThreeFormSendsNothing", "{+|J{+|Ja|Jb",
     Lines({"SoCommand(12, 3, 0, 0)", "c:a", kB1, "SoCommand(12, 1, 0, 0)", "c:b", kB2})},
    {"RulerAlignmentThreeResetAtParagraphEnd", "|N14JOa|Jb",
     Lines({"SoCommand(12, 3, 0, 0)", "SoCommand(21, 0, 0, 0)", "SoCommand(23, 0, 0, 0)", "c:a",
            kB1, "SoCommand(12, 1, 0, 0)", "c:b", kB2})},
    {"EmptyBody", "", Lines({kB2})},
    {"OnlyControlBytes", "\x01\x02", Lines({kB2})},
    {"EndAfterBar", "a|", Lines({"c:a", kB2})},
    {"EndAfterBarAt", "a|@", Lines({"c:a@", kB2})},
    {"EndAfterBarAtNul", "a|@\0"s, Lines({"c:a", kB2})},
    {"EndAfterBarCr", "a|\r", Lines({"c:a", kB2})},
    {"EndAfterBarCrLf", "a|\r\n", Lines({"c:a", kB2})},
    {"EndAfterBrace", "a{", Lines({"c:a", kB2})},
    {"EndAfterBraceAt", "a{@", Lines({"c:a@", kB2})},
    {"EndAfterBraceAtNul", "a{@\0"s, Lines({"c:a", kB2})},
    // Indent markers in joined text of an indent context (join bit 1 only):
    // the paragraph keeps the marker's indents, and the next paragraph
    // without a marker sends the ruler again before its break.
    {"RestoreAfterMarkerParagraph", std::string(kRulerText) + "|I{'|Ia|Jb|Jc|Jd",
     Cat({kRuler, Lines({kTab, "SoCommand(13, 720, 0, 720)", "c:a", kB1, "c:b"}), kRuler,
          Lines({kB1, "c:c", kB1, "c:d", kB2})})},
    {"RestoreWaitsForParagraphWithoutMarker", std::string(kRulerText) + "|I{'|Ia|J|Ib|Jc|Jd",
     Cat({kRuler,
          Lines({kTab, "SoCommand(13, 720, 0, 720)", "c:a", kB1, "SoCommand(13, 720, 0, 720)",
                 "c:b", kB1, "c:c"}),
          kRuler, Lines({kB1, "c:d", kB2})})},
    // Join bit 0: a pending restore is carried out at the next break, also
    // when that paragraph's indents came from a marker.
    {"RestoreAtNextBreakInJoinedText", std::string(kRulerText) + "{'|Ia|I{&|J{'|Ib|I{&|Jc|Jd",
     Cat({kRuler,
          Lines({"SoCommand(13, 720, 0, 720)", "c:a", kTab, kMark, kB1,
                 "SoCommand(13, 720, 0, 720)", "c:b", kTab, kMark}),
          kRuler, Lines({kB1, "c:c", kMark}), kRuler, Lines({kB1, "c:d", kB2})})},
    // A joined line end keeps indentSent for the paragraph end, and the
    // next line counts its markers from the first tab stop again.
    {"JoinedLineEndKeepsIndentSent", std::string(kRulerText) + "{'|Ia|J|Ib|I{&|Jc|Jd",
     Cat({kRuler,
          Lines({"SoCommand(13, 720, 0, 720)", "c:a", kMark, kSpace, "SoCommand(13, 720, 0, 720)",
                 "c:b", kTab, kMark, kB1, "c:c", kMark}),
          kRuler, Lines({kB1, "c:d", kB2})})},
    {"MarkersAfterTextOnTheLine", std::string(kRulerText) + "{'1.|I x|Iy|I{&|Jz",
     Cat({kRuler, Lines({"c:1.", kTab, "SoCommand(13, 720, 0, 720)", "c:x", kTab,
                         "SoCommand(13, 1440, 0, 720)", "c:y", kTab, kMark, kB1, "c:z", kB2})})},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class ReadLoop : public ::testing::TestWithParam<Case> {};

TEST_P(ReadLoop, GoldenTrace) {
  const Case &c = GetParam();
  ExpectEverywhere(c.body, c.want, c.want30.empty() ? c.want : c.want30);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ReadLoop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

// Text runs across DX 3.0 records of ordinary and odd lengths: a length of
// 0, or one with the top bit set, still carries one data byte, wherever the
// record and the buffer end.
TEST(ReadLoopRecords, TextAcrossOddLengths) {
  const Bytes file = Dx30Records({{3, "abc"}, {0, "d"}, {2, "ef"}, {0x8001, "g"}, {2, "h "},
                                  {1, "i"}, {2, "|J"}, {1, "j"}});
  const Trace want = Lines({"c:abcdefgh", kSpace, "c:i", kB1, "c:j", kB2});
  if (!SameTrace(Read(file), want, "default buffer")) return;
  for (uint32_t size = 1; size <= 9; ++size)
    if (!SameTrace(ReadThrough(file, size), want, "buffer " + std::to_string(size))) return;
}

// Every call ends with 0: at a stop, at 0xFF 0xFF and at the end of the data.
TEST(ReadLoopResult, ZeroInEveryWayOfEnding) {
  for (const std::string &body : {"a|Jb"s, "a\xFF\xFF"s + "b", "a"s}) {
    SCOPED_TRACE(body);
    MemFile file(Dx31(body));
    Recorder rec;
    rec.stopAt = [](int) { return true; };
    Document doc(file, rec);
    ASSERT_EQ(doc.openResult, 0);
    for (int calls = 0; calls < 5 && !rec.ended; ++calls)
      EXPECT_EQ(VwStreamRead(doc.stream, doc.proc), 0);
    EXPECT_TRUE(rec.ended);
  }
}

// Only the low 16 bits of the host's answer to a paragraph break count: 1
// stops the read, any other value lets it go on.
int32_t gBreakAnswer = 0;

int32_t AnswerBreak(int32_t type, int32_t zero, void *user1, void *) {
  static_cast<Recorder *>(user1)->trace.push_back("SoBreak(" + std::to_string(type) + ", " +
                                                  std::to_string(zero) + ")");
  return gBreakAnswer;
}

TEST(ReadLoopResult, BreakAnswerLow16BitsDecide) {
  struct Answer {
    uint32_t value;
    bool stops;
  };
  const Answer answers[] = {{1, true},       {0x10001, true},      {0xFFFF0001u, true},
                            {0, false},      {2, false},           {0x10000, false},
                            {0xFFFF, false}, {0xFFFFFFFFu, false}, {0x100, false}};
  for (const Answer &a : answers) {
    SCOPED_TRACE(a.value);
    gBreakAnswer = int32_t(a.value);
    MemFile file(Dx31("a|Jb"));
    Recorder rec;
    Document doc(file, rec);
    ASSERT_EQ(doc.openResult, 0);
    VwSetSoRtn(SO_BREAK_ID, reinterpret_cast<DxRoutine>(AnswerBreak), doc.proc);
    EXPECT_EQ(VwStreamRead(doc.stream, doc.proc), 0);
    EXPECT_TRACE(rec.trace, a.stops ? Lines({"c:a", kB1}) : Lines({"c:a", kB1, "c:b", kB2}));
  }
}

// A host whose character routine reads on from elsewhere (VwStreamSeek
// within the text being sent) moves the stream: the read goes on from
// there once the text the filter had in hand is sent, and never past the
// buffer.  A break routine the host did not register stops nothing.
struct Seeker {
  DxStream *stream = nullptr;
  std::string text;
  size_t seekAt = 0;
};
Seeker *gSeeker = nullptr;

void SeekingChar(uint32_t ch, void *, void *) {
  gSeeker->text += char(ch);
  if (gSeeker->text.size() == gSeeker->seekAt) {
    int32_t body = 118;
    VwStreamSeek(gSeeker->stream, &body);
  }
}

TEST(ReadLoopHost, ASeekFromTheCharacterRoutineReadsOnFromThere) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += char('a' + i % 26);
  body.replace(1000, 2, "|M");  // the text sent in two runs, the seek in the second
  for (const bool dx30 : {false, true}) {
    SCOPED_TRACE(dx30 ? "DX 3.0" : "DX 3.1");
    const auto read = [&](size_t seekAt) {
      MemFile file(dx30 ? Dx30(body) : Dx31(body));
      Recorder rec;
      Document doc(file, rec);
      EXPECT_EQ(doc.openResult, 0);
      Seeker seeker{doc.stream, "", seekAt};
      gSeeker = &seeker;
      VwSetSoRtn(SO_CHAR_ID, reinterpret_cast<DxRoutine>(SeekingChar), doc.proc);
      VwSetSoRtn(SO_BREAK_ID, nullptr, doc.proc);  // no break routine: SODummy
      for (int calls = 0; calls < 3 && !rec.ended; ++calls) EXPECT_EQ(VwStreamRead(doc.stream, doc.proc), 0);
      gSeeker = nullptr;
      return seeker.text;
    };
    const std::string straight = read(0);
    ASSERT_GT(straight.size(), 2900u);
    const std::string sought = read(1900);
    EXPECT_EQ(sought.substr(0, 1900), straight.substr(0, 1900));
    ASSERT_GT(sought.size(), straight.size());
    EXPECT_LT(sought.size(), 2 * straight.size());
    // DX 3.0's records read from a bare position without their state (the
    // save block's): what comes is the host's to answer for, but it comes
    // from the file.
    if (!dx30) EXPECT_EQ(sought.substr(sought.size() - straight.size()), straight);
  }
}

// Without a break routine the read is never stopped: it goes to the end.
TEST(ReadLoopHost, NoBreakRoutineStopsNothing) {
  MemFile file(Dx31("{'a|Ib{&|Jtwo|Jthree"));
  Recorder rec;
  Document doc(file, rec);
  ASSERT_EQ(doc.openResult, 0);
  VwSetSoRtn(SO_BREAK_ID, nullptr, doc.proc);
  EXPECT_EQ(VwStreamRead(doc.stream, doc.proc), 0);
  int32_t at = 0;
  VwStreamTell(doc.stream, &at);
  EXPECT_EQ(at, 118 + 20);
}

}  // namespace
}  // namespace dxtest
