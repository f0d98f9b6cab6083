// The |H escape sequences: the head with its fillers and attribute codes, the
// selectors, control blocks skipped whole, and the end of the data anywhere
// inside them.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_host.h"

namespace dxtest {
namespace {

// Each expected trace in these tests ends with this line, also where the data stops in the middle
// of a sequence.
const std::string kEnd = "SoBreak(2, 0)";

struct Case {
  const char *name;
  // A body with a NUL inside is built by Str with its length, since a plain literal would be cut
  // at the NUL: "|H@\0 !xyzMa" counts 11 bytes.
  std::string body;
  // The opening SoSection line is not listed. Tests that take their trace from Run have to remove
  // it before comparing.
  Trace want;
};

// Reads the bodies as DX 3.1 only; the control block test has its own loop because it adds DX 3.0.
// The case name is attached to each failure.
void ExpectAll(const Case *begin, const Case *end) {
  for (const Case *c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    EXPECT_TRACE(Read(Dx31(c->body)), c->want);
  }
}

TEST(Escape, Head) {
  // Read "|H@x{%@y @z2!Mw" from the left: @x is filler, {% sends the attribute command for 4, @y
  // is filler, the space ends the head, @z is filler again, and selector 2 takes ! and the M, so
  // that w is the first text. When another character stands where the space belongs, only that
  // character is lost and the text starts right after it; codes already read keep their effect, as
  // in "|H{#xAB".
  const Case cases[] = {
      {"NUL filler before the space", Str("|H@\0 !xyzMa", 11), Lines({"c:a", kEnd})},
      {"a filler is @ and any character", "|H@Q !xyzMa", Lines({"c:a", kEnd})},
      {"attribute codes are interpreted before the character",
       "|H{#{% 2!Mab",
       Lines({"SoCommand(8, 2, 1, 0)", "SoCommand(8, 4, 1, 0)", "SoChar(0xAD)", "c:ab", kEnd})},
      {"filler after the attribute codes", "|H{#@x 2!Mz",
       Lines({"SoCommand(8, 2, 1, 0)", "SoChar(0xAD)", "c:z", kEnd})},
      {"filler before the selector", "|H @x2!Mz", Lines({"SoChar(0xAD)", "c:z", kEnd})},
      {"NUL filler before the selector", Str("|H @\0!abMz", 10), Lines({"c:z", kEnd})},
      {"fillers in all three places", "|H@x{%@y @z2!Mw",
       Lines({"SoCommand(8, 4, 1, 0)", "SoChar(0xAD)", "c:w", kEnd})},
      {"no space: the character is dropped", "|HxAB", Lines({"c:AB", kEnd})},
      {"no space after a code", "|H{#xAB", Lines({"SoCommand(8, 2, 1, 0)", "c:AB", kEnd})},
      {"no space after a filler", Str("|H@\0xAB", 7), Lines({"c:AB", kEnd})},
      {"a bar in place of the space is dropped, its letter is text", "|H|Jz",
       Lines({"c:Jz", kEnd})},
      // After |I the head's {# only marks attribute 2 as pending.
      {"codes in the head see the indent context", "|Ix|H{# 2!Mz",
       Lines({"SoSpecial(1)", "c:x", "SoChar(0xAD)", "c:z", kEnd})},
  };
  ExpectAll(std::begin(cases), std::end(cases));
}

TEST(Escape, Selectors) {
  // The cases differ in who gets the parameters. A selector that skips takes everything through
  // the M, so "|H !xyzMa" leaves a; one that does nothing ends the sequence at once, so "|H %abM"
  // leaves abM, with the M as text. The \x1F literal is split because a hex escape takes in every
  // hex digit that follows, here a and b.
  const Case cases[] = {
      {"space: a mark, parameters skipped", "|H  abMz", Lines({"SoSpecial(6)", "c:z", kEnd})},
      {"! skips to M", "|H !xyzMa", Lines({"c:a", kEnd})},
      {"\" skips to M", "|H \"xyzMa", Lines({"c:a", kEnd})},
      {"$ without a block skips to M", "|H $abMz", Lines({"c:z", kEnd})},
      {"5 without a block skips to M", "|H 5abMz", Lines({"c:z", kEnd})},
      {"2", "|H 2!Mz", Lines({"SoChar(0xAD)", "c:z", kEnd})},
      {"3", "|H 3vMz", Lines({"SoChar(0x9F)", "c:z", kEnd})},
      {"4 sends a special character, not its value", "|H 4qMz",
       Lines({"SoSpecial(3)", "c:z", kEnd})},
      {"% does nothing, the parameters are text", "|H %abM", Lines({"c:abM", kEnd})},
      {"0 does nothing", "|H 0abM", Lines({"c:abM", kEnd})},
      {"1 does nothing", "|H 1abM", Lines({"c:abM", kEnd})},
      {"6 is outside the selectors", "|H 6abM", Lines({"c:abM", kEnd})},
      {"A is outside the selectors", "|H AabM", Lines({"c:abM", kEnd})},
      {"a control byte is outside the selectors", "|H \x1F" "abM", Lines({"c:abM", kEnd})},
      {"a second space is a selector after a filler", "|H @x abMz",
       Lines({"SoSpecial(6)", "c:z", kEnd})},
  };
  ExpectAll(std::begin(cases), std::end(cases));
}

// A control block reads the same whatever the DX 3.0 record framing, since
// its look-aheads return to remembered places.
TEST(Escape, ControlBlocks) {
  // A block opens with |H #3|M and closes with |H $3|M. Having skipped one changes later
  // selectors: $ and 5 then do nothing, so "|H $aM" leaves aM as text, where without a block it
  // would be skipped through the M. A later # that opens no block clears this again, which is why
  // $cdM is skipped in the third case.
  const Case cases[] = {
      {"nothing inside reaches the host",
       "a|H #3|Mtext|Jmore{#|N5CO|L|I|H !xM|H 2!M|H  M|Hx|H $3|Mb",
       Lines({"c:ab", kEnd})},
      {"after a block $ and 5 are left to the text", "|H #3|M|H $3|M|H $aM|H 5bMz",
       Lines({"c:aMbMz", kEnd})},
      {"a # without a block closes it again", "|H #3|MxM|H $3|M|H #abM|H $cdMz",
       Lines({"c:z", kEnd})},
      {"# with other parameters skips to M", "|H #abMz", Lines({"c:z", kEnd})},
      {"# 3 | then not M", "|H #3|xMz", Lines({"c:z", kEnd})},
      {"# 3 M: back to the 3, skip to that M", "|H #3Mz", Lines({"c:z", kEnd})},
      {"a bar not followed by H space $ is given back", "|H #3|M||H $3|Mz",
       Lines({"c:z", kEnd})},
      {"the closing sequence takes no filler", Str("|H #3|Mx|H@\0 $3|My|H $3|Mz", 26),
       Lines({"c:z", kEnd})},
      // After |H $ the next three characters are consumed even when they
      // begin another closing sequence.
      {"no return after a wrong 3 | M", "|H #3|M|H $|H $3|Mz", Lines({kEnd})},
      {"a wrong 3 | M is passed over", "|H #3|M|H $4|Mx|H $3|My", Lines({"c:y", kEnd})},
      {"never closed: the rest is consumed", "a|H #3|Mtext|Jmore", Lines({"c:a", kEnd})},
      {"the end right after a bar", "a|H #3|Mx|", Lines({"c:a", kEnd})},
      {"the end inside the closing sequence", "a|H #3|Mx|H $3|", Lines({"c:a", kEnd})},
      {"the end inside the opening", "a|H #3|", Lines({"c:a", kEnd})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One expected trace serves all three readings, so a look-ahead that goes wrong at a record
    // border shows as a difference between the formats.
    EXPECT_TRACE(Read(Dx31(c.body)), c.want);
    EXPECT_TRACE(Read(Dx30(c.body, {3})), c.want);
    EXPECT_TRACE(Read(Dx30(c.body, {1})), c.want);
  }
}

TEST(Escape, UnclosedBlockEndsTheDocumentInOneCall) {
  RunOptions o;
  // Agrees to stop at every chance offered. The body has |J inside the open block, yet no chance
  // may come up there, hence one read call and an empty list of stops.
  o.stopAt = [](int) { return true; };
  const RunResult r = dxtest::Run(Dx31("a|H #3|Mtext|Jmore|Jstill"), o);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.readCalls, 1);
  EXPECT_TRUE(r.stops.empty());
}

// The flag that a block was skipped belongs to one VwStreamRead call.
TEST(Escape, BlockOpenDoesNotOutliveTheCall) {
  const std::string body = "|H #3|Mx|H $3|M|Ja|H $bcMd";
  // In a single call the skipped block is still remembered at |H $, so the selector does nothing
  // and bcMd follows the a as text.
  EXPECT_TRACE(Read(Dx31(body)), Lines({"SoBreak(1, 0)", "c:abcMd", kEnd}));

  // However the second call is resumed, it must start with the flag clear: $ then skips bcM, and
  // the text is ad instead of abcMd.
  for (Resume resume : {Resume::kContinue, Resume::kRestore, Resume::kFresh}) {
    SCOPED_TRACE(int(resume));
    RunOptions o;
    o.stopAt = [](int k) { return k == 1; };
    o.resume = resume;
    RunResult r = dxtest::Run(Dx31(body), o);
    // Erasing the first element of an empty vector is undefined, so an empty trace has to end the
    // test here.
    ASSERT_FALSE(r.trace.empty());
    r.trace.erase(r.trace.begin());  // SoSection
    EXPECT_TRACE(r.trace, Lines({"SoBreak(1, 0)", "c:ad", kEnd}));
    EXPECT_EQ(r.readCalls, 2);
  }
}

// Characters of sets 2 and 3 are sent, but the line logic does not count them
// as text: a line that holds only them still drops its leading spaces in
// joined text, and they do not decide the join mark at |J.
TEST(Escape, SpecialCharactersAreNotLineText) {
  // The bodies start with {' to switch to joined text, where |J sends a space (0x20) instead of a
  // paragraph break. The join mark SoSpecial(3) before that space depends on the last counted
  // character: in "{'a|H 3vM|Jb" that is a, so the mark is sent; in "{'a-|H 2!M|Jb" it is the
  // hyphen, so only the space is. A line holding nothing but an escape has no counted character
  // and gets no mark either.
  const Case cases[] = {
      {"space after an escape at the start of a joined line", "{'|H 2!M x",
       Lines({"SoChar(0xAD)", "c:x", kEnd})},
      {"space after text and an escape is kept", "{'y|H 2!M x",
       Lines({"c:y", "SoChar(0xAD)", "SoChar(0x20)", "c:x", kEnd})},
      {"no join mark after hyphen and escape", "{'a-|H 2!M|Jb",
       Lines({"c:a-", "SoChar(0xAD)", "SoChar(0x20)", "c:b", kEnd})},
      {"the join mark of the text before the escape", "{'a|H 3vM|Jb",
       Lines({"c:a", "SoChar(0x9F)", "SoSpecial(3)", "SoChar(0x20)", "c:b", kEnd})},
      {"a joined line of escapes only", "{'|H 2!M|J|H 3vM  b",
       Lines({"SoChar(0xAD)", "SoChar(0x20)", "SoChar(0x9F)", "c:b", kEnd})},
  };
  ExpectAll(std::begin(cases), std::end(cases));
}

TEST(Escape, EndOfDataInsideTheSequence) {
  // Whatever was complete before the data ran out still counts: "a|H{#" sends its attribute
  // command and "a|H  ab" its SoSpecial(6), while "a|H{" sends nothing. The unfinished remainder
  // never turns into text.
  const Case cases[] = {
      {"after H", "a|H", Lines({"c:a", kEnd})},
      {"after the filler's @", "a|H@", Lines({"c:a", kEnd})},
      {"inside the filler", "a|H@x", Lines({"c:a", kEnd})},
      {"after a brace", "a|H{", Lines({"c:a", kEnd})},
      {"after a code", "a|H{#", Lines({"c:a", "SoCommand(8, 2, 1, 0)", kEnd})},
      {"inside the second filler", "a|H{#@", Lines({"c:a", "SoCommand(8, 2, 1, 0)", kEnd})},
      {"after the space", "a|H ", Lines({"c:a", kEnd})},
      {"inside the selector's filler", "a|H @x", Lines({"c:a", kEnd})},
      {"space selector without M", "a|H  ab", Lines({"c:a", "SoSpecial(6)", kEnd})},
      {"! without M", "a|H !ab", Lines({"c:a", kEnd})},
      {"$ without M", "a|H $ab", Lines({"c:a", kEnd})},
      {"5 right after the selector", "a|H 5", Lines({"c:a", kEnd})},
      {"# right after the selector", "a|H #", Lines({"c:a", kEnd})},
      {"# 3 without M", "a|H #3", Lines({"c:a", kEnd})},
      {"% right after the selector", "a|H %", Lines({"c:a", kEnd})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Run is used in place of Read because the test also needs to know that the document ended,
    // and within one read call.
    const RunResult r = dxtest::Run(Dx31(c.body));
    Trace got = r.trace;
    // The check keeps erase off an empty trace, so a run that sent nothing is reported as a
    // mismatch below.
    if (!got.empty()) got.erase(got.begin());  // SoSection
    EXPECT_TRACE(got, c.want);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.readCalls, 1);
  }
}

}  // namespace
}  // namespace dxtest
