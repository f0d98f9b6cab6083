// Stopping and resuming: what a resumed read restates is taken out, so the
// output equals a straight read's, except where the filter's resume rules
// change the document itself; those cases are pinned here with the smallest
// documents that show them (docs/output-calls.md describes them).

#include <algorithm>
#include <random>

#include "test_support.h"

namespace dxtest {
namespace {

using dxconv::Format;

std::string Straight(const std::filesystem::path &p, Format f) { return Convert(p, f); }
std::string Stopped(const std::filesystem::path &p, Format f) { return Convert(p, f, 1); }

// A DX 3.0 file with one record per piece.
std::string Records(std::initializer_list<std::string_view> pieces) {
  std::string file = DxFile(Variant::kDx30, "");
  file.resize(DX_BODY_START);
  for (std::string_view p : pieces) {
    file += char(p.size() & 0xFF);
    file += char(p.size() >> 8);
    file += p;
  }
  return file;
}

TEST(Resume, RestatedLayoutAndAttributesAreTakenOut) {
  const struct {
    const char *name;
    std::string file;
  } docs[] = {
      {"an attribute on across the stop", DxFile(Variant::kDx31, "{#a|Jb{\"|Jc|J")},
      {"a ruler restated at every resume", DxFile(Variant::kDx31, "|N0D5C<B4?EOa|I1|Jb|I2|J")},
      {"a centred line before the stop, under a left-aligned ruler", DxFile(Variant::kDx31, "|N0D4?EO{+|Ja{*|Jb|J")},
      {"a centred line as the last paragraph", DxFile(Variant::kDx31, "|N0D4?EOa|J{+|Jb{*|J")},
      {"numbered items with indent markers, to the end",
       DxFile(Variant::kDx31, "|N0D5C:C4?EO{'|I1.|Ia{&{&|J{'|I2.|Ib{&{&|J")},
      {"a stop right before the end of the data", DxFile(Variant::kDx31, "|N5DOa|J")},
      {"DX 3.0: stops inside a record and at record ends", Records({"|N0D5C4?EOx|Jy", "|J{#z|J", "w{\"|J"})},
  };
  for (const auto &d : docs) {
    TempDir dir;
    WriteFile(dir / "d.dx", d.file);
    for (Format f : {Format::kTrace, Format::kText, Format::kHtml, Format::kRtf})
      EXPECT_TRUE(SameOutput(Straight(dir / "d.dx", f), Stopped(dir / "d.dx", f))) << d.name;
  }
}

// The filter's own resume rules: what a resumed read does differently.
TEST(Resume, FilterRulesThatChangeTheDocument) {
  const struct {
    const char *name;
    std::string body;
    Format format;
    std::string straight, stopped;  // the paragraphs of the page
  } cases[] = {
      // An indent marker puts the rest of the read call in an indent context,
      // where {# is held back; a resumed call starts outside it.
      {"bold after an indent marker", "a|Ib|J{#c{\"|J", Format::kHtml, "<p>a       b</p>\n<p>c</p>\n",
       "<p>a       b</p>\n<p><b>c</b></p>\n"},
      // A centred line sets the alignment back to left at its break; a resumed
      // read restates the ruler's justification instead.
      {"a centred line under a justified ruler", "|N0D4?GO{+|Ja{*|Jb|J", Format::kHtml,
       "<p style=\"text-align: center\">a</p>\n<p>b</p>\n",
       "<p style=\"text-align: center\">a</p>\n<p style=\"text-align: justify\">b</p>\n"},
      // Without a ruler nothing restates the alignment at all, and the next
      // paragraph stays centred until its own break.
      {"a centred line with no ruler", "{+|Ja{*|Jb|J", Format::kHtml,
       "<p style=\"text-align: center\">a</p>\n<p>b</p>\n",
       "<p style=\"text-align: center\">a</p>\n<p style=\"text-align: center\">b</p>\n"},
      // A join opened in an indent context drops the spaces that start a line;
      // a resumed call forgets the join flags.
      {"a join region across the stop", "|I{'a|J b|J", Format::kText, "\ta\nb\n", "\ta\n b\n"},
  };
  for (const auto &c : cases) {
    TempDir dir;
    WriteFile(dir / "d.dx", DxFile(Variant::kDx31, c.body));
    auto body = [&](const std::string &out) {
      if (c.format != Format::kHtml) return out;
      const size_t start = out.find('>', out.find("<main")) + 2;
      return out.substr(start, out.find("</main>") - start);
    };
    EXPECT_EQ(body(Straight(dir / "d.dx", c.format)), c.straight) << c.name;
    EXPECT_EQ(body(Stopped(dir / "d.dx", c.format)), c.stopped) << c.name;
  }
}

// After paragraphs with indent markers, a straight read puts the ruler's
// indents back just before the break of the next plain paragraph (restating
// the whole ruler); a resumed read puts them back at once.  The pages are the
// same; only the trace shows it.
TEST(Resume, IndentsPutBackEarlierShowOnlyInTheTrace) {
  TempDir dir;
  WriteFile(dir / "d.dx", DxFile(Variant::kDx31, "|N0D5C:C4?EO{'|I1.|Ia{&{&|Jb|J"));
  for (Format f : {Format::kText, Format::kHtml, Format::kRtf})
    EXPECT_TRUE(SameOutput(Straight(dir / "d.dx", f), Stopped(dir / "d.dx", f)));
  const std::string straight = Straight(dir / "d.dx", Format::kTrace);
  const std::string stopped = Stopped(dir / "d.dx", Format::kTrace);
  const std::string tail = "SoChar(0x62) b\nSoBreak(1, 0)\nSoBreak(2, 0)\n";
  EXPECT_TRUE(stopped.ends_with("SoBreak(1, 0)\nSoCommand(13, 0, 0, 0)\n" + tail)) << stopped;
  EXPECT_TRUE(straight.ends_with(
      "SoChar(0x62) b\nSoSpacing(3, 240, 0, 0)\nSoCommand(21, 0, 0, 0)\nSoTabStop(1, 0, 32, 720)\n"
      "SoTabStop(1, 0, 32, 1440)\nSoCommand(23, 0, 0, 0)\nSoCommand(13, 0, 0, 0)\nSoBreak(1, 0)\nSoBreak(2, 0)\n"))
      << straight;
}

// Seeded random documents built from markup that resumes exactly: rulers
// that align left, attributes, centred lines, escapes, pitch directives,
// page and line marks, indent markers whose line closes its indent context,
// in both variants (DX 3.0 with records of random lengths).  Every format is
// the same with stops as without.
TEST(Resume, RandomDocumentsOfResumableMarkup) {
  static const char *const kTokens[] = {
      "word", "Text", " ", "  ", "|J", "|J", "|J", "{#", "{\"", "{%", "{$", "{+", "{*", "{)", "{(",
      "|N0D5C:C4?EO", "|N0F8C1>B2<A4?EO", "|L", "|H 2iM", "|H 3vM", "{+|J", "|H  xM", "12.50",
      "|I12.5{&", "|Iword{#x{\"{&", "a|Ib|Ic{&", "{)|L{(horizontal_pitch 12|L{*", "\r\n", "<&>\"",
  };
  std::mt19937 random(1988);
  TempDir dir;
  for (int n = 0; n < 150; ++n) {
    std::string body = "|N0D5C4?EO";
    const int count = 5 + int(random() % 100);
    for (int i = 0; i < count; ++i) body += kTokens[random() % std::size(kTokens)];
    std::string file;
    if (random() % 2) {
      file = DxFile(Variant::kDx31, body);
    } else {
      file = DxFile(Variant::kDx30, "");
      file.resize(DX_BODY_START);
      for (size_t at = 0; at < body.size();) {
        const size_t length = std::min<size_t>(1 + random() % 40, body.size() - at);
        file += char(length);
        file += '\0';
        file += body.substr(at, length);
        at += length;
      }
    }
    WriteFile(dir / "r.dx", file);
    for (Format f : {Format::kTrace, Format::kHtml, Format::kRtf, Format::kText}) {
      const std::string straight = Straight(dir / "r.dx", f);
      for (uint32_t every : {1u, 3u})
        ASSERT_TRUE(SameOutput(straight, Convert(dir / "r.dx", f, every))) << "document " << n << ": " << body;
    }
  }
}

// A long document through a one-kilobyte buffer: stops, rulers read again
// and the measured prologues all cross buffer refills.
TEST(Resume, LongDocumentThroughASmallBuffer) {
  TempDir dir;
  std::string body = "|N0D5C<B4?EO";
  for (int i = 0; i < 400; ++i) {
    body += "Line " + std::to_string(i) + "|I{#bold{\"|I" + std::to_string(i * 7) + "|J";
    if (i % 50 == 0) body += "|N0D8C4?EO";
  }
  WriteFile(dir / "long.dx", DxFile(Variant::kDx31, body));
  const std::string input = (dir / "long.dx").string();
  const RunResult straight = RunDxconv({"-t", "trace", "--buffer-kb", "1", input});
  ASSERT_EQ(straight.status, 0) << straight.err;
  EXPECT_TRUE(SameOutput(Convert(dir / "long.dx", Format::kTrace), straight.out));
  for (const char *every : {"1", "13"}) {
    const RunResult stopped = RunDxconv({"-t", "trace", "--buffer-kb", "1", "--stop-every", every, input});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(SameOutput(straight.out, stopped.out)) << "--stop-every " << every;
  }
}

}  // namespace
}  // namespace dxtest
