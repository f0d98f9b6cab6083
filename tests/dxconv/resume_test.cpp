// Stopping and resuming: what a resumed read restates is taken out, so the
// output equals a straight read's, except where the filter's per-call state
// changes the document itself; every such class is pinned here with the
// smallest document that shows it (docs/output-calls.md explains each).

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
      // The restated ruler waits for the next break, where a straight read
      // undoes an indent marker's indents by reading it again.
      {"a ruler read again after a marker's indents, at the next break",
       DxFile(Variant::kDx31, "|N0D5C:C4?EO{'|I1.|Ia{&{&|Jb|J")},
      {"the same with the join left open", DxFile(Variant::kDx31, "|N5DO{'|Ia{&|J|J")},
      {"a marker's indents kept by a last paragraph with no break", DxFile(Variant::kDx31, "|N5DO{'|I {&|Ja")},
      {"a marker's own indents in the paragraph after the stop",
       DxFile(Variant::kDx31, "|N0D5C:C4?EO{'|I1.|Ia{&{&|J{'|I2.|Ib{&{&|Jc|J")},
      {"DX 3.0: stops inside a record and at record ends", Records({"|N0D5C4?EOx|Jy", "|J{#z|J", "w{\"|J"})},
  };
  for (const auto &d : docs) {
    TempDir dir;
    WriteFile(dir / "d.dx", d.file);
    for (Format f : {Format::kTrace, Format::kText, Format::kHtml, Format::kRtf})
      EXPECT_TRUE(SameOutput(Straight(dir / "d.dx", f), Stopped(dir / "d.dx", f))) << d.name;
  }
}

// What a document shows of its output in a format: the paragraphs of an
// HTML page, the text after the RTF header, the whole text or trace.
std::string Shown(Format f, const std::string &out) {
  if (f == Format::kHtml) {
    const size_t start = out.find('>', out.find("<main")) + 2;
    return out.substr(start, out.find("</main>") - start);
  }
  if (f == Format::kRtf) return out.substr(out.find("\\f0\\fs24\n") + 9);
  return out;
}

