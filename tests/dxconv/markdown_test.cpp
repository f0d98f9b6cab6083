// --to md, judged by the programs that read CommonMark: pandoc (its JSON
// syntax tree and its plain text) and cmark (its XML tree and its HTML).

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "dxconv/charset.h"
#include "test_support.h"

namespace dxtest {
namespace {

using namespace dxconv;
namespace fs = std::filesystem;
using Json = nlohmann::json;

const Call kLineBreak = SpecialCall(SO_SPECIAL_LINE_MARK);
const Call kPage = SpecialCall(SO_SPECIAL_PAGE);

// Text with "\\n" for a line break inside the paragraph, "\\t" for a tab.
std::vector<Call> Lines(std::string_view text) {
  std::vector<Call> calls;
  for (unsigned char c : text) calls.push_back(c == '\n' ? kLineBreak : c == '\t' ? kTab : CharCall(c));
  return calls;
}

// What `program` (looked up on PATH) makes of the Markdown; nothing when
// the program is not installed.
std::optional<std::string> ReadWith(const std::string &program, const std::string &markdown,
                                    std::vector<std::string> args) {
  const std::string path = ProgramOnPath(program);
  if (path.empty()) return std::nullopt;
  TempDir dir;
  WriteFile(dir / "in.md", markdown);
  args.push_back((dir / "in.md").string());
  const RunResult r = RunProgram(path, args);
  EXPECT_EQ(r.status, 0) << program << ": " << r.err;
  return r.out;
}

// The text of pandoc inlines; false when one is not plain text (emphasis,
// code, a link, raw HTML).
bool PandocText(const Json &inlines, std::string *text) {
  for (const Json &i : inlines) {
    const std::string t = i["t"];
    if (t == "Str")
      *text += i["c"].get<std::string>();
    else if (t == "Space" || t == "SoftBreak")
      *text += ' ';
    else if (t == "LineBreak")
      *text += '\n';
    else
      return false;
  }
  return true;
}

// Runs of spaces and tabs as one space, none at the ends of a line: the
// readers differ there, and only the characters are in question.
std::string Squeeze(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
    } else {
      if (c == '\n' && !out.empty() && out.back() == ' ') out.pop_back();
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string XmlText(std::string s) {
  static const std::pair<const char *, const char *> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto &[from, to] : kEntities) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::strlen(to))
      s.replace(at, std::strlen(from), to);
  }
  return s;
}

// Characters that are markup somewhere in a line, and the line starts that
// open blocks; each case is one paragraph, '\n' a line break in it.
const char *const kNasty[] = {
    "*a* **b** _c_ __d__ ***e***",
    "a*b*c a_b_c snake_case_name 2*3*4",
    "# heading\n## two\n###### six\n#hashtag",
    "> quote\n>> nested",
    "- item\n+ item\n* item\n-item",
    "1. first\n2) second\n123456789. many\n1.5 is a number",
    "---\n***\n___\n- - -\n===\n--",
    "setext below\n===",
    "setext below\n---",
    "`code` ``more`` ```fence",
    "```\nfenced\n```",
    "~~~\nfenced\n~~~ ~~strike~~",
    "<b>html</b> <!-- comment --> <div>block</div> <http://example.com> <a@b.c>",
    "<div>\nblock html",
    "&amp; &lt; &#65; &copy; AT&T a&&b",
    "[link](http://x) [ref] [ref]: http://y ![img](i.png) [^note]",
    "[ref]: http://example.com",
    "| a | b |\n|---|---|\n| c | d |",
    "back\\slash \\* \\_ \\\\ ends with \\",
    "\\\nafter a backslash line",
    "    four spaces\n        eight spaces",
    "\ttab at the start\n\ttab again",
    "  two spaces first",
    "Trailing spaces  \nnext line",
    "+1 -1 =x >y <z 1) 1.",
    "a\n\nb",
    "x_ _y *z * * w",
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
};

std::vector<Call> NastyDocument() {
  std::vector<Call> calls;
  for (const char *text : kNasty) calls = calls + Lines(text) + kEnd;
  return calls + kDocEnd;
}

// The text each case should read back as: a line break is a newline.
std::string Expected(std::string_view text) { return Squeeze(text); }

TEST(Markdown, PandocReadsEveryMarkupCharacterAsText) {
  const std::string md = Render(Format::kMarkdown, NastyDocument());
  const std::optional<std::string> ast = ReadWith("pandoc", md, {"-f", "commonmark", "-t", "json"});
  if (!ast) GTEST_SKIP() << "pandoc" " is not installed";
  const Json blocks = Json::parse(*ast)["blocks"];
  ASSERT_EQ(blocks.size(), std::size(kNasty)) << md;
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::string text;
    EXPECT_EQ(blocks[i]["t"], "Para") << kNasty[i] << "\n" << md;
    EXPECT_TRUE(PandocText(blocks[i]["c"], &text)) << kNasty[i] << ": " << blocks[i].dump();
    EXPECT_EQ(Squeeze(text), Expected(kNasty[i])) << md;
  }
}

