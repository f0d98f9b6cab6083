// Attribute codes: the ten code characters in and out of an indent context,
// the join and directive state they keep, the two-character look-ahead of
// ')' and '+' and its exact return, and what a later read call re-sends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "filter/dx/read_state.h"
#include "tests/support/test_host.h"

namespace dxtest {
namespace {

using namespace std::string_literals;

// The trace lines for a paragraph break and for the break that ends the document.
const char *const kB1 = "SoBreak(1, 0)";
const char *const kB2 = "SoBreak(2, 0)";

// An opened document whose body is what follows the code character, so that
// DxAttrCode can be called on it directly.
struct Harness {
  // Declared first so that it is built before the stream that reads through its host, and
  // destroyed after the destructor has taken that stream down.
  MemFile file;
  Recorder rec;
  DxProc *p = nullptr;
  DxStream *s = nullptr;

  // bufSize 0 keeps the stream that VwLocalUp sets up; any other value puts a stream with a buffer
  // of that size in its place.
  explicit Harness(Bytes bytes, uint32_t bufSize = 0) : file(std::move(bytes)) {
    p = VwAllocProc();
    VwLocalUp(file.host(), &s, p);
    if (bufSize != 0) {
      // s is about to be overwritten, so the first stream has to be taken down while the pointer
      // to it still exists.
      VwLocalDown(s, nullptr);
      s = dx::DxStreamCreate(file.host(), bufSize);
    }
    // The recorder is in place before the stream is opened, so a call sent while opening would
    // show up in the trace and fail the comparison.
    Register(p, &rec);
    DxFileInfo info{};
    VwStreamOpen(s, nullptr, nullptr, &info, p);
  }
  ~Harness() {
    VwLocalDown(s, nullptr);
    VwFreeProc(p);
  }