// Every class of difference the filter's per-call state makes, with its
// smallest document: what a straight and a resumed read show in one format,
// the formats that differ, and the others, which must be the same.
TEST(Resume, EveryClassOfDifference) {
  const std::vector<Format> kPages = {Format::kHtml, Format::kRtf, Format::kTrace};
  const std::vector<Format> kAll = {Format::kText, Format::kHtml, Format::kRtf, Format::kTrace};
  const struct {
    const char *name;
    std::string body;  // DX 3.1
    std::vector<Format> differ;
    Format shown;
    std::string straight, stopped;
  } cases[] = {
      // In an indent context {# is held back; a resumed call starts outside it.
      {"bold held back in an indent context", "|I|J{#c", kPages, Format::kHtml, "<p>        </p>\n<p>c</p>\n",
       "<p>        </p>\n<p><b>c</b></p>\n"},
      // {' in an indent context sets the context's join flag, where |J still
      // ends a paragraph; after a resume it opens joined text.
      {"a join opened in an indent context", "|I|J{'|J", kAll, Format::kText, "\t\n\n", "\t\n \n"},
      {"the same with a line mark", "|I|J{'|L", kAll, Format::kText, "\t\n\n\n", "\t\n"},
      // Both join flags are cleared at the start of every call.
      {"spaces that start a line in an indent context's join", "|I{'|J ", kAll, Format::kText, "\t\n", "\t\n \n"},
      {"a join left open by a {& in an indent context", "{'|I{&|J|L", kAll, Format::kText, "\t\n", "\t\n\n\n"},
      // A stop comes before a centred line's alignment goes back to left; the
      // resumed call restates the ruler's alignment instead, or nothing.
      {"a centred line's alignment, no ruler", "{+|J|Ja", kPages, Format::kHtml,
       "<p style=\"text-align: center\"><br></p>\n<p>a</p>\n",
       "<p style=\"text-align: center\"><br></p>\n<p style=\"text-align: center\">a</p>\n"},
      {"a centred line's alignment, justifying ruler", "|N4?GO{+|J|Ja", kPages, Format::kHtml,
       "<p style=\"text-align: center\"><br></p>\n<p>a</p>\n",
       "<p style=\"text-align: center\"><br></p>\n<p style=\"text-align: justify\">a</p>\n"},
      {"a centring ruler", "|NJO|Ja", kPages, Format::kHtml, "<p style=\"text-align: center\"><br></p>\n<p>a</p>\n",
       "<p style=\"text-align: center\"><br></p>\n<p style=\"text-align: center\">a</p>\n"},
      // The restated ruler's letters set the spacing and alignment again.
      {"a vertical pitch under a ruler with a spacing letter", "|NDO{)|L{(vertical_pitch 8|L|Ja", kPages,
       Format::kHtml, "<p style=\"line-height: 9pt\"><br></p>\n<p style=\"line-height: 9pt\">a</p>\n",
       "<p style=\"line-height: 9pt\"><br></p>\n<p>a</p>\n"},
      {"justification under a ruler with an alignment letter", "|N4?EO{)|L{(justify_on|L|Ja", kPages, Format::kHtml,
       "<p style=\"text-align: justify\"><br></p>\n<p style=\"text-align: justify\">a</p>\n",
       "<p style=\"text-align: justify\"><br></p>\n<p>a</p>\n"},
      // A straight read undoes a marker's indents by reading the ruler again
      // before the next break, and its E sets a centred line back to left
      // there; the ruler held since a resume was read with the alignment of
      // the stop.
      {"a centred line after a paragraph with indent markers", "|N4?EO{'|Ia{&{&|J{+|Jb|J", kPages, Format::kHtml,
       "<p>a</p>\n<p>b</p>\n", "<p>a</p>\n<p style=\"text-align: center\">b</p>\n"},
      // Read again, H hangs from the ruler's own left indent.
      {"a hanging indent with no left indent before it", "|N6HO|Ja|J", kPages, Format::kHtml,
       "<p style=\"margin-left: 6ch; text-indent: -6ch\"><br></p>\n<p style=\"margin-left: 6ch; text-indent: -6ch\">a</p>\n",
       "<p style=\"margin-left: 6ch; text-indent: -6ch\"><br></p>\n<p style=\"margin-left: 6ch\">a</p>\n"},
      // A straight read reads the ruler again at the last break; a marker's
      // indents equal to the ruler's leave nothing to hold for it.
      {"a ruler restated with nothing changed", "|NO{'|Ia{&|J|J", {Format::kTrace}, Format::kTrace,
       "SoSection(0, 0, 0)\nSoCommand(21, 0, 0, 0)\nSoCommand(23, 0, 0, 0)\nSoCommand(13, 0, 0, 0)\nSoChar(0x61) a\n"
       "SoSpecial(3)\nSoBreak(1, 0)\nSoCommand(21, 0, 0, 0)\nSoCommand(23, 0, 0, 0)\nSoBreak(1, 0)\nSoBreak(2, 0)\n",
       "SoSection(0, 0, 0)\nSoCommand(21, 0, 0, 0)\nSoCommand(23, 0, 0, 0)\nSoCommand(13, 0, 0, 0)\nSoChar(0x61) a\n"
       "SoSpecial(3)\nSoBreak(1, 0)\nSoBreak(1, 0)\nSoBreak(2, 0)\n"},
  };
  for (const auto &c : cases) {
    TempDir dir;
    WriteFile(dir / "d.dx", DxFile(Variant::kDx31, c.body));
    EXPECT_EQ(Shown(c.shown, Straight(dir / "d.dx", c.shown)), c.straight) << c.name;
    EXPECT_EQ(Shown(c.shown, Stopped(dir / "d.dx", c.shown)), c.stopped) << c.name;
    for (Format f : kAll) {
      const bool differs = std::find(c.differ.begin(), c.differ.end(), f) != c.differ.end();
      const std::string straight = Straight(dir / "d.dx", f), stopped = Stopped(dir / "d.dx", f);
      if (differs)
        EXPECT_NE(straight, stopped) << c.name << ": format " << int(f) << " no longer differs";
      else
        EXPECT_TRUE(SameOutput(straight, stopped)) << c.name << ": format " << int(f);
    }
  }
}

// Seeded random documents built from markup that resumes exactly: rulers
// that align left (one with a hanging indent after its left indent),
// attributes, centred lines, escapes, pitch directives, page and line marks,
// indent markers whose line closes its indent context, joined list items
// whose indents the plain paragraph after them undoes, in both variants (DX 3.0 with
// records of random lengths).  Every format is the same with stops as
// without.
TEST(Resume, RandomDocumentsOfResumableMarkup) {
  static const char *const kTokens[] = {
      "word", "Text", " ", "  ", "|J", "|J", "|J", "{#", "{\"", "{%", "{$", "{+", "{*", "{)", "{(",
      "|N0D5C:C4?EO", "|N0F8C1>B2<A4?EO", "|L", "|H 2iM", "|H 3vM", "{+|J", "|H  xM", "12.50",
      "|I12.5{&", "|Iword{#x{\"{&", "a|Ib|Ic{&", "{)|L{(horizontal_pitch 12|L{*", "\r\n", "<&>\"",
      "{'|I1.|Iitem{&{&|Jafter|J", "{'|Iitem|Jon{&{&|Jafter|J", "|N5D9H4?EO", "|N3D4C8A4?EO",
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