TEST(Markdown, CmarkReadsEveryMarkupCharacterAsText) {
  const std::string md = Render(Format::kMarkdown, NastyDocument());
  const std::optional<std::string> xml = ReadWith("cmark", md, {"-t", "xml"});
  if (!xml) GTEST_SKIP() << "cmark" " is not installed";
  std::vector<std::string> paragraphs;
  static const std::regex kText(R"(^\s*<text xml:space="preserve">(.*)</text>$)");
  std::istringstream lines(*xml);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.starts_with("<?xml") || line.starts_with("<!DOCTYPE") || line.find("<document") != std::string::npos ||
        line.find("</document>") != std::string::npos)
      continue;
    if (line.find("<paragraph>") != std::string::npos)
      paragraphs.emplace_back();
    else if (line.find("</paragraph>") != std::string::npos)
      continue;
    else if (line.find("<linebreak />") != std::string::npos || line.find("<softbreak />") != std::string::npos)
      paragraphs.back() += line.find("<linebreak") != std::string::npos ? '\n' : ' ';
    else if (std::regex_match(line, m, kText) && !paragraphs.empty())
      paragraphs.back() += XmlText(m[1]);
    else
      ADD_FAILURE() << "markup read where there is none: " << line << "\n" << md;
  }
  ASSERT_EQ(paragraphs.size(), std::size(kNasty)) << *xml;
  for (size_t i = 0; i < paragraphs.size(); ++i) EXPECT_EQ(Squeeze(paragraphs[i]), Expected(kNasty[i])) << md;
}

// Bold stretches whose ends CommonMark's flanking rules treat differently,
// and the other attributes with them: cmark's HTML (raw HTML let through)
// shows each as it would be displayed.
TEST(Markdown, BoldStaysBoldWhateverSurroundsIt) {
  const Call on = Attr(SO_ATTR_2, true), off = Attr(SO_ATTR_2, false);
  const Call uOn = Attr(SO_ATTR_4, true), uOff = Attr(SO_ATTR_4, false);
  const struct {
    std::vector<Call> calls;
    const char *html;  // what cmark shows, without <p>
  } cases[] = {
      {Chars("a ") + on + Chars("word") + off + Chars(" b"), "a <strong>word</strong> b"},
      {Chars("in") + on + Chars("side") + off + Chars("word"), "in<strong>side</strong>word"},
      {Chars("a") + on + Chars("(b)") + off + Chars("c"), "a<strong>(b)</strong>c"},
      {Chars("x") + on + Chars(" spaced ") + off + Chars("y"), "x <strong>spaced</strong> y"},
      {std::vector<Call>{on} + Chars("*star*") + off, "<strong>*star*</strong>"},
      {std::vector<Call>{on} + Chars("bold ") + uOn + Chars("and under") + uOff + off + Chars("."),
       "<strong>bold <u>and under</u></strong>."},
      {Chars("p") + uOn + Chars("u") + on + Chars("ub") + off + uOff, "p<u>u</u><strong><u>ub</u></strong>"},
      {std::vector<Call>{on, CharCall(0x9C)} + Chars("1,250") + off + Chars(","), "<strong>\xC2\xA3" "1,250</strong>,"},
      {Chars("1") + on + Chars(". x") + off, "1<strong>. x</strong>"},
      {std::vector<Call>{on} + Chars("# no heading") + off, "<strong># no heading</strong>"},
      {std::vector<Call>{on} + Chars("   ") + off + Chars("plain"), "plain"},
  };
  std::vector<Call> doc;
  for (const auto &c : cases) doc = doc + c.calls + kEnd;
  const std::string md = Render(Format::kMarkdown, doc + kDocEnd);
  const std::optional<std::string> html = ReadWith("cmark", md, {"--unsafe"});
  if (!html) GTEST_SKIP() << "cmark" " is not installed";
  std::vector<std::string> got;
  std::istringstream lines(*html);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with("<p>") && line.ends_with("</p>")) << line << "\n" << md;
    got.push_back(line.substr(3, line.size() - 7));
  }
  ASSERT_EQ(got.size(), std::size(cases)) << md;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(Squeeze(XmlText(got[i])), cases[i].html) << md;
  }
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<std::string> Examples() { return {"memo", "report", "table"}; }

