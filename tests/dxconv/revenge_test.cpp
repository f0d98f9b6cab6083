// The bridge from the output calls to librevenge, call by call: each case
// drives a Bridge and compares the librevenge calls it made, whole.

#include <librevenge-generators/librevenge-generators.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dxconv/charset.h"
#include "dxconv/filter_library.h"
#include "dxconv/host_file.h"
#include "dxconv/odf_xml.h"
#include "dxrevenge/dxrevenge.h"
#include "test_support.h"

namespace dxtest {
namespace {

using librevenge::RVNGPropertyList;
using librevenge::RVNGString;

// The calls the bridge makes, one line each with their properties; every
// other call of the interface is the raw generator's and never comes.
class Recorder : public librevenge::RVNGRawTextGenerator {
 public:
  Recorder() : RVNGRawTextGenerator(false) {}
  void setDocumentMetaData(const RVNGPropertyList &p) override { Add("meta", p); }
  void startDocument(const RVNGPropertyList &p) override { Add("startDocument", p); }
  void endDocument() override { lines.push_back("endDocument"); }
  void openPageSpan(const RVNGPropertyList &p) override { Add("openPageSpan", p); }
  void closePageSpan() override { lines.push_back("closePageSpan"); }
  void openParagraph(const RVNGPropertyList &p) override { Add("openParagraph", p); }
  void closeParagraph() override { lines.push_back("closeParagraph"); }
  void openSpan(const RVNGPropertyList &p) override { Add("openSpan", p); }
  void closeSpan() override { lines.push_back("closeSpan"); }
  void insertTab() override { lines.push_back("insertTab"); }
  void insertSpace() override { lines.push_back("insertSpace"); }
  void insertLineBreak() override { lines.push_back("insertLineBreak"); }
  void insertText(const RVNGString &t) override { lines.push_back(std::string("insertText ") + t.cstr()); }

  std::vector<std::string> lines;