  // Everything the reader still delivers, up to the end of the data.
  std::string Rest() {
    std::string out;
    // The limit of 64 ends the loop if the reader keeps delivering without reaching -1. c is an
    // int so that -1 stays distinct from a byte of 0xFF.
    for (int c; out.size() < 64 && (c = dx::DxGetChar(s, p)) != -1;) out += char(c);
    return out;
  }
};

// The state a code can read or change, gathered into one value so that a test compares all of it
// at once and notices a change in a field it did not mean to touch. kBusy fills the members by
// position, so their order matters. A new member also needs a line in the printer, in Put and in
// Get.
struct Fields {
  int attr2On = 0, attr4On = 0, attr11On = 0, attr10On = 0, alignment = 0, directiveMode = 0;
  int joinFlags = 0, joinActive = 0, attr2Pending = 0, indentContext = 0;
  bool operator==(const Fields &) const = default;
};

// GoogleTest prints both sides of a failed comparison through this operator, naming each field.
std::ostream &operator<<(std::ostream &os, const Fields &f) {
  return os << "{attr2On " << f.attr2On << ", attr4On " << f.attr4On << ", attr11On " << f.attr11On
            << ", attr10On " << f.attr10On << ", alignment " << f.alignment << ", directiveMode "
            << f.directiveMode << ", joinFlags " << f.joinFlags << ", joinActive " << f.joinActive
            << ", attr2Pending " << f.attr2Pending << ", indentContext " << f.indentContext << "}";
}

// Sets the state directly, without reading the codes that would lead to it. The indent context is
// not part of DxProc: DxAttrCode gets it through a pointer, so it travels separately here too.
void Put(DxProc *p, uint8_t *ctx, const Fields &f) {
  p->attr2On = uint8_t(f.attr2On);
  p->attr4On = uint8_t(f.attr4On);
  p->attr11On = uint8_t(f.attr11On);
  p->attr10On = uint8_t(f.attr10On);
  p->alignment = uint8_t(f.alignment);
  p->directiveMode = uint16_t(f.directiveMode);
  p->joinFlags = uint16_t(f.joinFlags);
  p->joinActive = uint16_t(f.joinActive);
  p->attr2Pending = int16_t(f.attr2Pending);
  *ctx = uint8_t(f.indentContext);
}

// A field left out here would stay 0 and hide a change, so this must cover the same members as
// Put.
Fields Get(const DxProc *p, uint8_t ctx) {
  Fields f;
  f.attr2On = p->attr2On;
  f.attr4On = p->attr4On;
  f.attr11On = p->attr11On;
  f.attr10On = p->attr10On;
  f.alignment = p->alignment;
  f.directiveMode = p->directiveMode;
  f.joinFlags = p->joinFlags;
  f.joinActive = p->joinActive;
  f.attr2Pending = p->attr2Pending;
  f.indentContext = ctx;
  return f;
}

// Returns a changed copy, so a table row names only the fields that differ from its base; With({},
// ...) starts from all zeros.
Fields With(Fields f, std::initializer_list<std::pair<int Fields::*, int>> set) {
  for (auto [field, value] : set) f.*field = value;
  return f;
}

// A busy state in which every field differs from its starting value.
const Fields kBusy{1, 1, 1, 1, 3, 2, 3, 1, 1, 1};

// One row calls DxAttrCode directly, with the state set by hand, while BodyCase below sends whole
// documents through the reader.
struct CodeCase {
  const char *name;
  // Kept as int because rows pass values outside a byte: 0x122 must act as 0x22, the '"' code, and
  // 0x423 as 0x23, the '#' code.
  std::vector<int> codes;  // handed to DxAttrCode one after another
  Fields before;
  std::string after;  // the body behind the code
  // An empty trace is a real expectation: the code must send nothing.
  Trace want;
  // Compared field by field with the state afterwards. In JoinStartKeepsOtherBits, joinFlags 0xF6
  // becomes 0x07: bit 0 is added, bits 1 and 2 stay and the upper four bits go. Inside an indent
  // context 0xF5 also becomes 0x07, but there the added bit is bit 1.
  Fields result;
  // One value serves all codes in the row, so codes that are taken (1) and codes that are not (0)
  // need separate rows.
  int ret;           // DxAttrCode's result for each code
  // Shows whether the look-ahead was undone. After '+' the text "|Lx" is still there in full, but
  // of "|Jx" only "x" is left, since that form is consumed.
  std::string next;  // what the caller reads next
};

// Found by GoogleTest through the type's namespace; it prints the row's name in place of a dump of
// its bytes.
void PrintTo(const CodeCase &c, std::ostream *os) { *os << c.name; }

using F = Fields;

// clang-format off
const CodeCase kCodes[] = {
    {"Attr2OffSends", {'"'}, With({}, {{&F::attr2On, 1}}), "ab", Lines({"SoCommand(8, 2, 0, 0)"}), {}, 1, "ab"},
    {"Attr2OffWhenOffStillSends", {'"'}, {}, "ab", Lines({"SoCommand(8, 2, 0, 0)"}), {}, 1, "ab"},
    {"Attr2OffInIndentContext", {'"'}, With({}, {{&F::attr2On, 1}, {&F::indentContext, 1}}), "ab",
     Lines({"SoCommand(8, 2, 0, 0)"}), With({}, {{&F::indentContext, 1}}), 1, "ab"},
    {"Attr2OnTwiceSendsTwice", {'#', '#'}, {}, "ab",
     Lines({"SoCommand(8, 2, 1, 0)", "SoCommand(8, 2, 1, 0)"}), With({}, {{&F::attr2On, 1}}), 1, "ab"},
    {"Attr2OnInIndentContextWaits", {'#'}, With({}, {{&F::indentContext, 1}}), "ab", {},
     With({}, {{&F::attr2Pending, 1}, {&F::indentContext, 1}}), 1, "ab"},
    {"Attr4Off", {'$'}, With({}, {{&F::attr4On, 1}}), "ab", Lines({"SoCommand(8, 4, 0, 0)"}), {}, 1, "ab"},
    {"Attr4OffInIndentContext", {'$'}, With({}, {{&F::attr4On, 1}, {&F::indentContext, 1}}), "ab",
     Lines({"SoCommand(8, 4, 0, 0)"}), With({}, {{&F::indentContext, 1}}), 1, "ab"},
    {"Attr4On", {'%'}, {}, "ab", Lines({"SoCommand(8, 4, 1, 0)"}), With({}, {{&F::attr4On, 1}}), 1, "ab"},
    {"Attr4OnInIndentContext", {'%'}, With({}, {{&F::indentContext, 1}}), "ab",
     Lines({"SoCommand(8, 4, 1, 0)"}), With({}, {{&F::attr4On, 1}, {&F::indentContext, 1}}), 1, "ab"},
    {"JoinEndClearsBitZero", {'&'},
     With({}, {{&F::attr2On, 1}, {&F::joinFlags, 3}, {&F::joinActive, 1}, {&F::attr2Pending, 1}}), "ab", {},
     With({}, {{&F::attr2On, 1}, {&F::joinFlags, 2}, {&F::attr2Pending, 1}}), 1, "ab"},
    {"JoinEndInIndentContextUsesPendingAttr2", {'&'},
     With({}, {{&F::attr2On, 1}, {&F::joinFlags, 3}, {&F::joinActive, 1}, {&F::attr2Pending, 1},
               {&F::indentContext, 1}}),
     "ab", {}, With({}, {{&F::joinFlags, 1}}), 1, "ab"},
    {"JoinEndInIndentContextWithoutPending", {'&'},
     With({}, {{&F::attr2On, 1}, {&F::joinFlags, 2}, {&F::joinActive, 1}, {&F::indentContext, 1}}), "ab", {},
     With({}, {{&F::attr2On, 1}}), 1, "ab"},
    {"JoinStartKeepsOtherBits", {'\''}, With({}, {{&F::joinFlags, 0xF6}}), "ab", {},
     With({}, {{&F::joinFlags, 0x07}, {&F::joinActive, 1}}), 1, "ab"},
    {"JoinStartInIndentContextKeepsOtherBits", {'\''},
     With({}, {{&F::joinFlags, 0xF5}, {&F::indentContext, 1}}), "ab", {},
     With({}, {{&F::joinFlags, 0x07}, {&F::joinActive, 1}, {&F::indentContext, 1}}), 1, "ab"},
    {"Attr11OffEndsDirectiveModeOne", {'('}, With({}, {{&F::attr11On, 1}, {&F::directiveMode, 1}}), "ab",
     {}, With({}, {{&F::attr11On, 1}}), 1, "ab"},
    {"Attr11OffInModeZero", {'('}, With({}, {{&F::attr11On, 1}}), "ab", Lines({"SoCommand(8, 11, 0, 0)"}),
     {}, 1, "ab"},
    {"Attr11OffInModeTwo", {'('}, With({}, {{&F::attr11On, 1}, {&F::directiveMode, 2}}), "ab",
     Lines({"SoCommand(8, 11, 0, 0)"}), With({}, {{&F::directiveMode, 2}}), 1, "ab"},
    {"Attr11OffInModeThree", {'('}, With({}, {{&F::directiveMode, 3}}), "ab",
     Lines({"SoCommand(8, 11, 0, 0)"}), With({}, {{&F::directiveMode, 3}}), 1, "ab"},
    {"Attr10OffEndsModeTwo", {'*'}, With({}, {{&F::attr10On, 1}, {&F::directiveMode, 2}}), "ab", {},
     With({}, {{&F::attr10On, 1}}), 1, "ab"},
    {"Attr10OffEndsModeThree", {'*'}, With({}, {{&F::directiveMode, 3}}), "ab", {}, {}, 1, "ab"},
    {"Attr10OffInModeZero", {'*'}, With({}, {{&F::attr10On, 1}}), "ab", Lines({"SoCommand(8, 10, 0, 0)"}),
     {}, 1, "ab"},
    {"Attr10OffInModeOne", {'*'}, With({}, {{&F::attr10On, 1}, {&F::directiveMode, 1}}), "ab",
     Lines({"SoCommand(8, 10, 0, 0)"}), With({}, {{&F::directiveMode, 1}}), 1, "ab"},
    {"Attr11On", {')'}, {}, "ab", Lines({"SoCommand(8, 11, 1, 0)"}), With({}, {{&F::attr11On, 1}}), 1, "ab"},
    {"Attr11OnBeforeBarJ", {')'}, {}, "|Jx", Lines({"SoCommand(8, 11, 1, 0)"}),
     With({}, {{&F::attr11On, 1}}), 1, "|Jx"},
    {"Attr11OnBeforeLowerL", {')'}, {}, "|l", Lines({"SoCommand(8, 11, 1, 0)"}),
     With({}, {{&F::attr11On, 1}}), 1, "|l"},
    {"Attr11OnBeforeLBar", {')'}, {}, "L|", Lines({"SoCommand(8, 11, 1, 0)"}),
     With({}, {{&F::attr11On, 1}}), 1, "L|"},
    {"Attr11OnBeforeBarAtEnd", {')'}, {}, "|", Lines({"SoCommand(8, 11, 1, 0)"}),
     With({}, {{&F::attr11On, 1}}), 1, "|"},
    {"Attr11OnAtEnd", {')'}, {}, "", Lines({"SoCommand(8, 11, 1, 0)"}), With({}, {{&F::attr11On, 1}}), 1, ""},
    {"DirectiveModeOne", {')'}, {}, "|Lx", {}, With({}, {{&F::directiveMode, 1}}), 1, "|Lx"},
    {"DirectiveModeOneInIndentContext", {')'}, With({}, {{&F::indentContext, 1}}), "|L", {},
     With({}, {{&F::directiveMode, 1}, {&F::indentContext, 1}}), 1, "|L"},
    {"Attr10On", {'+'}, {}, "ab", Lines({"SoCommand(8, 10, 1, 0)"}), With({}, {{&F::attr10On, 1}}), 1, "ab"},
    {"Attr10OnBeforeOtherBarCode", {'+'}, {}, "|Kx", Lines({"SoCommand(8, 10, 1, 0)"}),
     With({}, {{&F::attr10On, 1}}), 1, "|Kx"},
    {"Attr10OnBeforeBarAtEnd", {'+'}, {}, "|", Lines({"SoCommand(8, 10, 1, 0)"}),
     With({}, {{&F::attr10On, 1}}), 1, "|"},
    {"Attr10OnAtEnd", {'+'}, {}, "", Lines({"SoCommand(8, 10, 1, 0)"}), With({}, {{&F::attr10On, 1}}), 1, ""},
    {"DirectiveModeTwo", {'+'}, {}, "|Lx", {}, With({}, {{&F::directiveMode, 2}}), 1, "|Lx"},
    {"AlignmentThreeConsumesBarJ", {'+'}, {}, "|Jx", Lines({"SoCommand(12, 3, 0, 0)"}),
     With({}, {{&F::alignment, 3}, {&F::directiveMode, 3}}), 1, "x"},
    {"AlignmentThreeFromOne", {'+'}, With({}, {{&F::alignment, 1}}), "|J", Lines({"SoCommand(12, 3, 0, 0)"}),
     With({}, {{&F::alignment, 3}, {&F::directiveMode, 3}}), 1, ""},
    {"AlignmentThreeAgainSendsNothing", {'+', '+'}, {}, "|J|Jx", Lines({"SoCommand(12, 3, 0, 0)"}),
     With({}, {{&F::alignment, 3}, {&F::directiveMode, 3}}), 1, "x"},
    {"NoCodes", {'!', ',', 'A', '{', ' '}, kBusy, "ab", {}, kBusy, 0, "ab"},
    {"EndOfDataIsNoCode", {-1, 0xFF}, kBusy, "ab", {}, kBusy, 0, "ab"},
    {"OnlyTheLowByteCounts", {0x122, 0x423}, {}, "ab",
     Lines({"SoCommand(8, 2, 0, 0)", "SoCommand(8, 2, 1, 0)"}), With({}, {{&F::attr2On, 1}}), 1, "ab"},
};
// clang-format on

class AttrCode : public ::testing::TestWithParam<CodeCase> {};

// Each row runs in both file formats and must give the same result in both.
TEST_P(AttrCode, StateTraceAndNextCharacters) {
  const CodeCase &c = GetParam();
  for (bool dx30 : {false, true}) {
    SCOPED_TRACE(dx30 ? "DX 3.0" : "DX 3.1");
    // Records of one character put a record boundary between the two characters that ')' and '+'
    // look at.
    Harness h(dx30 ? Dx30(c.after, {1}) : Dx31(c.after));
    uint8_t ctx = 0;
    // Set after the document is opened, so that opening cannot overwrite the row's state.
    Put(h.p, &ctx, c.before);
    // The codes share one state and one reader, so a later code sees what an earlier one did. With
    // '+', '+' before "|J|Jx" each takes one |J, and only the first sends the alignment, as the
    // second finds it already at 3.
    for (int code : c.codes)
      EXPECT_EQ(dx::DxAttrCode(code, &ctx, h.s, h.p), c.ret) << "code " << code;
    EXPECT_TRACE(h.rec.trace, c.want);
    EXPECT_EQ(Get(h.p, ctx), c.result);
    // Comes last because it uses up the body.
    EXPECT_EQ(h.Rest(), c.next);
  }
}

// The row names become part of the test names, so each must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Codes, AttrCode, ::testing::ValuesIn(kCodes),
                         [](const ::testing::TestParamInfo<CodeCase> &info) {
                           return std::string(info.param.name);
                         });

// {' outside and then inside an indent context sets both bits; {& inside
// takes its own bit and the context, a second {& outside the other bit.
TEST(AttrCodeJoin, BothContextsKeepTheirOwnBit) {
  // No body is needed, as the join codes are checked here by their flags alone.
  Harness h(Dx31(""));
  uint8_t ctx = 0;
  dx::DxAttrCode('\'', &ctx, h.s, h.p);
  // Puts the second call inside an indent context; the first one set bit 0, and this one must add
  // bit 1, which makes 3.
  ctx = 1;
  dx::DxAttrCode('\'', &ctx, h.s, h.p);
  EXPECT_EQ(Get(h.p, ctx),
            With({}, {{&F::joinFlags, 3}, {&F::joinActive, 1}, {&F::indentContext, 1}}));
  dx::DxAttrCode('&', &ctx, h.s, h.p);
  // DxAttrCode has cleared ctx through the pointer, so the next call runs outside the context
  // without the test changing it. Bit 1 is gone and bit 0 remains, giving 1.
  EXPECT_EQ(Get(h.p, ctx), With({}, {{&F::joinFlags, 1}}));
  dx::DxAttrCode('&', &ctx, h.s, h.p);
  // The second '&' takes bit 0, and with it the state is back to all zeros.
  EXPECT_EQ(Get(h.p, ctx), Fields{});
  EXPECT_TRACE(h.rec.trace, Trace{});
}

// The look-ahead must put the reader back exactly where it stood, whatever
// lies between the code and the two characters: a record length, a removed
// line end, the end of a small buffer, or the end of the data.
TEST(AttrCodeLookAhead, ReturnsExactly) {
  // The full form that ')' and '+' share, forms that fail at the first or the second character,
  // and bodies that end before two characters can be read.
  const std::vector<std::string> rests = {"|L", "|Lx", "ab", "|K", "|J", "|", "", "L|", "|JJ"};
  for (int code : {')', '+'}) {
    for (const std::string &rest : rests) {
      // '+' consumes a bar form J; that case is checked in the table above.
      if (code == '+' && rest.rfind("|J", 0) == 0) continue;
      // The leading "a" is read first, so that the reader stands inside the data, where it would
      // be after the code character.
      const std::string body = "a" + rest;
      std::vector<std::pair<std::string, Bytes>> files;
      // Record lengths run from 1 to one more than the body has, so the boundary moves through the
      // look-ahead and at the top lies beyond it.
      for (uint16_t k = 1; k <= body.size() + 1; ++k)
        files.emplace_back("DX 3.0, records of " + std::to_string(k), Dx30(body, {k}));
      files.emplace_back("DX 3.0, records of 1, 2", Dx30(body, {1, 2}));
      // Starts at 1 so that the line end comes after the "a"; for "a|L" it falls before the bar,
      // between bar and L, and after the L.
      for (size_t at = 1; at <= body.size(); ++at) {
        std::string split = body;
        split.insert(at, "\r\n");
        files.emplace_back("DX 3.1, line end at " + std::to_string(at), Dx31(split));
      }
      files.emplace_back("DX 3.1, line end last", Dx31(body + "\r\n"));
      files.emplace_back("DX 3.1, lone CR last", Dx31(body + "\r"));
      for (const auto &[where, bytes] : files) {
        // 0 keeps the default stream; buffers of 1 to 3 bytes run out within or close to the two
        // characters looked at, so stepping back has to cross a refill.
        for (uint32_t buf : {0u, 1u, 2u, 3u}) {
          SCOPED_TRACE(where + ", code " + char(code) + ", rest \"" + rest + "\", buffer " +
                       std::to_string(buf));
          Harness h(bytes, buf);
          // If this read fails, the position noted next means nothing, so the test stops here.
          ASSERT_EQ(dx::DxGetChar(h.s, h.p), 'a');
          const int32_t pos = dx::DxStreamPos(h.s);
          // The stream position alone is not enough: a wrong count of bytes left in the record
          // would show only when a later read meets the next record boundary.
          const int16_t left = h.p->recordLeft;
          uint8_t ctx = 0;
          EXPECT_EQ(dx::DxAttrCode(code, &ctx, h.s, h.p), 1);
          EXPECT_EQ(dx::DxStreamPos(h.s), pos);
          EXPECT_EQ(h.p->recordLeft, left);
          // Must follow the two position checks, since reading the rest moves the reader on.
          EXPECT_EQ(h.Rest(), rest);
          // Stops at the first failing combination, as one mistake would otherwise be reported for
          // a great many files and buffer sizes.
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// A body that ends inside the look-ahead ends the document.  A step back
// that lands before the code would read it again for ever; the alarm turns
// such a loop into a failure.
TEST(AttrCodeLookAhead, BodyEndingInLookAheadEndsTheDocument) {
  // The handler may interrupt any code, so it keeps to write and _exit, which POSIX allows in a
  // signal handler.
  std::signal(SIGALRM, [](int) {
    const char msg[] = "a body ending in a look-ahead code never ended\n";
    (void)!write(2, msg, sizeof msg - 1);
    // Ends the whole test program with a failure status, because the loop it interrupted could not
    // be left otherwise.
    _exit(1);
  });
  // One limit of 20 seconds covers all the bodies below together.
  alarm(20);
  struct EndCase {
    std::string body;
    Trace want;
  };
  // A lone bar after the code adds nothing to the trace, so the bodies with and without it share
  // one expectation.
  const Trace on11 = Lines({"c:ab", "SoCommand(8, 11, 1, 0)", kB2});
  const Trace on10 = Lines({"c:ab", "SoCommand(8, 10, 1, 0)", kB2});
  const EndCase ends[] = {{"ab{)", on11}, {"ab{+", on10}, {"ab{)|", on11}, {"ab{+|", on10}};
  for (const EndCase &e : ends) {
    SCOPED_TRACE(e.body);
    EXPECT_TRACE(Read(Dx31(e.body)), e.want);
    EXPECT_TRACE(Read(Dx31(e.body + "\r\n")), e.want);
    EXPECT_TRACE(Read(Dx31(e.body + "\r")), e.want);
    // Every record length up to the whole body, so the data also ends right at a record boundary
    // while the look-ahead is reading.
    for (uint16_t k = 1; k <= e.body.size(); ++k) {
      SCOPED_TRACE("records of " + std::to_string(k));
      EXPECT_TRACE(Read(Dx30(e.body, {k})), e.want);
      // A record length that the file cuts off after its first byte.
      Bytes cut = Dx30(e.body, {k});
      // The odd byte must neither appear as text nor keep the document from ending.
      cut.push_back(0x05);
      EXPECT_TRACE(Read(cut), e.want);
    }
    // A record that claims more bytes than the file holds.
    EXPECT_TRACE(Read(Dx30Records({{uint16_t(e.body.size() + 9), e.body}})), e.want);
  }
  // Cancels the pending alarm; a return before this point would leave it running into the tests
  // that follow.
  alarm(0);
}

// Whole documents, to check how the codes work together with the reader's own handling of bars and
// paragraph ends. In "a{+|Jb|Jc" the first |J belongs to the code and sets alignment 3, while the
// second ends the paragraph and is followed by the return to alignment 1.
struct BodyCase {
  const char *name;
  std::string body;
  Trace want31;
  Trace want30;  // empty: as in DX 3.1
};

void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const BodyCase kBodies[] = {
    {"AttributeAroundAWord", "{#ab{\"", Lines({"SoCommand(8, 2, 1, 0)", "c:ab", "SoCommand(8, 2, 0, 0)", kB2}), {}},
    {"AlignmentThreeMidLine", "a{+|Jb|Jc",
     Lines({"c:a", "SoCommand(12, 3, 0, 0)", "c:b", kB1, "SoCommand(12, 1, 0, 0)", "c:c", kB2}), {}},
    {"BarJAfterAttr11IsAParagraphEnd", "{)|Jb", Lines({"SoCommand(8, 11, 1, 0)", kB1, "c:b", kB2}), {}},
    {"BarKAfterAttr10IsDropped", "{+|Ka", Lines({"SoCommand(8, 10, 1, 0)", "c:a", kB2}), {}},
    {"ModeTwoSilencesLineMarks", "a{+|Lb|Lc", Lines({"c:abc", kB2}), {}},
    {"ModeTwoEndsAtAttr10Off", "{+|L{*|Lb", Lines({"SoSpecial(4)", "c:b", kB2}), {}},
    {"ModeThreeKeepsLineMarks", "{+|J|La", Lines({"SoCommand(12, 3, 0, 0)", "SoSpecial(4)", "c:a", kB2}), {}},
    {"ModeOneTakesTheNextLineCode", "{)|Lab|Lc", Lines({"c:abc", kB2}), {}},
    {"PaddedCode", "{@\0)ab"s, Lines({"SoCommand(8, 11, 1, 0)", "c:ab", kB2}), {}},
    // In DX 3.1 the line end inside the bar form is removed and the form is
    // seen; in DX 3.0 the CR breaks it and the caller reads the |J itself.
    {"LineEndInsideBarFormJ", "a{+|\r\nJb", Lines({"c:a", "SoCommand(12, 3, 0, 0)", "c:b", kB2}),
     Lines({"c:a", "SoCommand(8, 10, 1, 0)", kB1, "c:b", kB2})},
    {"LineEndInsideBarFormL", "a{)|\r\nLb", Lines({"c:ab", kB2}),
     Lines({"c:a", "SoCommand(8, 11, 1, 0)", "SoSpecial(4)", "c:b", kB2})},
    {"LineEndBeforeLookAhead", "a{)\r\nxy", Lines({"c:a", "SoCommand(8, 11, 1, 0)", "c:xy", kB2}), {}},
    {"LineEndBeforeOtherBarCode", "a{+\r\n|Kb", Lines({"c:a", "SoCommand(8, 10, 1, 0)", "c:b", kB2}), {}},
};
// clang-format on

class AttrCodeBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(AttrCodeBody, GoldenTrace) {
  const BodyCase &c = GetParam();
  // Because an empty trace stands for "the same", a row cannot expect DX 3.0 to send nothing at
  // all.
  const Trace &want30 = c.want30.empty() ? c.want31 : c.want30;
  EXPECT_TRACE(Read(Dx31(c.body)), c.want31);
  // The trace must not depend on where the records are cut, so each length from 1 up to the whole
  // body is tried.
  for (uint16_t k = 1; k <= c.body.size(); ++k) {
    SCOPED_TRACE("DX 3.0, records of " + std::to_string(k));
    EXPECT_TRACE(Read(Dx30(c.body, {k})), want30);
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, AttrCodeBody, ::testing::ValuesIn(kBodies),
                         [](const ::testing::TestParamInfo<BodyCase> &info) {
                           return std::string(info.param.name);
                         });

// Reads a 16-bit value stored low byte first: bytes 2 and 0 give 2.
uint16_t U16(const Stop &s, size_t offset) {
  return uint16_t(s.block[offset] | s.block[offset + 1] << 8);
}

// Byte offsets into the block saved at a stop; they must follow any change in its layout. attr2On
// is read as a single byte, the other three through U16.
constexpr size_t kAttr2On = 438, kJoinFlags = 446, kJoinActive = 448, kDirectiveMode = 444;

// stopAt is handed the number of the paragraph break, counted from 1, and returns true to stop the
// read there; resume says how the next call carries on.
RunResult RunStops(const std::string &body, std::function<bool(int)> stopAt, Resume resume) {
  RunOptions o;
  o.stopAt = std::move(stopAt);
  o.resume = resume;
  return Run(Dx31(body), o);
}

// Each test below runs with all three and expects the same trace from each.
const Resume kResumes[] = {Resume::kContinue, Resume::kRestore, Resume::kFresh};

// A call re-sends the attributes that are on, in the order 2, 4, 11, 10,
// whatever order they were switched on in, and after the ruler.
TEST(AttrCodeResume, AttributesReSentInFixedOrder) {
  // The body switches on 10, 11, 4 and 2, in that order. After the first break they come back as
  // 2, 4, 11, 10; after the second, 4 is missing because {$ has switched it off in between.
  const Trace want = Lines({"SoSection(0, 0, 0)",
                            "SoCommand(8, 10, 1, 0)",
                            "c:a",
                            "SoCommand(8, 11, 1, 0)",
                            "c:b",
                            "SoCommand(8, 4, 1, 0)",
                            "c:c",
                            "SoCommand(8, 2, 1, 0)",
                            "c:d",
                            kB1,
                            "SoCommand(8, 2, 1, 0)",
                            "SoCommand(8, 4, 1, 0)",
                            "SoCommand(8, 11, 1, 0)",
                            "SoCommand(8, 10, 1, 0)",
                            "c:e",
                            "SoCommand(8, 4, 0, 0)",
                            "c:f",
                            kB1,
                            "SoCommand(8, 2, 1, 0)",
                            "SoCommand(8, 11, 1, 0)",
                            "SoCommand(8, 10, 1, 0)",
                            "c:g",
                            kB2});
  // The ruler's three calls are sent again after the stop, and attribute 2 only after them.
  const Trace withRuler = Lines(
      {"SoSection(0, 0, 0)", "SoCommand(21, 0, 0, 0)", "SoTabStop(1, 0, 32, 720)",
       "SoCommand(23, 0, 0, 0)", "SoCommand(8, 2, 1, 0)", "c:a", kB1, "SoCommand(21, 0, 0, 0)",
       "SoTabStop(1, 0, 32, 720)", "SoCommand(23, 0, 0, 0)", "SoCommand(8, 2, 1, 0)", "c:b", kB2});
  for (Resume r : kResumes) {
    SCOPED_TRACE(int(r));
    // Stopping at every break makes each paragraph the start of a new call.
    EXPECT_TRACE(RunStops(
                     "{+a{)b{%c{#d|Je{$f|Jg", [](int) { return true; }, r)
                     .trace,
                 want);
    EXPECT_TRACE(RunStops(
                     "|N5CO{#a|Jb", [](int) { return true; }, r)
                     .trace,
                 withRuler);
  }
}

// A new call clears joinFlags but keeps joinActive: spaces at the start of
// the line are sent again, and an indent marker still sends indents.
TEST(AttrCodeResume, NewCallClearsJoinFlagsButKeepsJoinActive) {
  const std::string body = "|N5C:AO|I|J{'x|J  |Iy";
  const Trace ruler = Lines({"SoCommand(21, 0, 0, 0)", "SoTabStop(1, 0, 32, 720)",
                             "SoTabStop(4, 46, 32, 1440)", "SoCommand(23, 0, 0, 0)"});
  // Put together from parts because the ruler is expected twice, at the start and again after the
  // stop.
  Trace want = Lines({"SoSection(0, 0, 0)"});
  want.insert(want.end(), ruler.begin(), ruler.end());
  for (const std::string &l : Lines({"SoSpecial(1)", kB1, "c:x", kB1})) want.push_back(l);
  want.insert(want.end(), ruler.begin(), ruler.end());
  for (const std::string &l :
       Lines({"SoChar(0x20)", "SoChar(0x20)", "SoCommand(13, 720, 0, 720)", "c:y", kB2}))
    want.push_back(l);
  for (Resume r : kResumes) {
    SCOPED_TRACE(int(r));
    // Stops only at the second break, which ends the line holding {'.
    const RunResult got = RunStops(
        body, [](int k) { return k == 2; }, r);
    EXPECT_TRACE(got.trace, want);
    // An assertion that ends the test, since the next lines index the first stop.
    ASSERT_EQ(got.stops.size(), 1u);
    // The block is saved at the stop and still holds the old flags. That the next call clears them
    // shows in the trace, where both leading spaces arrive as SoChar(0x20).
    EXPECT_EQ(U16(got.stops[0], kJoinFlags), 2);
    EXPECT_EQ(U16(got.stops[0], kJoinActive), 1);
  }
}

// attr2Pending does not outlive its call: a {& in the indent context of a
// later call leaves attribute 2 on.
TEST(AttrCodeResume, PendingAttr2EndsWithItsCall) {
  const std::string body = "{#|I{#a|Jb|I{&c|Jd";
  // The control run: without a stop at the first break, {# and {& fall in the same call, so the
  // pending mark is still there and {& switches attribute 2 off.
  const RunResult straight = RunStops(
      body, [](int k) { return k == 2; }, Resume::kContinue);
  ASSERT_EQ(straight.stops.size(), 1u);
  EXPECT_EQ(straight.stops[0].block[kAttr2On], 0);
  for (Resume r : kResumes) {
    SCOPED_TRACE(int(r));
    const RunResult got = RunStops(
        body, [](int) { return true; }, r);
    ASSERT_EQ(got.stops.size(), 2u);
    // The second stop comes after {&. With a new call begun at the first break the pending mark is
    // gone, and the attribute is still on. The check is on the block because {& itself sends no
    // call.
    EXPECT_EQ(got.stops[1].block[kAttr2On], 1);
    EXPECT_TRACE(got.trace, Lines({"SoSection(0, 0, 0)", "SoCommand(8, 2, 1, 0)", "SoSpecial(1)",
                                   "c:a", kB1, "SoCommand(8, 2, 1, 0)", "c:b", "SoSpecial(1)",
                                   "c:c", kB1, "SoCommand(8, 2, 1, 0)", "c:d", kB2}));
  }
}

// directiveMode lies in the save block and carries over a stop.
TEST(AttrCodeResume, DirectiveModeCarriesOver) {
  for (Resume r : kResumes) {
    SCOPED_TRACE(int(r));
    // The |L after the stop must stay silent as well; if the mode were lost, SoSpecial(4) would
    // come before "c:b".
    const RunResult got = RunStops(
        "{+|La|J|Lb", [](int) { return true; }, r);
    ASSERT_EQ(got.stops.size(), 1u);
    EXPECT_EQ(U16(got.stops[0], kDirectiveMode), 2);
    EXPECT_TRACE(got.trace, Lines({"SoSection(0, 0, 0)", "c:a", kB1, "c:b", kB2}));
  }
}

}  // namespace
}  // namespace dxtest
