// Special characters of the alternative sets 2, 3 and 4: the DxInit table
// and the reading of a `|H 2`, `|H 3` or `|H 4` sequence up to its M.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "dxconv/trace_format.h"
#include "dxfilter/dxhost.h"
#include "filter/dx/read_state.h"
#include "tests/support/test_host.h"

namespace dxtest {
namespace {

// The translation table as the DX character sets define it, typed out
// independently of the filter's copy: sets 2 and 3 for 0x20..0x7F, set 4 for
// 0x60..0x7F, then the bar forms of sets 2, 3 and 4.
constexpr std::array<uint8_t, 236> kTable = {
    // set 2
    0x00, 0xAD, 0x9B, 0x9C, 0x00, 0x9D, 0x00, 0x1B, 0x00, 0x00, 0xA6, 0xAE, 0x00, 0x00, 0x00, 0x00,
    0xF8, 0xF1, 0xFD, 0x00, 0x00, 0xE6, 0x14, 0xFA, 0x00, 0x00, 0xA7, 0xAF, 0xAC, 0xAB, 0x00, 0xA8,
    0x00, 0x00, 0x00, 0x00, 0x8E, 0x8F, 0x92, 0x80, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x99, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9A, 0x00, 0x00, 0x00,
    0x85, 0xA0, 0x83, 0x00, 0x84, 0x86, 0x91, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C, 0x8B,
    0x00, 0xA4, 0x95, 0xA2, 0x93, 0x00, 0x94, 0x00, 0x00, 0x97, 0xA3, 0x00, 0x00, 0x00, 0x00, 0x00,
    // set 3
    0x00, 0x00, 0x00, 0x00, 0xF4, 0xF5, 0xB3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF3, 0x00, 0xF2, 0x00,
    0x00, 0xE0, 0x00, 0xF6, 0x00, 0x00, 0x00, 0xE2, 0x7E, 0xF7, 0xE9, 0x00, 0x00, 0x00, 0x00, 0xF0,
    0x00, 0x00, 0x00, 0xE4, 0x00, 0x00, 0xFB, 0xEA, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEF, 0x00, 0x00,
    0xAA, 0x00, 0xE1, 0x00, 0xEB, 0x00, 0xED, 0x00, 0x00, 0x00, 0xE9, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xE3, 0x00, 0x00, 0xE5, 0xE7, 0x00, 0x9F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // set 4
    0x04, 0x16, 0x00, 0x00, 0x00, 0x00, 0xF8, 0xF1, 0x00, 0x00, 0xD9, 0xBF, 0xDA, 0xC0, 0xC5, 0x00,
    0x00, 0xC4, 0x00, 0x00, 0xC3, 0xB4, 0xC1, 0xC2, 0xB3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // bar forms ; < = > of sets 2, 3, 4
    0x96, 0x81, 0x98, 0x00, 0x1B, 0x18, 0x1A, 0x19, 0x00, 0x00, 0x00, 0x00};

// The break sent at the end of the data, which closes every expected trace in these tests.
const std::string kEnd = "SoBreak(2, 0)";

// What a `|H s c M` sequence must send for a first character c of set s, from
// the table above: sets 2 and 3 give a character (none for 0 and 0x7E, none
// outside 0x20..0x7F); set 4 gives SoSpecial(3) for a table value from 0x60 on
// and for the closing M below 0x60, nothing above 0x7F.
Trace Expected(int set, int c) {
  // v stays 0, meaning no character, unless a range matches. For set 2, '!' (0x21) reads index 1,
  // 0xAD; for set 3, '$' (0x24) reads index 96 + 4, 0xF4; for set 4, 'q' (0x71) reads index 192 +
  // 17, 0xC4.
  int v = 0;
  if (set == 2 && c >= 0x20 && c <= 0x7F) v = kTable[c - 0x20];
  if (set == 3 && c >= 0x20 && c <= 0x7F) v = kTable[96 + c - 0x20];
  if (set == 4 && c >= 0x60 && c <= 0x7F) v = kTable[192 + c - 0x60];
  // Holds only for sequences closed by an M, as the caller builds them: the value is the last
  // character read, not a table entry.
  if (set == 4 && c < 0x60) v = 'M';
  if (v == 0 || v == 0x7E) return {};
  // The value itself does not reach the host for set 4: 0xC4 from the table and 'M' give the same
  // event.
  if (set == 4) return {"SoSpecial(3)"};
  return {dxtrace::Char(uint8_t(v))};
}

// Appends the text and breaks expected after a sequence. It takes t by value, so the caller's
// trace stays unchanged.
Trace Then(Trace t, std::initializer_list<std::string_view> more) {
  for (const std::string &line : Lines(more)) t.push_back(line);
  return t;
}

// Checks the exported object byte by byte against the separately typed table, then its texts, so a
// change to either copy alone is noticed.
TEST(MapChar, ExportedTableMatchesTheCharacterSets) {
  for (size_t i = 0; i < kTable.size(); ++i)
    EXPECT_EQ(DxInit[i], kTable[i]) << "DxInit byte " << i;
  // The four marker texts complete the exported object, NUL-padded.
  const struct {
    // The fields follow one another without a gap: 236, 252, 268 and 284 are the starts, and 284 +
    // 12 gives the full 296 bytes.
    size_t at, size;
    const char *text;
  } texts[] = {{236, 16, " BEGIN CONTROL"},
               {252, 16, " END CONTROL"},
               {268, 16, " PAGE MARKER"},
               {284, 12, " NEW PAGE"}};
  for (const auto &t : texts) {
    std::string want(t.text);
    // Padding to the field's size makes the comparison cover the filler as well: " NEW PAGE" has 9
    // characters and must be followed by 3 NULs.
    want.resize(t.size, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(DxInit) + t.at, t.size), want)
        << "text at " << t.at;
  }
}

// Every first character of every set, end to end through the escape handler;
// the letter after the M shows where the sequence ended.
TEST(MapChar, EveryFirstCharacterOfEverySet) {
  for (int set = 2; set <= 4; ++set) {
    for (int c = 0; c <= 0xFF; ++c) {
      if (c == '\r') continue;  // a DX 3.1 line end, not a character
      std::string body = "|H " + std::to_string(set);
      // M as the first character is the whole sequence.
      if (c != 'M') body += char(c);
      body += "Mz";
      // Expected needs no extra rule for '|' and '@'. The entry for '|' (0x7C) is 0 in each set
      // and a bar before M is no bar form; '@' without a NUL after it is translated as an ordinary
      // character.
      const Trace want = Then(Expected(set, c), {"c:z", kEnd});
      const Trace got = Read(Dx31(body));
      const std::string diff = DiffTraces(got, want);
      // Compares by hand so that a failure names the set and the byte, which the traces alone
      // would not show.
      EXPECT_TRUE(diff.empty()) << "set " << set << ", first character 0x" << std::hex << c
                                << "\n" << diff;
    }
  }
}

// Aims at the edges of each set's part of the table, where a missing range check would read a
// neighbour's entry. Set 2 with 0x85 would reach index 101, which is set 3's 0x25, and set 4 with
// 0xA0 would reach index 256, inside " END CONTROL".
TEST(MapChar, RangeEndsAndOutsideTheTable) {
  struct Case {
    const char *name;
    std::string body;
    Trace want;
  };
  // A hexadecimal escape runs on to the first character that is no hex digit. The M after each one
  // ends it; a letter from A to F there would become part of the byte.
  const Case cases[] = {
      {"set 2 0x20 has no character", "|H 2 Mz", Lines({"c:z", kEnd})},
      {"set 2 0x21", "|H 2!Mz", Lines({"SoChar(0xAD)", "c:z", kEnd})},
      {"set 2 0x7A", "|H 2zMz", Lines({"SoChar(0xA3)", "c:z", kEnd})},
      {"set 2 0x7F", "|H 2\x7FMz", Lines({"c:z", kEnd})},
      {"set 2 0x1F, below the table", "|H 2\x1FMz", Lines({"c:z", kEnd})},
      {"set 2 0x85 would be set 3's 0x25", "|H 2\x85Mz", Lines({"c:z", kEnd})},
      {"set 3 0x20", "|H 3 Mz", Lines({"c:z", kEnd})},
      {"set 3 0x24", "|H 3$Mz", Lines({"SoChar(0xF4)", "c:z", kEnd})},
      {"set 3 0x48 gives 0x7E, no character", "|H 3HMz", Lines({"c:z", kEnd})},
      {"set 3 0x76", "|H 3vMz", Lines({"SoChar(0x9F)", "c:z", kEnd})},
      {"set 3 0x7F", "|H 3\x7FMz", Lines({"c:z", kEnd})},
      {"set 3 0x01 would be set 2's 0x61", "|H 3\x01Mz", Lines({"c:z", kEnd})},
      {"set 3 0x80 would be set 4's 0x60", "|H 3\x80Mz", Lines({"c:z", kEnd})},
      {"set 4 0x60", "|H 4`Mz", Lines({"SoSpecial(3)", "c:z", kEnd})},
      {"set 4 0x62 has no entry", "|H 4bMz", Lines({"c:z", kEnd})},
      {"set 4 0x71", "|H 4qMz", Lines({"SoSpecial(3)", "c:z", kEnd})},
      {"set 4 0x7F", "|H 4\x7FMz", Lines({"c:z", kEnd})},
      {"set 4 0x5F gives the closing M", "|H 4_Mz", Lines({"SoSpecial(3)", "c:z", kEnd})},
      {"set 4 0x41 gives the closing M", "|H 4AMz", Lines({"SoSpecial(3)", "c:z", kEnd})},
      {"set 4 0x80 would be a bar form", "|H 4\x80Mz", Lines({"c:z", kEnd})},
      {"set 4 0xA0 would be a marker text", "|H 4\xA0Mz", Lines({"c:z", kEnd})},
  };
  for (const Case &c : cases) {
    // Adds the case's name to any failure inside this pass of the loop.
    SCOPED_TRACE(c.name);
    EXPECT_TRACE(Read(Dx31(c.body)), c.want);
  }
}

// Covers the two lead-ins. A bar with one of ; < = > picks from four entries per set starting at
// index 224, so set 3 with |= reads 224 + 4 + 2, 0x1A. An '@' with a NUL is skipped and the next
// character is translated.
TEST(MapChar, BarAndPaddedForms) {
  struct Case {
    const char *name;
    std::string body;
    Trace want;
  };
  // Bodies with a NUL go through Str with their length, since a plain literal would end at the
  // NUL. The count must be kept in step with the text: |H 2@, NUL and !Mz make 9.
  const Case cases[] = {
      {"set 2 |;", "|H 2|;Mz", Lines({"SoChar(0x96)", "c:z", kEnd})},
      {"set 2 |<", "|H 2|<Mz", Lines({"SoChar(0x81)", "c:z", kEnd})},
      {"set 2 |=", "|H 2|=Mz", Lines({"SoChar(0x98)", "c:z", kEnd})},
      {"set 2 |>", "|H 2|>Mz", Lines({"c:z", kEnd})},
      {"set 2 |:", "|H 2|:Mz", Lines({"c:z", kEnd})},
      {"set 2 |?", "|H 2|?Mz", Lines({"c:z", kEnd})},
      {"set 3 |;", "|H 3|;Mz", Lines({"SoChar(0x1B)", "c:z", kEnd})},
      {"set 3 |<", "|H 3|<Mz", Lines({"SoChar(0x18)", "c:z", kEnd})},
      {"set 3 |=", "|H 3|=Mz", Lines({"SoChar(0x1A)", "c:z", kEnd})},
      {"set 3 |>", "|H 3|>Mz", Lines({"SoChar(0x19)", "c:z", kEnd})},
      {"set 3 |:", "|H 3|:Mz", Lines({"c:z", kEnd})},
      {"set 4 |; has no entry", "|H 4|;Mz", Lines({"c:z", kEnd})},
      {"set 4 |=", "|H 4|=Mz", Lines({"c:z", kEnd})},
      {"set 4 |: is not the closing M either", "|H 4|:Mz", Lines({"c:z", kEnd})},
      {"a bar and the M", "|H 3|Mz", Lines({"c:z", kEnd})},
      {"@ NUL then the character", Str("|H 2@\0!Mz", 9), Lines({"SoChar(0xAD)", "c:z", kEnd})},
      {"@ NUL in set 4", Str("|H 4@\0qMz", 9), Lines({"SoSpecial(3)", "c:z", kEnd})},
      {"@ not followed by NUL translates @", "|H 2@!Mz", Lines({"c:z", kEnd})},
      {"@ not followed by NUL in set 4", "|H 4@!Mz", Lines({"SoSpecial(3)", "c:z", kEnd})},
      {"a bar after @ NUL is no bar form", Str("|H 3@\0|;Mz", 10), Lines({"c:z", kEnd})},
      {"@ NUL and a byte above the table", Str("|H 2@\0\x85Mz", 9), Lines({"c:z", kEnd})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRACE(Read(Dx31(c.body)), c.want);
  }
}

// The count starts at the first character after the set digit and includes the closing M. A
// sequence that has not closed by the 20th character ends there, and what follows is read as
// document text again.
TEST(MapChar, TwentyCharacterLimit) {
  struct Case {
    const char *name;
    std::string body;
    Trace want;
  };
  const Case cases[] = {
      // 25 characters: the first 20 are the sequence, the other five are text.
      {"25 without M", "|H 2!abcdefghijklmnopqrstuvwx",
       Lines({"SoChar(0xAD)", "c:tuvwx", kEnd})},
      {"M as the 20th character closes", "|H 2!abcdefghijklmnopqrMz",
       Lines({"SoChar(0xAD)", "c:z", kEnd})},
      {"M as the 21st character is text", "|H 2!abcdefghijklmnopqrsMz",
       Lines({"SoChar(0xAD)", "c:Mz", kEnd})},
      {"set 4 below 0x60 without M", "|H 4ABCDEFGHIJKLNOPQRSTUVWXYZ",
       Lines({"SoSpecial(3)", "c:VWXYZ", kEnd})},
      {"a bar or brace inside the 20 is not markup", "|H 3{#|J|N5CO|Hab|Iklmnopqrstuvwx",
       Lines({"c:pqrstuvwx", kEnd})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRACE(Read(Dx31(c.body)), c.want);
  }
}

// Cuts the data off at each step of a sequence. What was sent before must stay, a character
// already translated is still sent, and the closing break must follow.
TEST(MapChar, EndOfDataInsideTheSequence) {
  struct Case {
    const char *name;
    std::string body;
    Trace want;
  };
  const Case cases[] = {
      {"set 2 right after the selector", "a|H 2", Lines({"c:a", kEnd})},
      {"set 3 right after the selector", "a|H 3", Lines({"c:a", kEnd})},
      {"set 4 right after the selector", "a|H 4", Lines({"c:a", kEnd})},
      {"set 2 after the character", "a|H 2!", Lines({"c:a", "SoChar(0xAD)", kEnd})},
      // Below 0x60 set 4 gives the last character read, here the end of the
      // data itself, which is no 0 and so still makes a special character.
      {"set 4 below 0x60, then the end", "a|H 4A", Lines({"c:a", "SoSpecial(3)", kEnd})},
      {"set 4 table character, then the end", "a|H 4b", Lines({"c:a", kEnd})},
      {"after a bar", "a|H 2|", Lines({"c:a", kEnd})},
      {"after @", "a|H 2@", Lines({"c:a", kEnd})},
      {"after @ NUL", Str("a|H 2@\0", 7), Lines({"c:a", kEnd})},
      {"after @ NUL in set 4", Str("a|H 4@\0", 7), Lines({"c:a", kEnd})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRACE(Read(Dx31(c.body)), c.want);
    // Reads the document again for the run's own figures: it must end within one read call. The
    // qualified name is needed because testing::Test has a member Run that would hide the helper
    // inside a test body.
    const RunResult r = dxtest::Run(Dx31(c.body));
    EXPECT_TRUE(r.ended) << c.name;
    EXPECT_EQ(r.readCalls, 1) << c.name;
  }
}

// DxMapChar itself: the value it returns and how far it reads.
class Direct {
 public:
  // The body starts directly with the text after the set digit, so once the document is open the
  // stream stands where DxMapChar takes over. No output callbacks are set, as only the return
  // value and the position matter.
  explicit Direct(std::string_view body) : file_(Dx31(body)) {
    DxHostClearOption(DX_OPTION_BUFFER_KB);
    proc_ = VwAllocProc();
    VwLocalUp(file_.host(), &stream_, proc_);
    DxFileInfo info{};
    // Kept for the caller to check, because a gtest ASSERT cannot be used in a constructor.
    opened_ = VwStreamOpen(stream_, nullptr, nullptr, &info, proc_);
  }
  // Takes the stream down before freeing the proc it was set up with. The members are destroyed
  // after this body, so file_ is still alive during VwLocalDown.
  ~Direct() {
    HostFile *back = nullptr;
    VwLocalDown(stream_, &back);
    VwFreeProc(proc_);
  }
  int opened() const { return opened_; }
  int Map(int set) { return dx::DxMapChar(stream_, set, proc_); }
  // Counts bytes of the body, lead-ins and closing M included, by taking the header's length off
  // the stream position.
  int32_t consumed() const { return dx::DxStreamPos(stream_) - int32_t(kHeaderSize); }

 private:
  MemFile file_;
  DxProc *proc_ = nullptr;
  DxStream *stream_ = nullptr;
  // Stays -1 until the open has returned, so it cannot pass for the 0 of success.
  int opened_ = -1;
};

// Sees what the traces cannot: set 3 with 0x48 returns 0x7E although no character is sent for it,
// so that value is dropped after DxMapChar and not in it.
TEST(MapChar, ResultAndCharactersConsumed) {
  struct Case {
    const char *name;
    int set;
    std::string body;
    int want;  // low 16 bits of the result
    int32_t consumed;
  };
  // Running out of data gives two results in set 4: with nothing read the value is 0, but after an
  // A it is the end mark, 0xFFFF in the low 16 bits. For @, NUL, bar, ; and M all 5 bytes are
  // consumed and the value is 0.
  const Case cases[] = {
      {"set 2 0x21", 2, "!Mz", 0xAD, 2},
      {"set 3 0x48", 3, "HMz", 0x7E, 2},
      {"set 4 0x71", 4, "qMz", 0xC4, 2},
      {"set 4 below 0x60", 4, "AMz", 'M', 2},
      {"set 4 M first", 4, "Mz", 'M', 1},
      {"set 2 M first", 2, "Mz", 0, 1},
      {"set 4 below 0x60 at the end", 4, "A", 0xFFFF, 1},
      {"set 4 without M gives the 20th", 4, "ABCDEFGHIJKLNOPQRSTUVWXYZ", 'U', 20},
      {"set 2 without M", 2, "!bcdefghijklmnopqrstuvwxyz", 0xAD, 20},
      {"set 3 bar form", 3, "|;Mz", 0x1B, 3},
      {"set 3 @ NUL bar", 3, Str("@\0|;Mz", 6), 0, 5},
      {"set 2 @ NUL", 2, Str("@\0!Mz", 5), 0xAD, 4},
      {"set 2 at the end", 2, "", 0, 0},
      {"set 3 at the end", 3, "", 0, 0},
      {"set 4 at the end", 4, "", 0, 0},
      {"set 2 above the table", 2, "\x85Mz", 0, 2},
      {"set 3 below the table", 3, "\x01Mz", 0, 2},
      {"set 4 above the table", 4, "\x80Mz", 0, 2},
      {"set 4 0xFF", 4, "\xFFMz", 0, 2},
  };
  for (const Case &c : cases) {
    // A new document for each case, so the consumed count starts from 0 every time.
    Direct d(c.body);
    ASSERT_EQ(d.opened(), 0) << c.name;
    // The mask brings a negative result into the form the table uses: -1 would compare as 0xFFFF.
    EXPECT_EQ(d.Map(c.set) & 0xFFFF, c.want) << c.name;
    EXPECT_EQ(d.consumed(), c.consumed) << c.name;
  }
}

}  // namespace
}  // namespace dxtest