 private:
  // A line is the call's name and its properties as librevenge prints them. They come in the order
  // of their names, not of insertion, so the wanted strings below are written alphabetically; an
  // empty list gives "meta()".
  void Add(const char *name, const RVNGPropertyList &p) {
    lines.push_back(std::string(name) + "(" + p.getPropString().cstr() + ")");
  }
};

// ASCII as itself, a few codes above 127 as a character table would give
// them, and three codes whose "character set" answers with what no output
// may carry: a form feed, a C1 control and a malformed byte.
std::string_view TestText(uint32_t code) {
  static const std::map<uint32_t, std::string> kHigh = {
      {0x82, "\xC3\xA9"}, {0x9C, "\xC2\xA3"}, {0x01, "\x0C"}, {0xC5, "\xC2\x85"}, {0xFE, "\xFF"}};
  // Holds the answer for a code outside the map, so that view is good only until the next such
  // code is asked for. 0x7F comes this way too and goes to the bridge as a raw DEL.
  static std::string ascii;
  if (auto it = kHigh.find(code); it != kHigh.end()) return it->second;
  ascii.assign(1, char(code));
  return ascii;
}

// A short script of output calls: text, and \t tab, \n line mark, \f page
// break, | paragraph end, [B ]B bold on and off, [U ]U underline, [^ ]^
// superscript, [_ ]_ subscript.
void Play(dxrevenge::Bridge &b, std::string_view script) {
  // One script character makes one call, except that a bracket also takes the letter after it; a
  // script must not end in a bracket.
  for (size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (c == '[' || c == ']') {
      const char a = script[++i];
      // Anything but B, U and ^ counts as subscript, 11. The bracket itself is the on/off value:
      // "[B" gives Command(SO_CMD_ATTRIBUTE, 2, 1, 0) and "]B" the same with 0 for the 1.
      const int32_t attribute = a == 'B' ? 2 : a == 'U' ? 4 : a == '^' ? 10 : 11;
      b.Command(SO_CMD_ATTRIBUTE, attribute, c == '[', 0);
    } else if (c == '\t') {
      b.Special(SO_SPECIAL_TAB);
    } else if (c == '\n') {
      b.Special(SO_SPECIAL_LINE_MARK);
    } else if (c == '\f') {
      b.Special(SO_SPECIAL_PAGE);
    } else if (c == '|') {
      b.Break(SO_BREAK_PARAGRAPH);
    } else {
      // Without the cast a char of 0x82 would be negative where char is signed, and would reach
      // the table as 0xFFFFFF82 instead of 0x82.
      b.Char((unsigned char)c);
    }
  }
}

const std::string kPage =
    "openPageSpan(fo:margin-bottom: 1.0000in, fo:margin-left: 0.3000in, fo:margin-right: 0.3000in, "
    "fo:margin-top: 1.0000in, fo:page-height: 11.0000in, fo:page-width: 8.5000in)";
// The paragraph and span properties with nothing set but what is given.
std::string Para(const std::string &extra = "", const std::string &indents = "0.0000in, fo:margin-right: 0.0000in",
                 const std::string &textIndent = "0.0000in") {
  // Properties are sorted by name, so extra can hold only those that sort before fo:margin-bottom,
  // such as fo:break-before, and brings its own trailing comma. indents starts with the bare left
  // value and carries the right margin with it.
  return "openParagraph(" + extra + "fo:margin-bottom: 0.0000in, fo:margin-left: " + indents +
         ", fo:margin-top: 0.0000in, fo:text-align: start, fo:text-indent: " + textIndent + ")";
}
// fo sits between the font size and the font name and ends with its own comma; style follows the
// name and begins with one. The size is half the pitch number: 10pt after Pitch(20), and 12pt
// while no pitch is set.
std::string Span(const std::string &fo = "", const std::string &style = "", const std::string &size = "12.0000pt") {
  return "openSpan(fo:font-size: " + size + ", " + fo + "style:font-name: Liberation Mono" + style + ")";
}

std::vector<std::string> Document(std::vector<std::string> body) {
  std::vector<std::string> all = {"meta()", "startDocument()", kPage};
  all.insert(all.end(), body.begin(), body.end());
  all.push_back("closePageSpan");
  all.push_back("endDocument");
  return all;
}

struct Case {
  const char *name;
  const char *script;
  std::vector<std::string> want;
};

// Each case runs a whole document through a new bridge: section, script, document break. Several
// wants turn on what follows in the script: a space is plain text only if a character comes after
// it, and a page break shows only if a paragraph does.
TEST(Bridge, ScriptsGiveTheseCalls) {
  // In "a|\f\f|b\f|" the first \f is carried by an empty paragraph and the second by b's; the one
  // after b has no paragraph behind it and vanishes. In "[U[^c" both attributes are on before any
  // text, so c gets one span with both, not two nested ones.
  const Case kCases[] = {
      {"a space stays text only between two characters",
       "  a  b c |",
       Document({Para(), Span(), "insertSpace", "insertSpace", "insertText a", "insertSpace", "insertSpace",
                 "insertText b c", "insertSpace", "closeSpan", "closeParagraph"})},
      {"attributes make spans; a space across them is kept",
       "a[B b]B [U[^c]^]U[_d]_|",
       Document({Para(), Span(), "insertText a", "closeSpan", Span("fo:font-weight: bold, "), "insertText  b",
                 "closeSpan", Span(), "insertText  ", "closeSpan",
                 Span("", ", style:text-position: super 58%, style:text-underline-color: font-color, "
                      "style:text-underline-style: solid, style:text-underline-type: single, "
                      "style:text-underline-width: auto"),
                 "insertText c", "closeSpan", Span("", ", style:text-position: sub 58%"), "insertText d", "closeSpan",
                 "closeParagraph"})},
      {"tabs and line breaks; an empty paragraph",
       "a\tb\nc||",
       Document({Para(), Span(), "insertText a", "insertTab", "insertText b", "insertLineBreak", "insertText c",
                 "closeSpan", "closeParagraph", Para(), "closeParagraph"})},
      {"a page break inside a paragraph splits it; one alone goes on the next paragraph",
       "a\fb|\f|c|",
       Document({Para(), Span(), "insertText a", "closeSpan", "closeParagraph", Para("fo:break-before: page, "),
                 Span(), "insertText b", "closeSpan", "closeParagraph", Para("fo:break-before: page, "), Span(),
                 "insertText c", "closeSpan", "closeParagraph"})},
      {"two page breaks leave an empty page; one at the end starts none",
       "a|\f\f|b\f|",
       Document({Para(), Span(), "insertText a", "closeSpan", "closeParagraph", Para("fo:break-before: page, "),
                 "closeParagraph", Para("fo:break-before: page, "), Span(), "insertText b", "closeSpan",
                 "closeParagraph"})},
      {"characters through the table; controls and malformed text as U+FFFD",
       "\x82\x9C\x01\xC5\xFE\x7F|",
       Document({Para(), Span(), "insertText \xC3\xA9\xC2\xA3\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
                 "closeSpan", "closeParagraph"})},
  };
  for (const Case &c : kCases) {
    // Declared outside the block so that it outlives the bridge that calls it, and so that the
    // lines are compared after the bridge is gone, with nothing left to come.
    Recorder r;
    {
      dxrevenge::Bridge bridge(r, TestText);
      bridge.Section();
      Play(bridge, c.script);
      bridge.Break(SO_BREAK_DOCUMENT);
      EXPECT_TRUE(bridge.ended());
    }
    EXPECT_EQ(r.lines, c.want) << c.name;
  }
}

// The settings in force at a paragraph's break are the paragraph's: here
// set after its text, as an indent marker does.
TEST(Bridge, ParagraphTakesTheSettingsAtItsBreak) {
  Recorder r;
  dxrevenge::Bridge bridge(r, TestText);
  bridge.Section();
  Play(bridge, "a");
  bridge.Command(SO_CMD_ALIGNMENT, 4, 0, 0);
  // Twips, 1440 to the inch: left 1in, right 0.5in, and a first line hanging by 0.5in, which is
  // wanted as a text indent of -0.5in. The spacing of 480 below is likewise 24pt.
  bridge.Command(SO_CMD_INDENTS, 1440, 720, 720);
  bridge.Spacing(3, 480);
  // Comes after the a and yet sets the size of its span: the want has 10pt for it.
  bridge.Pitch(20);
  // The stops gathered from here on stay out of the first paragraph, as its break comes before the
  // list is closed.
  bridge.Command(SO_CMD_TABS_BEGIN, 0, 0, 0);
  // Positions come out relative to the left indent of 1in: 2160 is 1.5in and becomes 0.5in, 720 is
  // 0.5in and becomes -0.5in. A fill of 32, a space, gives no leader.
  for (const DxTabStop &t : {DxTabStop{1, 0, 32, 2160}, DxTabStop{2, 0, 32, 4320}, DxTabStop{4, '.', '.', 6336},
                             DxTabStop{1, 0, '-', 720}})
    bridge.TabStop(t);
  Play(bridge, "|");
  bridge.Command(SO_CMD_TABS_END, 0, 0, 0);  // the list takes effect here
  Play(bridge, "b|");
  bridge.Command(SO_CMD_TABS_BEGIN, 0, 0, 0);
  bridge.Command(SO_CMD_TABS_END, 0, 0, 0);  // an empty list is a list too
  // Only the alignment changes: c keeps the line height, indents and size set for a, but has no
  // tab stops, as the empty list has replaced them.
  bridge.Command(SO_CMD_ALIGNMENT, 3, 0, 0);
  Play(bridge, "c|");
  bridge.Break(SO_BREAK_DOCUMENT);

  const std::string justified =
      "openParagraph(fo:line-height: 24.0000pt, fo:margin-bottom: 0.0000in, fo:margin-left: 1.0000in, "
      "fo:margin-right: 0.5000in, fo:margin-top: 0.0000in, fo:text-align: justify, fo:text-indent: -0.5000in";
  const std::string stops =
      ", style:tab-stops: ((style:position: 0.5000in, style:type: left), (style:position: 2.0000in, "
      "style:type: right), (style:char: ., style:leader-style: dotted, style:position: 3.4000in, style:type: "
      "char), (style:leader-style: solid, style:leader-text: -, style:position: -0.5000in, style:type: left))";
  const std::string centred =
      "openParagraph(fo:line-height: 24.0000pt, fo:margin-bottom: 0.0000in, fo:margin-left: 1.0000in, "
      "fo:margin-right: 0.5000in, fo:margin-top: 0.0000in, fo:text-align: center, fo:text-indent: -0.5000in)";
  const std::vector<std::string> want =
      Document({justified + ")", Span("", "", "10.0000pt"), "insertText a", "closeSpan", "closeParagraph",
                justified + stops + ")", Span("", "", "10.0000pt"), "insertText b", "closeSpan", "closeParagraph",
                centred, Span("", "", "10.0000pt"), "insertText c", "closeSpan", "closeParagraph"});
  EXPECT_EQ(r.lines, want);
}

// The metadata's text is cleaned as the body's is; the routines a host
// registers on the record reach the bridge through user1.
TEST(Bridge, MetadataIsCleanedAndRoutinesReachTheBridge) {
  Recorder r;
  RVNGPropertyList meta;
  meta.insert("dc:title", "a\nb\xFF.dx");
  dxrevenge::Bridge bridge(r, TestText, meta);
  // RoutineFor gives one general pointer type for the different ids, so the caller must cast to
  // the type that belongs to the id; a call through another type is undefined. The bridge goes in
  // as user1, and user2 is null.
  reinterpret_cast<SoSectionFn>(dxrevenge::Bridge::RoutineFor(SO_SECTION_ID))(0, 0, 0, &bridge, nullptr);
  reinterpret_cast<SoCharFn>(dxrevenge::Bridge::RoutineFor(SO_CHAR_ID))('x', &bridge, nullptr);
  const DxTabStop stop{1, 0, 32, 1440};
  // 21 opens the tab list and 23 closes it; without the 23 the stop would not take effect.
  reinterpret_cast<SoCommandFn>(dxrevenge::Bridge::RoutineFor(SO_COMMAND_ID))(21, 0, 0, 0, &bridge, nullptr);
  reinterpret_cast<SoTabStopFn>(dxrevenge::Bridge::RoutineFor(SO_TABSTOP_ID))(&stop, &bridge, nullptr);
  reinterpret_cast<SoCommandFn>(dxrevenge::Bridge::RoutineFor(SO_COMMAND_ID))(23, 0, 0, 0, &bridge, nullptr);
  reinterpret_cast<SoSpacingFn>(dxrevenge::Bridge::RoutineFor(SO_SPACING_ID))(3, 240, 0, 0, &bridge, nullptr);
  reinterpret_cast<SoPitchFn>(dxrevenge::Bridge::RoutineFor(SO_PITCH_ID))(16, &bridge, nullptr);
  reinterpret_cast<SoSpecialFn>(dxrevenge::Bridge::RoutineFor(SO_SPECIAL_ID))(1, &bridge, nullptr);
  const auto brk = reinterpret_cast<SoBreakFn>(dxrevenge::Bridge::RoutineFor(SO_BREAK_ID));
  EXPECT_EQ(brk(1, 0, &bridge, nullptr), 0);
  EXPECT_EQ(brk(2, 0, &bridge, nullptr), 0);
  EXPECT_EQ(dxrevenge::Bridge::RoutineFor(6), nullptr);

  // The title's literal is split before the b, which is a hex digit and would otherwise join the
  // \xBD escape. The spacing of 240 gives 12pt and the pitch of 16 gives 8pt.
  const std::vector<std::string> want = {
      "meta(dc:title: a\xEF\xBF\xBD" "b\xEF\xBF\xBD.dx)", "startDocument()", kPage,
      "openParagraph(fo:line-height: 12.0000pt, fo:margin-bottom: 0.0000in, fo:margin-left: 0.0000in, "
      "fo:margin-right: 0.0000in, fo:margin-top: 0.0000in, fo:text-align: start, fo:text-indent: 0.0000in, "
      "style:tab-stops: ((style:position: 1.0000in, style:type: left)))",
      Span("", "", "8.0000pt"), "insertText x", "insertTab", "closeSpan", "closeParagraph", "closePageSpan",
      "endDocument"};
  EXPECT_EQ(r.lines, want);
}

// A host that registers the bridge's own routines on the filter's record,
// and reads straight through, gets the very document dxconv's session
// makes: the routines take the filter's arguments as the ABI passes them.
TEST(Bridge, RoutinesRegisteredOnTheFilterGiveTheSessionsDocument) {
  const dxconv::FilterLibrary filter(DX_FILTER_LIB);
  const dxconv::FilterEntries &vw = filter.vw();
  const dxconv::Charset charset;
  for (const std::string example : {"memo", "report", "table"}) {
    SCOPED_TRACE(example);
    const std::filesystem::path path = std::filesystem::path(DX_EXAMPLES_DIR) / (example + ".dx");
    // Outlives the writer, the generator and the bridge, so the comparison sees what they wrote up
    // to their end.
    std::string xml;
    {
      dxconv::XmlWriter writer([&](std::string_view s) { xml.append(s); });
      OdtGenerator generator;
      generator.addDocumentHandler(&writer, ODF_FLAT_XML);
      RVNGPropertyList meta;
      meta.insert("dc:title", (example + ".dx").c_str());
      dxrevenge::Bridge bridge(
          generator, [&](uint32_t code) { return charset.Utf8(code); }, meta);

      // The input and its host wrapper must last until localDown, since the stream is made from
      // them.
      dxconv::InputFile input(path);
      dxconv::DiskHostFile file(input);
      DxProc *proc = vw.allocProc();
      ASSERT_NE(proc, nullptr);
      DxStream *stream = nullptr;
      vw.localUp(file.host(), &stream, proc);
      ASSERT_NE(stream, nullptr);
      vw.setUser(&bridge, nullptr, proc);
      for (uint16_t id : {SO_CHAR_ID, SO_SPECIAL_ID, SO_PITCH_ID, SO_TABSTOP_ID, SO_BREAK_ID, SO_SECTION_ID,
                          SO_SPACING_ID, SO_COMMAND_ID})
        vw.setSoRtn(id, dxrevenge::Bridge::RoutineFor(id), proc);
      DxFileInfo info{};
      EXPECT_EQ(vw.streamOpen(stream, nullptr, nullptr, &info, proc), 0);
      // The section comes first, then one read takes the file to its end; ended() below proves
      // that the document break arrived.
      vw.streamSection(stream, proc);
      vw.streamRead(stream, proc);
      // Undone in the reverse order of setting up: the stream is closed and handed back, then its
      // proc is freed.
      vw.streamClose();
      HostFile *back = nullptr;
      vw.localDown(stream, &back);
      vw.freeProc(proc);
      EXPECT_TRUE(bridge.ended());
    }
    EXPECT_TRUE(SameOutput(Convert(path, dxconv::Format::kFodt), xml));
  }
}

}  // namespace
}  // namespace dxtest
