#include "dxconv/identify.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "dxconv/error.h"
#include "dxconv/tools/id_corpus.h"
#include "test_support.h"

namespace {

using dxconv::Confidence;
using dxconv::Detection;
using dxconv::Verdict;
using dxtest::DxFile;
using namespace std::string_literals;

Detection Detect(std::string_view bytes) {
  const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
  return dxconv::DetectDocument({data, std::min(bytes.size(), dxconv::kDetectPrefix)}, bytes.size());
}

std::string Reasons(const Detection &d) {
  std::string s = d.Describe();
  for (const std::string &r : d.reasons) s += "\n  " + r;
  return s;
}

// Every document of the generator and the examples, whole or cut short, is
// DX of the variant its first byte gives; no sample of another format is.
TEST(Identify, CorpusIsJudgedAsWhatItIs) {
  const auto corpus = idcorpus::Build(DX_EXAMPLES_DIR);
  std::string wrong;
  for (const std::string &line : idcorpus::Misjudged(corpus)) wrong += line + "\n";
  EXPECT_EQ(wrong, "") << idcorpus::ConfusionTable(corpus);
  for (const idcorpus::Entry &e : corpus) {
    if (!idcorpus::IsDxGroup(e.group)) continue;
    const Verdict byFirstByte = e.bytes[0] == 't' ? Verdict::kDx30 : Verdict::kDx31;
    EXPECT_EQ(Detect(e.bytes).verdict, byFirstByte) << e.group << "/" << e.name;
  }
}

// The document with a title in its header, as the editor writes one.
std::string Titled(std::string file) {
  file.replace(1, 12, "X 3.0 report");
  return file;
}

struct Case {
  const char *name;
  std::string bytes;
  std::string want;  // Describe()
};

// The line --identify prints for each kind of file.
TEST(Identify, NamesWhatTheFileIs) {
  const std::string odf = "application/vnd.oasis.opendocument.spreadsheet";
  std::string table = "|Name|Job|Notes|\r\n";
  for (int i = 0; i < 40; ++i) table += "|Nancy " + std::to_string(i) + "|Janitor|Night shift|\r\n";
  std::string damaged = DxFile(dxtest::Variant::kDx30, "|N0D:C4?EO{#Report{\"|J" + std::string(300, 'w') + "|J");
  damaged[118] = 'z';
  damaged[119] = 'z';
  damaged[200] = '\x01';
  damaged[210] = '\0';
  const std::string report = DxFile(dxtest::Variant::kDx30, "|N0D:C4?EO{#Report{\"|JText of the report.|J");
  std::string odt = "PK\x03\x04"s + std::string(22, '\0') + "\x08\0\0\0"s + "mimetype" + odf;
  const Case cases[] = {
      {"memo body", DxFile(dxtest::Variant::kDx31, "|N0D:C4?EO\r\n{#Memo{\"|J\r\nText of the memo.|J\r\n"),
       "DEC DX 3.1 (sure)"},
      {"report body", DxFile(dxtest::Variant::kDx30, "|N0D:C4?EO{#Report{\"|JText of the report.|J"),
       "DEC DX 3.0 and below (sure)"},
      {"header only", "t" + std::string(117, '\0'), "DEC DX 3.0 and below (unlikely)"},
      // A titled header with no body text is judged as the header alone:
      // cut inside the first record length, or followed by the padding of
      // its last block.  Bare bytes padded with NULs are not.
      {"cut in the first length", Titled(report).substr(0, 119), "DEC DX 3.0 and below (unlikely)"},
      {"cut after the first length", Titled(report).substr(0, 120), "DEC DX 3.0 and below (unlikely)"},
      {"header and padding", Titled(DxFile(dxtest::Variant::kDx31, std::string(600, '\0'))),
       "DEC DX 3.1 (unlikely)"},
      {"header and ^Z", Titled(DxFile(dxtest::Variant::kDx31, "\x1A")), "DEC DX 3.1 (unlikely)"},
      {"untitled, cut in the first length", report.substr(0, 119), "not a DX document (binary data)"},
      {"zeros", std::string(600, '\0'), "not a DX document (binary data)"},
      {"empty", "", "not a DX document (empty file)"},
      {"one byte t", "t", "not a DX document (shorter than the 118-byte DX header)"},
      {"jcamp", "##TITLE=Water\n##JCAMP-DX=4.24\n##XYDATA=(X++(Y..Y))\n1 2 3\n##END=\n",
       "not a DX document (JCAMP-DX spectrum)"},
      {"opendocument", odt, "not a DX document (OpenDocument file (" + odf + "))"},
      {"pdf", "%PDF-1.7\n%%EOF\n", "not a DX document (PDF document)"},
      {"elf", "\x7F" "ELF\x02\x01\x01" + std::string(200, '\0'), "not a DX document (ELF executable or library)"},
      {"utf-16", "\xFF\xFEh\0i\0"s, "not a DX document (UTF-16 text (little-endian byte-order mark))"},
      {"plain text", std::string(300, 'a') + "\n", "not a DX document (plain text with no DX markup)"},
      // A table of text cells with CR LF line ends: "|J" and "|N" begin
      // cells, and no "|N" opens a ruler.
      {"text table", std::string(118, '-') + "\r\n" + table, "DEC DX 3.1 (unlikely)"},
      // Records whose lengths are text, with control and NUL bytes among
      // the markup: a DX document damaged past reading, and said to be one.
      {"damaged records", damaged, "not a DX document (DX markup, but damaged)"},
      {"json", std::string(200, ' ') + "{\"a\": {\"b\": 1}}\n", "not a DX document (plain text with no DX markup)"},
  };
  for (const Case &c : cases) {
    const Detection d = Detect(c.bytes);
    EXPECT_EQ(d.Describe(), c.want) << c.name << "\n" << Reasons(d);
  }
}

// The verdict names what the filter will read: the first byte decides the
// variant, and a body packaged for the other variant only lowers the
// confidence.
TEST(Identify, VariantFollowsTheFirstByte) {
  const std::string records = DxFile(dxtest::Variant::kDx30, "|N0D:C4?EO{#Report{\"|JText of the report.|J");
  std::string asDx31 = records;
  asDx31[0] = 'D';
  const Detection d = Detect(asDx31);
  EXPECT_EQ(d.verdict, Verdict::kDx31) << Reasons(d);
  EXPECT_NE(d.confidence, Confidence::kSure) << Reasons(d);

  // DX 3.1 lines read as records: the first "length" is two text bytes.
  std::string lines = DxFile(dxtest::Variant::kDx31, std::string(40, 'x') + "|J\r\n" + std::string(9000, 'y') + "|J");
  lines[0] = 't';
  const Detection e = Detect(lines);
  EXPECT_FALSE(e.LooksLikeDx()) << Reasons(e);
}

// Line ends that the editor never writes turn text that quotes the markup
// into "not DX".
TEST(Identify, TextThatQuotesTheMarkupIsNotDx) {
  std::string manual = std::string(118, '#') + "\n";
  for (int i = 0; i < 40; ++i) manual += "A paragraph ends at |J and a ruler runs from |N to O.\n\n";
  const Detection d = Detect(manual);
  EXPECT_EQ(d.verdict, Verdict::kNotDx) << Reasons(d);
}

TEST(Identify, TruncatedDocumentsStayDx) {
  const std::string doc =
      DxFile(dxtest::Variant::kDx30, "|N0D:C4?EO{#Report{\"|J" + std::string(300, 'w') + "|J");
  for (size_t cut : {doc.size() - 1, doc.size() - 100, size_t(140)}) {
    const Detection d = Detect(doc.substr(0, cut));
    EXPECT_TRUE(d.LooksLikeDx()) << cut << "\n" << Reasons(d);
    EXPECT_EQ(d.verdict, Verdict::kDx30);
  }
}

// Only the first 64 KiB are read: a chain that goes on past them is judged
// on what was read.
TEST(Identify, ReadsABoundedPrefix) {
  dxtest::TempDir dir;
  std::string body;
  while (body.size() < 3 * dxconv::kDetectPrefix) body += "Some words of a long document.|J";
  dxtest::WriteFile(dir / "long.dx", DxFile(dxtest::Variant::kDx31, body));
  const Detection d = dxconv::DetectFile(dir / "long.dx");
  EXPECT_EQ(d.Describe(), "DEC DX 3.1 (sure)") << Reasons(d);

  EXPECT_THROW(dxconv::DetectFile(dir / "missing.dx"), dxconv::Failure);
  EXPECT_THROW(dxconv::DetectFile(dir.path()), dxconv::Failure);
}

}  // namespace