// The words of every example come back from pandoc as the text output has
// them (a page break's rule left out), and its bold words as strong.
TEST(Markdown, PandocGivesBackTheExamplesWordsAndBold) {
  const Charset charset;
  for (const std::string &name : Examples()) {
    const fs::path input = fs::path(DX_EXAMPLES_DIR) / (name + ".dx");
    const std::string md = Convert(input, Format::kMarkdown);
    const std::optional<std::string> plain = ReadWith("pandoc", md, {"-f", "commonmark", "-t", "plain", "--wrap=none"});
  if (!plain) GTEST_SKIP() << "pandoc" " is not installed";
    std::string kept;
    std::istringstream lines(*plain);
    for (std::string line; std::getline(lines, line);)
      if (line.find_first_not_of('-') != std::string::npos) kept += line + "\n";
    EXPECT_EQ(Words(kept), Words(Convert(input, Format::kText))) << name << "\n" << md;

    // Bold words from the trace, against pandoc's Strong.
    std::string bold;
    bool on = false;
    std::istringstream trace(Convert(input, Format::kTrace));
    for (std::string line; std::getline(trace, line);) {
      unsigned code = 0;
      if (line.starts_with("SoCommand(8, 2, ")) {
        on = line[16] == '1';
        bold += ' ';
      } else if (std::sscanf(line.c_str(), "SoChar(0x%x)", &code) == 1) {
        bold += on ? std::string(charset.Utf8(code)) : " ";
      } else if (line.starts_with("SoSpecial") || line.starts_with("SoBreak")) {
        bold += ' ';
      }
    }
    const std::optional<std::string> ast = ReadWith("pandoc", md, {"-f", "commonmark", "-t", "json"});
  if (!ast) GTEST_SKIP() << "pandoc" " is not installed";
    std::string strong;
    const std::function<void(const Json &, bool)> walk = [&](const Json &j, bool inStrong) {
      if (j.is_array()) {
        for (const Json &e : j) walk(e, inStrong);
        return;
      }
      if (!j.is_object()) return;
      const std::string t = j.value("t", "");
      if (t == "Str" && inStrong) strong += j["c"].get<std::string>();
      if (t == "Str" && !inStrong) strong += ' ';
      if (t == "Space" || t == "LineBreak" || t == "SoftBreak" || t == "Para" || t == "HorizontalRule") strong += ' ';
      if (j.contains("c")) walk(j["c"], inStrong || t == "Strong");
    };
    walk(Json::parse(*ast)["blocks"], false);
    EXPECT_FALSE(Words(bold).empty()) << name;
    EXPECT_EQ(Words(strong), Words(bold)) << name << "\n" << md;
  }
}

TEST(Markdown, WritesBlocksBreaksAndTags) {
  const struct {
    const char *name;
    std::vector<Call> calls;
    std::string md;
  } cases[] = {
      {"paragraphs apart, empty ones left out", Chars("a") + kEnd + kEnd + kEnd + Chars("b") + kEnd + kDocEnd,
       "a\n\nb\n"},
      {"a line break is a hard break; the ones at the ends have no form",
       std::vector<Call>{kLineBreak} + Chars("a") + kLineBreak + Chars("b") + kLineBreak + kEnd + kDocEnd,
       "a\\\nb\n"},
      {"a page break is a rule between blocks, a paragraph of one the rule alone",
       Chars("a") + kPage + Chars("b") + kEnd + kPage + kEnd + Chars("c") + kEnd + kDocEnd,
       "a\n\n---\n\nb\n\n---\n\nc\n"},
      {"tabs stay tabs, the first of a line a reference",
       Chars("a") + kTab + Chars("b") + kEnd + kTab + Chars("c") + kEnd + kDocEnd, "a\tb\n\n&#9;c\n"},
      {"underline, superscript and subscript as inline HTML, nested",
       std::vector<Call>{Attr(SO_ATTR_4, true)} + Chars("u") + Attr(SO_ATTR_10, true) + Chars("s") +
           Attr(SO_ATTR_4, false) + Chars("t") + Attr(SO_ATTR_10, false) + Attr(SO_ATTR_11, true) + Chars("2") +
           Attr(SO_ATTR_11, false) + kEnd + kDocEnd,
       "<u>u</u><u><sup>s</sup></u><sup>t</sup><sub>2</sub>\n"},
      {"the last paragraph without its break", Chars("a") + kEnd + Chars("b") + kDocEnd, "a\n\nb\n"},
      {"an empty document is empty", {kDocEnd}, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(Render(Format::kMarkdown, c.calls), c.md) << c.name;
}

// Every code the filter can send, in every attribute: no control character
// (C0 or C1) but the newlines and tabs of the markup itself.
TEST(Markdown, NoControlCharacterReachesTheOutput) {
  std::vector<Call> calls;
  for (int32_t attribute : {int32_t(0), int32_t(SO_ATTR_2), int32_t(SO_ATTR_4)}) {
    if (attribute) calls.push_back(Attr(attribute, true));
    for (uint32_t code = 0; code < 256; ++code) calls.push_back(CharCall(code));
    calls.push_back(kEnd);
  }
  const std::string md = Render(Format::kMarkdown, calls + kDocEnd);
  for (size_t i = 0; i < md.size(); ++i) {
    const auto b = static_cast<unsigned char>(md[i]);
    EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7F) << "byte " << i << ": " << int(b);
    if (b == 0xC2 && i + 1 < md.size()) {
      EXPECT_FALSE(static_cast<unsigned char>(md[i + 1]) < 0xA0) << "a C1 control at byte " << i;
    }
  }
}

TEST(Markdown, MarkdownIsAnotherNameForMd) {
  const std::string memo = DX_EXAMPLES_DIR "/memo.dx";
  const RunResult r = RunDxconv({"-t", "markdown", memo});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Convert(memo, Format::kMarkdown));
}

}  // namespace
}  // namespace dxtest
