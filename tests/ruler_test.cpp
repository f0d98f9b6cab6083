// Rulers: base-16 column numbers, every letter, the 99-stop limit, the '@'
// forms, the end of the data before 'O', the list and the indents sent, the
// fields they leave, numbers far too large, and the ruler sent again at the
// start of a later read call.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filter/input/stream.h"
#include "tests/support/test_host.h"

namespace dxtest {
namespace {

using namespace std::string_literals;

// The cases expect kB1 where a |J ends a paragraph and kB2 once, when the data ends, so every want
// in kCases closes with kB2.
const char *const kB1 = "SoBreak(1, 0)";
const char *const kB2 = "SoBreak(2, 0)";
// kBegin and kEnd bracket the tab stops and are expected even when a ruler has no stop at all, as
// for "|N5DO".
const char *const kBegin = "SoCommand(21, 0, 0, 0)";
const char *const kEnd = "SoCommand(23, 0, 0, 0)";

// The second argument follows the type: 46 for type 4 and 0 for the others. The position is in
// twips, 144 to a column, so 5C gives Stop(1, 720).
std::string Stop(int type, int32_t twips) {
  return "SoTabStop(" + std::to_string(type) + ", " + (type == 4 ? "46" : "0") + ", 32, " +
         std::to_string(twips) + ")";
}
std::string Indents(int32_t left, int32_t right, int32_t first) {
  return "SoCommand(13, " + std::to_string(left) + ", " + std::to_string(right) + ", " +
         std::to_string(first) + ")";
}
// The letter that sets the left indent also picks the spacing: D gives 240, F 480, K 360 and M
// 120. H sets the left indent without sending a spacing.
std::string Spacing(int twips) { return "SoSpacing(3, " + std::to_string(twips) + ", 0, 0)"; }
// E sends alignment 1, J sends 3 and G sends 4, each at the moment the letter is met and so ahead
// of kBegin.
std::string Align(int a) { return "SoCommand(12, " + std::to_string(a) + ", 0, 0)"; }

Trace operator+(Trace a, const Trace &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Checks one body in both file formats, with different buffer and record sizes, against a single
// expected trace, since neither framing nor buffering may change what is sent. It returns at the
// first mismatch, so a broken case is reported once and not for every size.
void ExpectEverywhere(const std::string &body, const Trace &want) {
  if (!SameTrace(Read(Dx31(body)), want, "DX 3.1")) return;
  for (uint32_t size : {1u, 2u, 5u})
    if (!SameTrace(ReadThrough(Dx31(body), size), want, "DX 3.1, buffer " + std::to_string(size)))
      return;
  if (!SameTrace(Read(Dx30(body)), want, "DX 3.0, one record")) return;
  // Record sizes stop at 40 because the 99-stop bodies run to about 200 characters, and trying
  // every size for them would cost much and add little. An empty body would skip the loop.
  const size_t most = std::min<size_t>(body.size(), 40);
  for (uint16_t k = 1; k <= most; ++k)
    if (!SameTrace(Read(Dx30(body, {k})), want, "DX 3.0, records of " + std::to_string(k))) return;
  // A record of 1 takes three bytes in the file, two for the length and one of data, so this pairs
  // the smallest records with a buffer of the same size.
  SameTrace(ReadThrough(Dx30(body, {1}), 3), want, "DX 3.0, records of 1, buffer 3");
}

// The want starts after the SoSection line, unlike the traces compared with Run further down,
// which include it.
struct Case {
  const char *name;
  std::string body;
  Trace want;
};

// GoogleTest finds this function by its name and prints the case name in failure messages instead
// of a dump of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::string Repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Trace RepeatLine(const std::string &line, int n) { return Trace(size_t(n), line); }

// A column number is base 16 with digits '0' to '?', and a byte's value is its distance from '0':
// "1?" is 16 + 15 = 31 columns, or 31 * 144 = 4464 twips. Only the low 16 bits count, taken as
// signed, so 8000 becomes -32768. The right indent sent is 11376 minus the margin: 3:G is 58
// columns, 8352 twips, and sends 3024. J doubles its columns: 14J is 20 * 2 * 144 = 5760 and sends
// 5616.
const Case kCases[] = {
    {"StopsOfEachType", "|N5C:A7BO",
     Lines({kBegin, Stop(1, 720), Stop(4, 1440), Stop(2, 1008), kEnd, kB2})},
    {"EveryDigit", "|N0C1C2C3C4C5C6C7C8C9C:C;C<C=C>C?CO",
     Lines({kBegin, Stop(1, 0), Stop(1, 144), Stop(1, 288), Stop(1, 432), Stop(1, 576),
            Stop(1, 720), Stop(1, 864), Stop(1, 1008), Stop(1, 1152), Stop(1, 1296), Stop(1, 1440),
            Stop(1, 1584), Stop(1, 1728), Stop(1, 1872), Stop(1, 2016), Stop(1, 2160), kEnd, kB2})},
    {"DigitsAreBase16", "|N10C1?CO", Lines({kBegin, Stop(1, 2304), Stop(1, 4464), kEnd, kB2})},
    // Bytes outside the table are digits with their distance from '0'.
    {"OtherBytesCountAsDigits", "|NNCPCaC2 C\x80"s + "C3\0CO"s,
     Lines({kBegin, Stop(1, 4320), Stop(1, 4608), Stop(1, 7056), Stop(1, 2304), Stop(1, 11520),
            Stop(1, 0), kEnd, kB2})},
    {"LettersResetTheNumber", "|N5C3C5L3AO",
     Lines({kBegin, Stop(1, 720), Stop(1, 432), Stop(4, 432), kEnd, kB2})},
    {"LeftIndentSingleSpacing", "|N5DO",
     Lines({Spacing(240), kBegin, kEnd, Indents(720, 0, 720), kB2})},
    {"LeftIndentDoubleSpacing", "|N2FO",
     Lines({Spacing(480), kBegin, kEnd, Indents(288, 0, 288), kB2})},
    {"LeftIndentOneAndHalfSpacing", "|N2KO",
     Lines({Spacing(360), kBegin, kEnd, Indents(288, 0, 288), kB2})},
    {"LeftIndentHalfSpacing", "|N2MO",
     Lines({Spacing(120), kBegin, kEnd, Indents(288, 0, 288), kB2})},
    {"RightMarginLeftAligned", "|N4?EO|N1EO",
     Lines({Align(1), kBegin, kEnd, Indents(0, 0, 0), kBegin, kEnd, Indents(0, 11232, 0), kB2})},
    {"RightMarginJustified", "|N3:GO|N3:GO",
     Lines({Align(4), kBegin, kEnd, Indents(0, 3024, 0), kBegin, kEnd, Indents(0, 3024, 0), kB2})},
    {"AlignmentsAsMetBeforeTheList", "|N5D3:G4?EO",
     Lines({Spacing(240), Align(4), Align(1), kBegin, kEnd, Indents(720, 0, 720), kB2})},
    {"HangingIndent", "|N5DO|N8HO",
     Lines({Spacing(240), kBegin, kEnd, Indents(720, 0, 720), kBegin, Stop(1, 1152), kEnd,
            Indents(1152, 0, 720), kB2})},
    {"FirstLineIndent", "|N3I5DO", Lines({Spacing(240), kBegin, kEnd, Indents(720, 0, 1152), kB2})},
    {"FirstLineIndentKeepsEarlierLeftIndent", "|N5DO|N3IO",
     Lines({Spacing(240), kBegin, kEnd, Indents(720, 0, 720), kBegin, kEnd, Indents(720, 0, 1152),
            kB2})},
    {"FirstIndentResetByEachRuler", "|N3I5DO|N1DO",
     Lines({Spacing(240), kBegin, kEnd, Indents(720, 0, 1152), Spacing(240), kBegin, kEnd,
            Indents(144, 0, 144), kB2})},
    {"NoIndentsWithoutIndentLetters", "|N3I5DO|N2CO",
     Lines({Spacing(240), kBegin, kEnd, Indents(720, 0, 1152), kBegin, Stop(1, 288), kEnd, kB2})},
    // Both flags: the changed indents first, then the hanging form.
    {"FirstLineThenHanging", "|N3I8HO",
     Lines({kBegin, Stop(1, 1152), kEnd, Indents(1152, 0, 1152), Indents(1152, 0, 0), kB2})},
    {"HangingThenFirstLine", "|N8H3IO",
     Lines({kBegin, Stop(1, 1152), kEnd, Indents(1152, 0, 1584), Indents(1152, 0, 432), kB2})},
    {"CentredCountsDoubleColumns", "|N14J5DO",
     Lines({Align(3), Spacing(240), kBegin, kEnd, Indents(720, 5616, 720), kB2})},
    {"CentredSentEveryTime", "|N14J14JO", Lines({Align(3), Align(3), kBegin, kEnd, kB2})},
    {"CentredTakesLow16BitsSigned", "|N18000J1DO",
     Lines({Align(3), Spacing(240), kBegin, kEnd, Indents(144, 9448560, 144), kB2})},
    {"CentredMinusOne", "|N????J1DO",
     Lines({Align(3), Spacing(240), kBegin, kEnd, Indents(144, 11664, 144), kB2})},
    {"PositionTakesLow16BitsSigned", "|N8000C10005CO",
     Lines({kBegin, Stop(1, -4718592), Stop(1, 720), kEnd, kB2})},
    {"RightMarginFromNegativeColumns", "|N8000EO",
     Lines({Align(1), kBegin, kEnd, Indents(0, 4729968, 0), kB2})},
    // Numbers far beyond 32 bits wrap; so do runs of bytes below '0'.
    {"HugeNumberWraps",
     "|N" + Repeat("?", 20) + "C" + Repeat("/", 12) + "C" + Repeat("?", 20) + "DO",
     Lines({Spacing(240), kBegin, Stop(1, -144), Stop(1, -629136), kEnd, Indents(-144, 0, -144),
            kB2})},
    {"AtNulIsAFiller", "|N1@\0"s + "0C5@\0C@\0"s + "6CO",
     Lines({kBegin, Stop(1, 2304), Stop(1, 720), Stop(1, 864), kEnd, kB2})},
    {"AtOtherDropsTheStops", "|N5C6A@7B8CO",
     Lines({kBegin, Stop(2, 1008), Stop(1, 1152), kEnd, kB2})},
    {"AtOtherResetsTheNumber", "|N5@3CO", Lines({kBegin, Stop(1, 432), kEnd, kB2})},
    {"AtBeforeLetter", "|N5C@CO", Lines({kBegin, Stop(1, 0), kEnd, kB2})},
    {"EndBeforeO", "|N5C5D",
     Lines({Spacing(240), kBegin, Stop(1, 720), kEnd, Indents(720, 0, 720), kB2})},
    {"EndAfterAt", "|N5C@", Lines({kBegin, kEnd, kB2})},
    {"EndAfterDigit", "|N5", Lines({kBegin, kEnd, kB2})},
    {"EndRightAfterN", "|N", Lines({kBegin, kEnd, kB2})},
    {"TextAfterTheRuler", "|N5COab|Jc",
     Lines({kBegin, Stop(1, 720), kEnd, "c:ab", kB1, "c:c", kB2})},
    {"NinetyNineStops", "|N" + Repeat("1C", 100) + "O",
     Lines({kBegin}) + RepeatLine(Stop(1, 144), 99) + Lines({kEnd, kB2})},
    {"NinetyNineStopsOfOtherTypes", "|N" + Repeat("1B", 99) + "2A3CO",
     Lines({kBegin}) + RepeatLine(Stop(2, 144), 99) + Lines({kEnd, kB2})},
    {"HangingAtTheLimitAddsNoStop", "|N" + Repeat("1C", 99) + "5HO",
     Lines({kBegin}) + RepeatLine(Stop(1, 144), 99) + Lines({kEnd, Indents(720, 0, 0), kB2})},
    {"HangingBelowTheLimitAddsItsStop", "|N" + Repeat("1C", 98) + "5HO",
     Lines({kBegin}) + RepeatLine(Stop(1, 144), 98) +
         Lines({Stop(1, 720), kEnd, Indents(720, 0, 0), kB2})},
    {"AtOtherEmptiesAFullList", "|N" + Repeat("1C", 99) + "@2CO",
     Lines({kBegin, Stop(1, 288), kEnd, kB2})},
};

class Ruler : public ::testing::TestWithParam<Case> {};

TEST_P(Ruler, GoldenTrace) { ExpectEverywhere(GetParam().body, GetParam().want); }

// The case name becomes part of the test name, so each name in kCases must be unique and hold only
// letters and digits, or GoogleTest refuses to register the suite.
INSTANTIATE_TEST_SUITE_P(Rulers, Ruler, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

// ------------------------------------------------------------ fields

int32_t I32(const uint8_t *block, size_t offset) {
  int32_t v;
  // Copying the bytes avoids an unaligned or wrongly typed read from the byte block. The value is
  // taken in the byte order of the machine running the test.
  std::memcpy(&v, block + offset, sizeof v);
  return v;
}
int16_t I16(const uint8_t *block, size_t offset) {
  int16_t v;
  std::memcpy(&v, block + offset, sizeof v);
  return v;
}

// Byte offsets into the save block, which must follow any change to its layout. The tab positions
// are 32-bit, so entry i lies at 36 + 4 * i and the last of 99 at 428. The record remainder is
// 16-bit and the alignment a single byte.
constexpr size_t kRulerPos = 8, kRulerRecordLeft = 12, kLeftIndent = 20, kRightMargin = 24,
                 kFirstIndent = 32, kTabPos = 36, kAlignment = 443;

// The save block at the first paragraph break.
std::array<uint8_t, DX_SAVE_BLOCK_SIZE> BlockAtFirstBreak(const Bytes &file) {
  RunOptions o;
  o.stopAt = [](int k) { return k == 1; };
  const RunResult r = Run(file, o);
  EXPECT_EQ(r.stops.size(), 1u);
  // Without a stop there is no block to index, so a zeroed one is returned. The expectation above
  // has already failed the test by then.
  return r.stops.empty() ? std::array<uint8_t, DX_SAVE_BLOCK_SIZE>{} : r.stops[0].block;
}

TEST(RulerFields, TabPositionsBeyondThisRulerKeepOlderValues) {
  // The first ruler fills entries 0 to 2 with 144, 288 and 432. The second has one stop and
  // overwrites entry 0 alone, so the others keep their old values and entry 3 was never written.
  const auto b = BlockAtFirstBreak(Dx31("|N1C2C3CO|N5CO|J"));
  EXPECT_EQ(I32(b.data(), kTabPos + 0), 720);
  EXPECT_EQ(I32(b.data(), kTabPos + 4), 288);
  EXPECT_EQ(I32(b.data(), kTabPos + 8), 432);
  EXPECT_EQ(I32(b.data(), kTabPos + 12), 0);
}

TEST(RulerFields, NinetyNineStopsFillNinetyNineEntries) {
  // The 2C is stop 99 and lands in entry 98. The 3C would be stop 100 and is dropped, which leaves
  // entry 99 at zero.
  const auto b = BlockAtFirstBreak(Dx31("|N" + Repeat("1C", 98) + "2C3CO|J"));
  EXPECT_EQ(I32(b.data(), kTabPos + 4 * 97), 144);
  EXPECT_EQ(I32(b.data(), kTabPos + 4 * 98), 288);
  EXPECT_EQ(I32(b.data(), kTabPos + 4 * 99), 0);
}

// The values are those stored in the block, not those sent: firstIndent leaves out the left
// indent, and rightMargin is the margin itself before it is taken from 11376.
struct FieldCase {
  const char *body;
  int32_t leftIndent, rightMargin, firstIndent;
  int alignment;
};

TEST(RulerFields, IndentsMarginAndAlignment) {
  // In the second body the later ruler keeps the left indent of 720 but clears the first-line
  // indent, although it has no indent letter. In the third, H moves the earlier left indent of 720
  // into firstIndent and sets its own 8 columns, 1152.
  const FieldCase cases[] = {
      {"|N5D3I2EO|J", 720, 288, 432, 1},
      {"|N3I5DO|N2CO|J", 720, 11376, 0, 0},
      {"|N5DO|N8HO|J", 1152, 11376, 720, 0},
      // A stop skips the reset of alignment 3 that the paragraph end makes.
      {"|N14JO|J", 0, 5760, 0, 3},
      {"|N18000JO|J", 0, -9437184, 0, 3},
      {"|N3:GO|J", 0, 8352, 0, 4},
  };
  for (const FieldCase &c : cases) {
    SCOPED_TRACE(c.body);
    // With records of 2 the first record holds just "|N", so the rest of that ruler is read across
    // record boundaries and must leave the same fields.
    for (const Bytes &file : {Dx31(c.body), Dx30(c.body, {2})}) {
      const auto b = BlockAtFirstBreak(file);
      EXPECT_EQ(I32(b.data(), kLeftIndent), c.leftIndent);
      EXPECT_EQ(I32(b.data(), kRightMargin), c.rightMargin);
      EXPECT_EQ(I32(b.data(), kFirstIndent), c.firstIndent);
      EXPECT_EQ(b[kAlignment], c.alignment);
    }
  }
}

// rulerPos is the position just after the N, and rulerRecordLeft what was
// left of the record there: 0 when the N ended its record.
TEST(RulerFields, RulerPositionAndRecordLeft) {
  struct PosCase {
    const char *name;
    Bytes file;
    int32_t pos;
    int16_t left;
  };
  const std::string body = "ab|N5CO|J";
  // The body starts at 118 and the N is its fourth character, so DX 3.1 gives 122. One record adds
  // a two-byte length: 124, with 9 - 4 = 5 bytes left. Records of 3 put the N first in the second
  // record: 118 + 2 + 3 + 2 + 1 = 126, with 2 left.
  const PosCase cases[] = {
      {"DX 3.1", Dx31(body), 122, 0},
      {"DX 3.0, one record", Dx30(body), 124, 5},
      {"DX 3.0, records of 4", Dx30(body, {4}), 124, 0},
      {"DX 3.0, records of 3", Dx30(body, {3}), 126, 2},
  };
  for (const PosCase &c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = BlockAtFirstBreak(c.file);
    EXPECT_EQ(I32(b.data(), kRulerPos), c.pos);
    EXPECT_EQ(I16(b.data(), kRulerRecordLeft), c.left);
  }
}

// ------------------------------------------------------- later calls

const Trace kRuler =
    Lines({Spacing(240), kBegin, Stop(1, 720), Stop(4, 1440), kEnd, Indents(432, 0, 432)});

// A later call sends the ruler again before anything else, from wherever
// the records cut it.
TEST(RulerResume, SentAgainAtTheStartOfALaterCall) {
  const std::string body = "x|N5C:A3DOa|Jb|Jc";
  // An uninterrupted read would send the ruler once. The two further copies come from the calls
  // that start after the first and second break, each ahead of that call's text.
  const Trace want = Lines({"SoSection(0, 0, 0)", "c:x"}) + kRuler + Lines({"c:a", kB1}) + kRuler +
                     Lines({"c:b", kB1}) + kRuler + Lines({"c:c", kB2});
  for (Resume r : {Resume::kContinue, Resume::kRestore, Resume::kFresh}) {
    RunOptions o;
    o.stopAt = [](int) { return true; };
    o.resume = r;
    SCOPED_TRACE(int(r));
    // The dxtest:: is needed here because a TEST body is a member of a class derived from
    // testing::Test, whose own private Run would be found first.
    EXPECT_TRACE(dxtest::Run(Dx31(body), o).trace, want);
    // The sizes run from one character per record to the whole body in one. At 3 the first record
    // ends right after the N, so the remembered place has nothing left in its record.
    for (uint16_t k = 1; k <= body.size(); ++k) {
      SCOPED_TRACE("records of " + std::to_string(k));
      EXPECT_TRACE(dxtest::Run(Dx30(body, {k}), o).trace, want);
    }
  }
}

// A column number in the ruler's digits.
std::string Columns(uint32_t n) {
  std::string out;
  // Digits are added at the front, lowest first, and the loop body runs at least once, so 0 gives
  // "0". For example 297 is 1 * 256 + 2 * 16 + 9 and gives "129".
  do {
    out.insert(out.begin(), char('0' + n % 16));
    n /= 16;
  } while (n != 0);
  return out;
}

// A full ruler is sent again whole.  Its H takes the left indent that the
// first reading left as the first-line indent.
TEST(RulerResume, FullRulerSentAgain) {
  std::string ruler = "|N";
  Trace stops;
  // Every stop gets its own position, from 3 to 297 columns, so a stop lost, repeated or out of
  // order when the ruler is sent again shows in the trace.
  for (uint32_t j = 1; j <= 99; ++j) {
    ruler += Columns(j * 3) + "C";
    stops.push_back(Stop(1, int32_t(j * 3 * 144)));
  }
  // The list is full by now, so this H adds no stop and only sets the left indent to 720.
  ruler += "5HO";
  const Trace list = Lines({kBegin}) + stops + Lines({kEnd});
  // On the first reading the earlier left indent is 0, so the last value sent is 0. On the second
  // it is the 720 left by the first, so the same ruler sends 720 there.
  const Trace want = Lines({"SoSection(0, 0, 0)"}) + list +
                     Lines({Indents(720, 0, 0), "c:a", kB1}) + list +
                     Lines({Indents(720, 0, 720), "c:b", kB2});
  RunOptions o;
  o.stopAt = [](int) { return true; };
  // With a fresh record the 720 can reach the second call only through the save block.
  o.resume = Resume::kFresh;
  EXPECT_TRACE(dxtest::Run(Dx31(ruler + "a|Jb"), o).trace, want);
  EXPECT_TRACE(dxtest::Run(Dx30(ruler + "a|Jb", {7}), o).trace, want);
}

// One document driven call by call.
struct Doc {
  MemFile file;
  Recorder rec;
  // Members are initialised in the order they are declared, so file and rec must stay above doc,
  // which is built on them, and proc and stream below it. Destruction runs the other way and ends
  // doc before the file and recorder it uses.
  Document doc{file, rec};
  DxProc *proc = doc.proc;
  DxStream *stream = doc.stream;
  explicit Doc(Bytes bytes) : file(std::move(bytes)) {}
  std::array<uint8_t, DX_SAVE_BLOCK_SIZE> Data() {
    std::array<uint8_t, DX_SAVE_BLOCK_SIZE> b{};
    VwGetData(b.data(), proc);
    return b;
  }
};

// A call that starts at the first body byte has no ruler to send, whatever
// the block says, and forgets the ruler; a call at position 0 leaves rulerPos
// alone and sends nothing either.
TEST(RulerResume, NotSentAtTheBodyStartNorAtZero) {
  const std::string body = "a|J|N5CO|Jb";
  RunOptions o;
  // Stopping at the second break gives a block saved after the ruler was read. The N is the fifth
  // body character, so rulerPos is 118 + 5 = 123.
  o.stopAt = [](int k) { return k == 2; };
  const RunResult first = dxtest::Run(Dx31(body), o);
  ASSERT_EQ(first.stops.size(), 1u);
  const auto &withRuler = first.stops[0].block;
  // Guards the two parts below, which would prove nothing if the block held no ruler.
  ASSERT_EQ(I32(withRuler.data(), kRulerPos), 123);

  {
    Doc d(Dx31(body));
    // The call has to end at the first break. Reading further would meet the document's own ruler
    // and set rulerPos anew, hiding whether it was cleared.
    d.rec.stopAt = [](int) { return true; };
    VwSetData(withRuler.data(), d.proc);
    EXPECT_EQ(VwStreamRead(d.stream, d.proc), 0);
    EXPECT_TRACE(d.rec.trace, Lines({"c:a", kB1}));
    // The block brought in 123, so a 0 here shows that the read itself cleared it.
    EXPECT_EQ(I32(d.Data().data(), kRulerPos), 0);
  }
  {
    Doc d(Dx31(body));
    d.rec.stopAt = [](int) { return true; };
    VwSetData(withRuler.data(), d.proc);
    const int32_t zero = 0;
    // The seek moves the stream off the body start where opening left it, and it comes after
    // VwSetData so that the read begins at 0 with the ruler still set.
    VwStreamSeek(d.stream, &zero);
    EXPECT_EQ(VwStreamRead(d.stream, d.proc), 0);
    // The header's first byte is read as text; its NULs are control bytes.
    EXPECT_TRACE(d.rec.trace, Lines({"c:Da", kB1}));
    EXPECT_EQ(I32(d.Data().data(), kRulerPos), 123);
  }
}

}  // namespace
}  // namespace dxtest
