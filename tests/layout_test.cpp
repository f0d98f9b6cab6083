// |L layout directives and line marks, and |I indent markers in and out of
// joined text.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_host.h"

namespace dxtest {
namespace {

// The recorder's last call for a body that is read to its end. It closes the expected traces
// below, so a read that stops early, or sends something after the end, fails the comparison.
const std::string kEnd = "SoBreak(2, 0)";

// One table row. The body is bare markup without a file header, which Dx31 or Dx30 adds, so the
// same row can be read in both packagings. The trace has to list every call of the whole read, in
// order, because an unexpected extra call is as much a failure as a missing one.
struct Case {
  const char *name;
  std::string body;
  Trace want;
};

// Joins the parts in the order given, copying them, so a shared trace such as kRulerSends can be
// used several times in one expectation. An empty part adds nothing, which Sends({}) relies on.
Trace Cat(std::initializer_list<Trace> parts) {
  Trace t;
  for (const Trace &p : parts) t.insert(t.end(), p.begin(), p.end());
  return t;
}

// ------------------------------------------------------------ directives

// A directive as a document writes it: {) right before |L opens it, and the
// text runs to the next |L.  The |L after it must send nothing (the mode is 2
// now) and the text after it must come first and whole, so none of the
// directive leaks out and the look-ahead of 30 returned to where it began.
const char kAfter[] = "and the text goes on well past the look-ahead";

// Positions named in the test cases count from 0 at the first character of this text, just after
// {(. The text must not hold a plain |L of its own, as that would end the directive early; a
// doubled bar before the L does not.
std::string Directive(const std::string &text) {
  return "{)|L{(" + text + "|L|L" + kAfter;
}

// Sends({}) does not mean an empty trace. It says that the directive was swallowed without a call
// of its own, while the text after it still arrives in full, followed by the end.
Trace Sends(std::initializer_list<std::string_view> lines) {
  return Cat({Lines(lines), Lines({std::string("c:") + kAfter, kEnd})});
}

// The 30-character look-ahead returns to a remembered place, so the result
// may not depend on the DX 3.0 record framing; "{)|L" stays in one record,
// and records of 7 leave the look-ahead inside a record.
void ExpectBothVariants(const Case &c) {
  // Names the row in any failure below, since all three reads report from the same source lines
  // for every case.
  SCOPED_TRACE(c.name);
  EXPECT_TRACE(Read(Dx31(c.body)), c.want);
  // The first record is exactly the four characters of "{)|L". The next one, of three, ends after
  // {( and the first keyword letter, so the look-ahead has to cross a record boundary and still
  // find its way back.
  EXPECT_TRACE(Read(Dx30(c.body, {4, 3})), c.want);
  EXPECT_TRACE(Read(Dx30(c.body, {4, 7})), c.want);
}

// The value sent is 240 divided by the number with the remainder dropped: 7 gives 34, and 20 gives
// 12. Numbers from 1 to 20 are accepted; with 0 or 21 nothing is sent, but the directive is still
// consumed.
TEST(Directive, HorizontalPitch) {
  // A lone digit is replaced by a later one, so 1x2 reads as 2 and sends 240 / 2 = 120. After a
  // pair of digits the tens stay and a later digit replaces the units: 12x3 reads as 13 and sends
  // 240 / 13 = 18. Digits inside the keyword go through the same rule, so hor12ontal_pitch 3 is
  // also 13.
  const Case cases[] = {
      {"12", Directive("HORIZONTAL_PITCH 12"), Sends({"SoPitch(20)"})},
      {"7", Directive("horizontal_pitch 7"), Sends({"SoPitch(34)"})},
      {"1", Directive("Horizontal_Pitch 1"), Sends({"SoPitch(240)"})},
      {"20", Directive("horizontal_pitch 20"), Sends({"SoPitch(12)"})},
      {"1x2: the last single digit", Directive("horizontal_pitch 1x2"), Sends({"SoPitch(120)"})},
      {"12x3: the pair's tens stay", Directive("horizontal_pitch 12x3"), Sends({"SoPitch(18)"})},
      {"123: a pair, then a single digit", Directive("horizontal_pitch 123"),
       Sends({"SoPitch(18)"})},
      {"0 is no value", Directive("horizontal_pitch 0"), Sends({})},
      {"21 is too large", Directive("horizontal_pitch 21"), Sends({})},
      {"no number", Directive("horizontal_pitch"), Sends({})},
      {"a bar and another letter inside the number", Directive("horizontal_pitch 1|x2"),
       Sends({"SoPitch(120)"})},
      {"a doubled bar hides the L after it", Directive("horizontal_pitch 12||Lab"),
       Sends({"SoPitch(20)"})},
      {"positions 3 to 9 are not examined", Directive("HORxxxxxxx_P 12"),
       Sends({"SoPitch(20)"})},
      {"digits of the keyword count", Directive("hor12ontal_pitch 3"), Sends({"SoPitch(18)"})},
      {"not _ at 10", Directive("horizontal-pitch 12"), Sends({})},
      {"not p at 11", Directive("horizontal_qitch 12"), Sends({})},
      {"not o at 1", Directive("hxrizontal_pitch 12"), Sends({})},
  };
  for (const Case &c : cases) ExpectBothVariants(c);
}

// Number reading and the limit of 20 are those of the horizontal pitch, but the dividend is 1440:
// 7 gives 205, and 12x3 reads as 13 and gives 110. The underscore is looked for at position 8
// instead of 10, because the keyword is two letters shorter.
TEST(Directive, VerticalPitch) {
  const Case cases[] = {
      {"6", Directive("Vertical_Pitch 6"), Sends({"SoSpacing(3, 240, 0, 0)"})},
      {"8", Directive("VERTICAL_PITCH 8"), Sends({"SoSpacing(3, 180, 0, 0)"})},
      {"7 drops the remainder", Directive("vertical_pitch 7"), Sends({"SoSpacing(3, 205, 0, 0)"})},
      {"20", Directive("vertical_pitch 20"), Sends({"SoSpacing(3, 72, 0, 0)"})},
      {"1x2", Directive("vertical_Pitch 1x2"), Sends({"SoSpacing(3, 720, 0, 0)"})},
      {"12x3", Directive("vertical_pitch 12x3"), Sends({"SoSpacing(3, 110, 0, 0)"})},
      {"0", Directive("vertical_pitch 0"), Sends({})},
      {"21", Directive("vertical_pitch 21"), Sends({})},
      {"positions 3 to 7 are not examined", Directive("VERxxxxx_P 6"),
       Sends({"SoSpacing(3, 240, 0, 0)"})},
      {"not _ at 8", Directive("vertical pitch 6"), Sends({})},
      {"the horizontal positions do not make a vertical pitch", Directive("verticalxx_pitch 6"),
       Sends({})},
  };
  for (const Case &c : cases) ExpectBothVariants(c);
}

// JUSTIFY_ON has its underscore at 7, O at 8 and N at 9. JUSTIFY_OFF agrees up to position 8 and
// has F at 9, so that one position is what keeps it from switching justification on.
TEST(Directive, Justification) {
  const Case cases[] = {
      {"capitals", Directive("JUSTIFY_ON"), Sends({"SoCommand(12, 4, 0, 0)"})},
      {"mixed case", Directive("Justify_On"), Sends({"SoCommand(12, 4, 0, 0)"})},
      {"positions 3 to 6 are not examined", Directive("jusQ#z9_oN"),
       Sends({"SoCommand(12, 4, 0, 0)"})},
      {"off", Directive("JUSTIFY_OFF"), Sends({})},
      {"nothing at 9", Directive("JUSTIFY_O"), Sends({})},
      {"not _ at 7", Directive("JUSTIFY ON"), Sends({})},
      {"a number is not read", Directive("justify_on 12"), Sends({"SoCommand(12, 4, 0, 0)"})},
      {"a doubled bar hides the L after it", Directive("justify_on||Lab"),
       Sends({"SoCommand(12, 4, 0, 0)"})},
      {"an unknown keyword", Directive("pitch 12"), Sends({})},
      {"no keyword", Directive(""), Sends({})},
  };
  for (const Case &c : cases) ExpectBothVariants(c);
}

// The directive's alignment must be remembered when the ruler is read. The ruler follows in the
// same document, and its G adds no second SoCommand(12, 4, 0, 0) to the trace.
TEST(Directive, JustificationSetsAlignment) {
  // The ruler's G asks for alignment 4 only when it is not 4 already.
  EXPECT_TRACE(Read(Dx31("{)|L{(justify_on|L|N4?GO")),
               Lines({"SoCommand(12, 4, 0, 0)", "SoCommand(21, 0, 0, 0)", "SoCommand(23, 0, 0, 0)",
                      "SoCommand(13, 0, 0, 0)", kEnd}));
}

// The end of the data closes a directive just as |L would: a complete value is still sent, even
// when its last digit is the last byte. An incomplete keyword sends nothing, and its letters must
// not appear as text.
TEST(Directive, CutOffByTheEndOfTheData) {
  const Case cases[] = {
      {"after the number", "{)|L{(horizontal_pitch 12", Lines({"SoPitch(20)", kEnd})},
      {"right after a single digit", "{)|L{(horizontal_pitch 1", Lines({"SoPitch(240)", kEnd})},
      {"after the closing bar", "{)|L{(horizontal_pitch 12|", Lines({"SoPitch(20)", kEnd})},
      {"vertical, right after a digit", "{)|L{(vertical_pitch 6",
       Lines({"SoSpacing(3, 240, 0, 0)", kEnd})},
      {"justification complete", "{)|L{(justify_on", Lines({"SoCommand(12, 4, 0, 0)", kEnd})},
      {"justification short of 9", "{)|L{(justify_o", Lines({kEnd})},
      {"inside the keyword", "{)|L{(hor", Lines({kEnd})},
      {"right after {(", "{)|L{(", Lines({kEnd})},
      {"right after the opening |L", "{)|L", Lines({kEnd})},
  };
  for (const Case &c : cases) {
    ExpectBothVariants(c);
    // Run is needed besides Read because the trace does not show how many calls the read took. The
    // namespace must be spelled out: a TEST body is a member of a class derived from
    // testing::Test, whose own private Run would be found first.
    const RunResult r = dxtest::Run(Dx31(c.body));
    EXPECT_TRUE(r.ended) << c.name;
    // These bodies contain no paragraph break and nothing asks for a stop, so a second call would
    // mean that the first one returned before the end.
    EXPECT_EQ(r.readCalls, 1) << c.name;
  }
}

// What |L does depends on the mode: 0 and 3 send SoSpecial(4), while 2 sends nothing.
TEST(Directive, ModesOfTheLineCode) {
  const Case cases[] = {
      {"text not beginning with {( is body text", "{)|L(horizontal_pitch 12|Lz",
       Lines({"c:(horizontal_pitch 12z", kEnd})},
      {"[ is not folded into a brace", "{)|L[(horizontal_pitch 12|Lz",
       Lines({"c:[(horizontal_pitch 12z", kEnd})},
      {"a brace and another code is body text", "{)|L{)abc|Lz",
       Lines({"SoCommand(8, 11, 1, 0)", "c:abcz", kEnd})},
      {"mode 0: a line mark", "a|Lb", Lines({"c:a", "SoSpecial(4)", "c:b", kEnd})},
      {"joined text: nothing", "{'a|Lb", Lines({"c:ab", kEnd})},
      {"joined inside an indent context is not bit 0", "|I{'a|Lb",
       Lines({"SoSpecial(1)", "c:a", "SoSpecial(4)", "c:b", kEnd})},
      {"mode 2 from {+", "{+|La|Lb", Lines({"c:ab", kEnd})},
      {"mode 3 acts as mode 0", "{+|Ja|Lb",
       Lines({"SoCommand(12, 3, 0, 0)", "c:a", "SoSpecial(4)", "c:b", kEnd})},
      {"{* ends mode 2", "{)|L{(vertical_pitch 6|L{*|Lz",
       Lines({"SoSpacing(3, 240, 0, 0)", "SoSpecial(4)", "c:z", kEnd})},
      {"{( does not end mode 2", "{)|L{(vertical_pitch 6|L{(|Lz",
       Lines({"SoSpacing(3, 240, 0, 0)", "SoCommand(8, 11, 0, 0)", "c:z", kEnd})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRACE(Read(Dx31(c.body)), c.want);
  }
}

// --------------------------------------------------------- indent markers

// Tab stops at 720 and 1440 twips.
const char kRuler[] = "|N5C:AO";
// Everything the ruler sends, in order. The same list is expected once where the ruler is read and
// again wherever its settings are restored, so a change to kRuler must be matched here.
const Trace kRulerSends = Lines({"SoCommand(21, 0, 0, 0)", "SoTabStop(1, 0, 32, 720)",
                                 "SoTabStop(4, 46, 32, 1440)", "SoCommand(23, 0, 0, 0)"});

// The ruler comes first so that its stops are known before any marker in the body; its calls
// therefore lead the expected trace.
std::string Ruled(const std::string &body) { return kRuler + body; }

// Without a join a marker never moves the indents: no SoCommand(13, ...) appears even when a ruler
// supplies stops, and spaces after the marker remain text.
TEST(IndentMarker, OutsideJoinedText) {
  const Case cases[] = {
      {"a tab", "a|Ib", Lines({"c:a", "SoSpecial(1)", "c:b", kEnd})},
      {"spaces after it are kept", "a|I  b",
       Lines({"c:a", "SoSpecial(1)", "SoChar(0x20)", "SoChar(0x20)", "c:b", kEnd})},
      {"with a ruler, still only a tab", Ruled("a|Ib"),
       Cat({kRulerSends, Lines({"c:a", "SoSpecial(1)", "c:b", kEnd})})},
      {"the brace form: the code, then the tab", "|I{%  b",
       Lines({"SoCommand(8, 4, 1, 0)", "SoSpecial(1)", "SoChar(0x20)", "SoChar(0x20)", "c:b",
              kEnd})},
      {"at the end of the data", "a|I", Lines({"c:a", "SoSpecial(1)", kEnd})},
      {"brace at the end of the data", "a|I{", Lines({"c:a", "SoSpecial(1)", kEnd})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRACE(Read(Dx31(c.body)), c.want);
  }
}

// In SoCommand(13, left, right, first) the left indent is the stop belonging to the marker's
// number on the line. At the start of a line no tab is sent and first equals left. After text a
// tab comes before the command and first is the previous stop, except for the first marker, which
// uses its own: with stops 720, 1440 and 1584 the pairs are 720/720, 1440/720 and 1584/1440.
TEST(IndentMarker, InJoinedText) {
  const Case cases[] = {
      {"at the start of the line", Ruled("{'|Iab"),
       Cat({kRulerSends, Lines({"SoCommand(13, 720, 0, 720)", "c:ab", kEnd})})},
      {"after text", Ruled("{'1.|Iab"),
       Cat({kRulerSends,
            Lines({"c:1.", "SoSpecial(1)", "SoCommand(13, 720, 0, 720)", "c:ab", kEnd})})},
      {"a second marker after text", Ruled("{'1.|Ia|Ib"),
       Cat({kRulerSends, Lines({"c:1.", "SoSpecial(1)", "SoCommand(13, 720, 0, 720)", "c:a",
                                "SoSpecial(1)", "SoCommand(13, 1440, 0, 720)", "c:b", kEnd})})},
      {"two markers at the start of the line", Ruled("{'|I|Ia"),
       Cat({kRulerSends,
            Lines({"SoCommand(13, 720, 0, 720)", "SoCommand(13, 1440, 0, 1440)", "c:a", kEnd})})},
      {"a third marker takes the stop before as first indent", "|N5C:A;CO{'x|I|I|Iy",
       Lines({"SoCommand(21, 0, 0, 0)", "SoTabStop(1, 0, 32, 720)", "SoTabStop(4, 46, 32, 1440)",
              "SoTabStop(1, 0, 32, 1584)", "SoCommand(23, 0, 0, 0)", "c:x", "SoSpecial(1)",
              "SoCommand(13, 720, 0, 720)", "SoSpecial(1)", "SoCommand(13, 1440, 0, 720)",
              "SoSpecial(1)", "SoCommand(13, 1584, 0, 1440)", "c:y", kEnd})},
      {"the right indent from the ruler's margin", "|N5C:A3?EO{'|Ia",
       Lines({"SoCommand(12, 1, 0, 0)", "SoCommand(21, 0, 0, 0)", "SoTabStop(1, 0, 32, 720)",
              "SoTabStop(4, 46, 32, 1440)", "SoCommand(23, 0, 0, 0)",
              "SoCommand(13, 0, 2304, 0)", "SoCommand(13, 720, 2304, 720)", "c:a", kEnd})},
      {"spaces after it are dropped", Ruled("{'x|I   y"),
       Cat({kRulerSends,
            Lines({"c:x", "SoSpecial(1)", "SoCommand(13, 720, 0, 720)", "c:y", kEnd})})},
      {"the brace form counts no marker", Ruled("{'x|I{% y|Iz"),
       Cat({kRulerSends, Lines({"c:x", "SoCommand(8, 4, 1, 0)", "SoSpecial(1)", "c:y",
                                "SoSpecial(1)", "SoCommand(13, 720, 0, 720)", "c:z", kEnd})})},
      {"a joined line end starts the count again", Ruled("{'a|Ib|Jc|Id"),
       Cat({kRulerSends,
            Lines({"c:a", "SoSpecial(1)", "SoCommand(13, 720, 0, 720)", "c:b", "SoSpecial(3)",
                   "SoChar(0x20)", "c:c", "SoSpecial(1)", "SoCommand(13, 720, 0, 720)", "c:d",
                   kEnd})})},
      {"at the end of the data", Ruled("{'a|I"),
       Cat({kRulerSends, Lines({"c:a", "SoSpecial(1)", "SoCommand(13, 720, 0, 720)", kEnd})})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRACE(Read(Dx31(c.body)), c.want);
    EXPECT_TRACE(Read(Dx30(c.body, {3})), c.want);
  }
}

// Indents a marker sent hold through its paragraph's break; the ruler's own
// settings come back before the break of a later paragraph.
TEST(IndentMarker, RulerSentAgainAtALaterParagraphEnd) {
  // The first row also shows that restoring happens once: the ruler returns before the second
  // break and is absent before the third. In the last row each of the two paragraphs with a marker
  // leads to its own restore.
  const Case cases[] = {
      // Both {& close the join, so the break sees joinFlags bit 0 clear.
      {"join closed: at the next paragraph without a marker",
       Ruled("{'1.|Iab{&{&|Jcd|Jef|Jgh"),
       Cat({kRulerSends, Lines({"c:1.", "SoSpecial(1)", "SoCommand(13, 720, 0, 720)", "c:ab",
                                "SoSpecial(3)", "SoBreak(1, 0)", "c:cd"}),
            kRulerSends, Lines({"SoBreak(1, 0)", "c:ef", "SoBreak(1, 0)", "c:gh", kEnd})})},
      // One {& inside the indent context leaves joinFlags bit 0 set.
      {"bit 0 still set: at the next break", Ruled("{'|Iab{&|Jcd|Jef"),
       Cat({kRulerSends, Lines({"SoCommand(13, 720, 0, 720)", "c:ab", "SoSpecial(3)",
                                "SoBreak(1, 0)", "c:cd", "SoSpecial(3)"}),
            kRulerSends, Lines({"SoBreak(1, 0)", "c:ef", kEnd})})},
      {"bit 0 still set: also when that paragraph had a marker",
       Ruled("{'|Ia{&|J{'|Ib{&|Jc|Jd"),
       Cat({kRulerSends,
            Lines({"SoCommand(13, 720, 0, 720)", "c:a", "SoSpecial(3)", "SoBreak(1, 0)",
                   "SoCommand(13, 720, 0, 720)", "c:b", "SoSpecial(3)"}),
            kRulerSends, Lines({"SoBreak(1, 0)", "c:c", "SoSpecial(3)"}), kRulerSends,
            Lines({"SoBreak(1, 0)", "c:d", kEnd})})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRACE(Read(Dx31(c.body)), c.want);
    EXPECT_TRACE(Read(Dx30(c.body, {3})), c.want);
  }
}

// tabPos has 100 entries: a marker beyond the hundredth on one line is only a
// tab, and the spaces after it are left to the line logic.
TEST(IndentMarker, MoreThanOneHundredOnALine) {
  // Only the ruler's two stops are nonzero. The remaining entries are zero by aggregate
  // initialization, so markers 3 to 100 are expected to send a left indent of 0.
  const int32_t tabPos[100] = {720, 1440};  // the rest of a new record is 0
  for (bool textFirst : {true, false}) {
    SCOPED_TRACE(textFirst ? "after text" : "at the start of the line");
    std::string body = Ruled(textFirst ? "{'x" : "{'");
    // Two markers more than the table holds, so that passing the limit is tested both when it is
    // first reached and once more after that.
    for (int k = 0; k < 102; ++k) body += "|I";
    body += " y";

    Trace want = kRulerSends;
    // Calls are written out in full from here on, because the c: shorthand is expanded by Lines
    // and these strings do not pass through it.
    if (textFirst) want.push_back("SoChar(0x78) x");
    for (int k = 1; k <= 100; ++k) {
      const int32_t left = tabPos[k - 1];
      // After text, marker 1 sends 720/720, marker 2 sends 1440/720, marker 3 sends 0/1440 and
      // marker 4 onwards 0/0. The test for k == 1 also keeps the index k - 2 from going below
      // zero.
      const int32_t first = textFirst ? (k == 1 ? tabPos[0] : tabPos[k - 2]) : left;
      if (textFirst) want.push_back("SoSpecial(1)");
      want.push_back("SoCommand(13, " + std::to_string(left) + ", 0, " + std::to_string(first) +
                     ")");
    }
    // Markers 101 and 102 send a tab even at the start of the line, where the hundred before them
    // sent only the indent command.
    want.push_back("SoSpecial(1)");
    want.push_back("SoSpecial(1)");
    if (textFirst) want.push_back("SoChar(0x20)");  // dropped at the start of a joined line
    want.push_back("SoChar(0x79) y");
    want.push_back(kEnd);
    EXPECT_TRACE(Read(Dx31(body)), want);
  }
}

}  // namespace
}  // namespace dxtest
