// The paragraph index and paragraph ranges: a range is byte for byte what the
// full conversion writes for its paragraphs, whether it is read from an
// index point or from the start, for every format and for documents whose
// resumes differ from a straight read; an index that is stale, truncated,
// damaged or tampered with is refused with one line and nothing written.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "bench/dxgen.h"
#include "dxconv/charset.h"
#include "dxconv/filter_library.h"
#include "dxconv/index.h"
#include "dxconv/range.h"
#include "test_support.h"

namespace dxtest {
namespace {

namespace fs = std::filesystem;
using dxconv::DocumentIndex;
using dxconv::Format;
using dxconv::ParagraphRange;

// Loads the filter library on the first call and keeps it for the rest of the process, so the
// tests that call the library directly share one instance.
const dxconv::FilterLibrary &Filter() {
  static const dxconv::FilterLibrary filter(DX_FILTER_LIB);
  return filter;
}

// Runs WriteRange into a memory stream and returns what it wrote. With an index, the struct first
// goes through EncodeIndex and is read back as an IndexView, so the encoded form is tested along
// with the conversion. A null index makes WriteRange read from the start of the document.
std::string Range(const fs::path &doc, const DocumentIndex *index, ParagraphRange range, Format format) {
  static const dxconv::Charset charset;
  char *data = nullptr;
  size_t size = 0;
  // open_memstream sets data and size reliably only once the stream is flushed or closed, and the
  // buffer is then the caller's to free. This fixes the order on both ways out: close, use the
  // buffer if there is output, free.
  std::FILE *out = open_memstream(&data, &size);
  const std::string bytes = index ? dxconv::EncodeIndex(*index) : "";
  std::optional<dxconv::IndexView> view;
  if (index) view.emplace(bytes);
  try {
    dxconv::WriteRange(Filter(), doc, index ? &*view : nullptr, range, format, charset, out);
  } catch (...) {
    std::fclose(out);
    std::free(data);
    // Passed on after the clean-up, so a refusal by WriteRange still fails the calling test with
    // its own exception.
    throw;
  }
  std::fclose(out);
  // The explicit size keeps NUL bytes in the output; building from the pointer alone would stop at
  // the first one.
  std::string s(data, size);
  std::free(data);
  return s;
}

// What a whole-document format writes around the paragraphs, and the
// paragraphs themselves.
struct Parts {
  // Joined in this order the three give the whole output back. For formats with nothing around the
  // paragraphs, head and foot are empty.
  std::string head, body, foot;
};
// Cuts an output at markers the format is known to write. When a marker is missing, "?" stands for
// the head or foot, which can't equal a real one, so a piece that lost its frame fails the
// comparison with the full conversion.
Parts Split(Format format, const std::string &out) {
  const auto cut = [&](std::string_view headEnd, std::string_view footStart) {
    // The head marker is searched from the front and the foot marker from the back, so a document
    // text that happens to contain either string does not move the cut.
    const size_t h = out.find(headEnd);
    const size_t f = out.rfind(footStart);
    // The last test rejects a foot that begins inside the head marker; without it f - b below
    // would wrap round to a huge length.
    if (h == std::string::npos || f == std::string::npos || f < h + headEnd.size()) return Parts{"?", out, "?"};
    const size_t b = h + headEnd.size();
    return Parts{out.substr(0, b), out.substr(b, f - b), out.substr(f)};
  };
  switch (format) {
    case Format::kHtml: {
      // The opening tag is matched only as far as its name, and the head runs to the end of that
      // line, so attributes on the tag do not matter.
      const size_t main = out.find("<main");
      const size_t line = main == std::string::npos ? main : out.find('\n', main);
      if (line == std::string::npos) return {"?", out, "?"};
      // An empty head marker is found at position 0, so this call serves only to get the foot;
      // head and body are replaced in the next two lines.
      Parts p = cut("", "</main>");
      p.head = out.substr(0, line + 1);
      p.body = out.substr(line + 1, out.rfind("</main>") - line - 1);
      return p;
    }
    // The head ends with the font and size set before the first paragraph, and the foot is the
    // brace that closes the whole RTF group.
    case Format::kRtf: return cut("\\f0\\fs24\n", "}\n");
    // Trace, text and Markdown come here: their pieces can be joined as they are.
    default: return {"", out, ""};
  }
}

// The name is more than a label for failures: PiecesMakeUpTheFullConversion picks the plain
// generated documents by how it starts and ends.
struct Doc {
  std::string name;
  std::string bytes;
};

// Gathers three kinds of input: the shipped examples, generated documents in both variants and
// both mixes, and short bodies in which state set in one paragraph reaches into later ones.
std::vector<Doc> Documents() {
  std::vector<Doc> docs;
  for (const char *name : {"memo.dx", "report.dx", "table.dx"})
    docs.push_back({name, ReadFile(fs::path(DX_EXAMPLES_DIR) / name)});
  for (auto variant : {dxgen::Variant::kDx30, dxgen::Variant::kDx31})
    for (auto mix : {dxgen::Mix::kPlain, dxgen::Mix::kDense}) {
      const dxgen::Options o{variant, mix, 24 * 1024, 11};
      docs.push_back({std::string("dxgen ") + (variant == dxgen::Variant::kDx30 ? "3.0 " : "3.1 ") +
                          (mix == dxgen::Mix::kPlain ? "plain" : "dense"),
                      dxgen::GenerateString(o)});
    }
  // Documents whose resumed read differs from the straight read
  // (docs/output-calls.md): no index point may sit where it shows.
  const struct {
    const char *name, *body;
  } tricky[] = {
      {"bold after an indent marker", "a|Ib|J{#c{\"|Jd|Je|J"},
      {"a centred line under a justified ruler", "|N0D4?GO{+|Ja{*|Jb|Jc|J"},
      {"a centred line with no ruler", "{+|Ja{*|Jb|Jc|J"},
      {"a join region across the stop", "|I{'a|J b|J c|J"},
      {"numbered items and the ruler restored", "|N0D5C:C4?EO{'|I1.|Ia{&{&|Jb|Jc|J{'|I2.|Id{&{&|Je|J"},
      {"an attribute on across paragraphs", "{#a|Jb|J{\"c|Jd{%|J|J{$e"},
      {"a control block, then its closing kin", "a|H #3|Mx|H $3|My|Jb|H $3|Mz|Jc|J"},
      {"empty paragraphs and a page", "|J|J|H  M|Ja|J|J"},
  };
  // The short bodies are all wrapped as DX 3.1, where the text follows the header as plain lines
  // with no record lengths.
  for (const auto &t : tricky) docs.push_back({t.name, DxFile(Variant::kDx31, t.body)});
  return docs;
}

// The paragraphs where ranges are cut: at every index point, just after
// it, and between points.
std::vector<uint64_t> Cuts(const DocumentIndex &index) {
  std::vector<uint64_t> cuts;
  // Paragraph 1 counts as the point before the first entry, since a read can begin there without
  // one. With points at 9 and 17 the loop gives 5, 9, 10 and then 13, 17, 18.
  uint64_t before = 1;
  for (const auto &e : index.entries) {
    const uint64_t p = e.point.paragraph;
    // Skipped when the two points are neighbours, as there is no paragraph strictly between them.
    if (p > before + 1) cuts.push_back((before + p) / 2);
    cuts.push_back(p);
    cuts.push_back(p + 1);
    before = p;
  }
  // Makes the last paragraph a piece of its own.
  cuts.push_back(index.paragraphs);
  // std::unique drops only adjacent duplicates, so the sort has to come first. A duplicate left in
  // would make a range that ends before it starts, such as 9-8.
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  // A cut at 1 would make the first piece 1-0, and a cut past the end would ask for a paragraph
  // that does not exist.
  std::erase_if(cuts, [&](uint64_t c) { return c < 2 || c > index.paragraphs; });
  return cuts;
}

// Cuts each document into consecutive ranges, converts each range through the index, and joins the
// bodies again. The result must equal the body of one full conversion, and each piece must carry
// the same head and foot as the whole.
TEST(ParagraphRange, PiecesMakeUpTheFullConversion) {
  for (const Doc &d : Documents()) {
    TempDir dir;
    const fs::path doc = dir / "d.dx";
    WriteFile(doc, d.bytes);
    // A point wherever one may stand, then sparser points, so that some ranges begin at a point
    // and others have to read on from an earlier one.
    for (uint64_t every : {1u, 3u}) {
      dxconv::IndexOptions options;
      options.everyParagraphs = every;
      const DocumentIndex index = dxconv::BuildIndex(Filter(), doc, options);
      const std::vector<uint64_t> cuts = Cuts(index);
      if (every == 1 && d.name.starts_with("dxgen") && d.name.ends_with("plain")) {
        // Paragraph 1 needs no point, hence the 1 added below: 40 paragraphs should give 39
        // points. An entry beyond the last paragraph is left out of the count.
        const auto inside = std::count_if(index.entries.begin(), index.entries.end(),
                                          [&](const auto &e) { return e.point.paragraph <= index.paragraphs; });
        EXPECT_EQ(uint64_t(inside) + 1, index.paragraphs) << d.name << ": a point at every paragraph";
      }
      for (Format f : {Format::kTrace, Format::kText, Format::kHtml, Format::kRtf, Format::kMarkdown}) {
        const std::string full = Convert(doc, f);
        const Parts whole = Split(f, full);
        // Only the first paragraph is given, so the range runs to its default end and must yield
        // the full output, head and foot included.
        EXPECT_TRUE(SameOutput(full, Range(doc, &index, {1}, f))) << d.name;
        std::string body;
        uint64_t from = 1;
        // One more piece than there are cuts: cuts at 5 and 9 give 1-4, 5-8 and 9 to the end. The
        // last piece has no upper cut and uses UINT64_MAX.
        for (size_t i = 0; i <= cuts.size(); ++i) {
          const ParagraphRange r{from, i < cuts.size() ? cuts[i] - 1 : UINT64_MAX};
          const std::string piece = Range(doc, &index, r, f);
          const Parts parts = Split(f, piece);
          EXPECT_EQ(whole.head, parts.head) << d.name << " from " << from;
          EXPECT_EQ(whole.foot, parts.foot) << d.name << " from " << from;
          body += parts.body;
          // Read from the start, the same range is the same output.
          if (i % 4 == 1) {
            // Reached for pieces 1, 5, 9 and so on. Piece 0 is never among them, as it begins at
            // paragraph 1 anyway.
            EXPECT_TRUE(SameOutput(Range(doc, nullptr, r, f), piece)) << d.name << " from " << from;
          }
          if (i < cuts.size()) from = cuts[i];
        }
        EXPECT_TRUE(SameOutput(whole.body, body)) << d.name << ", every " << every << ", format " << int(f);
      }
      // An ODF document of a range has its own styles, named in its own
      // order: from a point it is the same document as from the start.
      for (size_t i = 0; i < cuts.size(); i += 3) {
        // Ranges are inclusive, so this one holds the paragraphs at both cuts. That does no harm
        // here, because these documents are not joined, only compared with the same range read
        // another way.
        const ParagraphRange r{cuts[i], i + 1 < cuts.size() ? cuts[i + 1] : UINT64_MAX};
        EXPECT_TRUE(SameOutput(Range(doc, nullptr, r, Format::kFodt), Range(doc, &index, r, Format::kFodt)))
            << d.name << " from " << r.first;
      }
    }
  }
}

// Divides the full trace into paragraphs by itself, at the break calls, and expects each
// one-paragraph range to give exactly those lines. This checks the borders of a paragraph
// independently of the range code.
TEST(ParagraphRange, TraceOfOneParagraphIsItsLinesOfTheFullTrace) {
  TempDir dir;
  const fs::path doc = dir / "d.dx";
  WriteFile(doc, dxgen::GenerateString({dxgen::Variant::kDx30, dxgen::Mix::kDense, 16 * 1024, 5}));
  dxconv::IndexOptions options;
  options.everyParagraphs = 2;
  const DocumentIndex index = dxconv::BuildIndex(Filter(), doc, options);
  // Starts with one empty paragraph, so that back() has something to add to from the first line
  // on.
  std::vector<std::string> paragraphs(1);
  const std::string full = Convert(doc, Format::kTrace);
  for (size_t at = 0; at < full.size();) {
    // The 1 keeps the newline as part of the line, which the comparison with the break call below
    // counts on.
    const size_t end = full.find('\n', at) + 1;
    paragraphs.back() += full.substr(at, end - at);
    // The break has already been added above, so it belongs to the paragraph it ends; the lines
    // after it go to a new one.
    if (full.compare(at, end - at, "SoBreak(1, 0)\n") == 0) paragraphs.emplace_back();
    at = end;
  }
  // When the document ends with a break, the closing calls after it land in an extra entry. "a|J"
  // gives two entries for one paragraph. Those calls belong to the last real paragraph, so they
  // are added there and the extra entry is dropped.
  if (paragraphs.size() > index.paragraphs) {
    paragraphs[paragraphs.size() - 2] += paragraphs.back();
    paragraphs.pop_back();
  }
  // Fatal on purpose: the loop below indexes the vector by the paragraph count of the index and
  // would run past its end if the two differed.
  ASSERT_EQ(paragraphs.size(), index.paragraphs);
  for (uint64_t p = 1; p <= index.paragraphs; ++p)
    EXPECT_TRUE(SameOutput(paragraphs[p - 1], Range(doc, &index, {p, p}, Format::kTrace))) << "paragraph " << p;
}

// An open end reads as UINT64_MAX and a single number as a range of one. Zero, a reversed range,
// signs and stray letters are refused, as is the twenty-digit number, which exceeds the largest
// uint64_t, 18446744073709551615.
TEST(ParagraphRange, ParsesItsForms) {
  const struct {
    const char *text;
    bool ok;
    uint64_t first, last;
  } cases[] = {
      {"3-7", true, 3, 7},   {"3-", true, 3, UINT64_MAX}, {"5", true, 5, 5}, {"1-1", true, 1, 1},
      {"0-3", false, 0, 0},  {"7-3", false, 0, 0},        {"-3", false, 0, 0}, {"a-b", false, 0, 0},
      {"3-x", false, 0, 0},  {"", false, 0, 0},           {"+3", false, 0, 0}, {"3--4", false, 0, 0},
      {"99999999999999999999", false, 0, 0},
  };
  for (const auto &c : cases) {
    ParagraphRange r;
    EXPECT_EQ(c.ok, dxconv::ParseRange(c.text, &r)) << c.text;
    // For refused texts the numbers in the table are fillers and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(c.first, r.first) << c.text;
    EXPECT_EQ(c.last, r.last) << c.text;
  }
}

// ---------------------------------------------------------------------------
// The index file on the command line

struct Indexed {
  // A document with a fresh index beside it, made by the program itself. dir must stay the first
  // member: members are initialised in the order declared, and both paths are built from it. Its
  // directory also belongs to one object alone, so tests may damage the files freely.
  TempDir dir;
  fs::path doc = dir / "big.dx";
  fs::path index = dir / "big.dx.dxidx";
  Indexed() {
    WriteFile(doc, dxgen::GenerateString({dxgen::Variant::kDx31, dxgen::Mix::kPlain, 64 * 1024, 3}));
    // With a point every 8 paragraphs, the points fall at 9, 17, 25, 33 and so on. The tests below
    // rely on this spacing when they expect a read to begin at 33.
    const RunResult r = RunDxconv({"--index", "--index-every", "8", doc});
    EXPECT_EQ(0, r.status) << r.err;
  }
};

TEST(IndexFile, WrittenBesideOrIntoTheDirectoryNamed) {
  Indexed x;
  EXPECT_TRUE(fs::exists(x.index));
  const DocumentIndex index = dxconv::DecodeIndex(ReadFile(x.index));
  EXPECT_GT(index.entries.size(), 10u);
  EXPECT_EQ(fs::file_size(x.doc), index.source.size);
  fs::create_directory(x.dir / "out");
  // Two inputs and a directory: each index takes the full name of its document, extension
  // included, with .dxidx added.
  const RunResult r = RunDxconv({"--index", "-o", x.dir / "out", x.doc, DX_EXAMPLES_DIR "/memo.dx"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(fs::exists(x.dir / "out/big.dx.dxidx"));
  EXPECT_TRUE(fs::exists(x.dir / "out/memo.dx.dxidx"));
}

TEST(IndexFile, UsedWhenFreshAndSaidSoWithVerbose) {
  Indexed x;
  const std::string full = RunDxconv({x.doc}).out;
  RunResult r = RunDxconv({"--paragraphs", "40-41", "-v", x.doc});
  EXPECT_EQ(0, r.status);
  // 33 is the last point at or before paragraph 40; the next one, 41, lies inside the range and
  // would come too late.
  EXPECT_NE(std::string::npos, r.err.find("read from paragraph 33 ("));
  EXPECT_NE(std::string::npos, full.find(r.out));
  // A missing index is no error. The same range is read from the start with the same output, and
  // only the verbose line tells the difference.
  fs::remove(x.index);
  const RunResult plain = RunDxconv({"--paragraphs", "40-41", "--verbose", x.doc});
  EXPECT_EQ(0, plain.status);
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ("dxconv: " + x.doc.string() + ": no index (" + x.index.string() + "): reading from the start\n", plain.err);
}

// An index kept elsewhere (written with -o DIR) is found with --index-file.
TEST(IndexFile, KeptElsewhereAndNamedWithIndexFile) {
  Indexed x;
  fs::create_directory(x.dir / "indexes");
  const fs::path kept = x.dir / "indexes/big.dx.dxidx";
  // Moved, not copied, so that nothing is left beside the document and the index can be found only
  // through the option.
  fs::rename(x.index, kept);
  const RunResult r = RunDxconv({"--paragraphs", "40-41", "-v", "--index-file", kept, x.doc});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("read from paragraph 33 (")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("a point of " + kept.string())) << r.err;
  // With no index at its usual place this run reads from the start, which makes it an independent
  // check of the output above.
  EXPECT_EQ(RunDxconv({"--paragraphs", "40-41", x.doc}).out, r.out);

  const fs::path fresh = x.dir / "indexes/new.dxidx";
  const RunResult built = RunDxconv({"--paragraphs", "40-41", "--reindex", "--index-file", fresh, x.doc});
  EXPECT_EQ(0, built.status) << built.err;
  EXPECT_TRUE(fs::exists(fresh));
  // Still absent since the rename above: building the named index must not also leave one beside
  // the document.
  EXPECT_FALSE(fs::exists(x.index));
  EXPECT_EQ(r.out, built.out);
}

// Each way an index can go wrong: refused with one line naming the index,
// exit status 1, nothing on standard output.
TEST(IndexFile, RefusedWhenStaleTruncatedDamagedOrTamperedWith) {
  // Expects the whole of standard error to be this one line. The range 50-52 matters to the
  // tampering cases below, which change the point that this read begins from.
  const auto refused = [](const Indexed &x, const std::string &why, const std::string &reason) {
    const RunResult r = RunDxconv({"--paragraphs", "50-52", x.doc});
    EXPECT_EQ(1, r.status) << why;
    EXPECT_EQ("", r.out) << why;
    EXPECT_EQ("dxconv: " + x.index.string() + ": " + reason + "\n", r.err) << why;
  };
  const std::string stale = "the index is out of date: the document has changed since (build it again with --reindex)";
  {
    Indexed x;
    std::string bytes = ReadFile(x.doc);
    // One bit changes and the length does not, so the size stored in the index cannot be what
    // gives the change away.
    bytes[bytes.size() / 2] ^= 1;
    WriteFile(x.doc, bytes);
    refused(x, "a changed document", stale);
  }
  {
    Indexed x;
    WriteFile(x.doc, ReadFile(x.doc) + "more|J");
    refused(x, "a longer document", stale);
  }
  {
    Indexed x;
    const std::string bytes = ReadFile(x.index);
    // The reason may differ with the place of the cut, so only its form is checked: one line,
    // beginning with the name of the index.
    for (size_t keep : {size_t(0), size_t(5), size_t(40), size_t(100), bytes.size() / 2, bytes.size() - 1}) {
      WriteFile(x.index, bytes.substr(0, keep));
      const RunResult r = RunDxconv({"--paragraphs", "50-52", x.doc});
      EXPECT_EQ(1, r.status) << keep;
      EXPECT_EQ("", r.out) << keep;
      EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
      EXPECT_TRUE(r.err.starts_with("dxconv: " + x.index.string() + ": ")) << r.err;
    }
  }
  {
    Indexed x;
    const std::string bytes = ReadFile(x.index);
    for (size_t at : {size_t(9), size_t(20), size_t(44), size_t(72), size_t(200), bytes.size() / 2, bytes.size() - 3}) {
      std::string damaged = bytes;
      // Flipping a bit always alters the byte, whatever it held. Each round starts again from the
      // sound bytes, so just one byte is wrong at a time.
      damaged[at] ^= 0x40;
      WriteFile(x.index, damaged);
      refused(x, "a byte changed at " + std::to_string(at),
              at == 9 ? "an index of another version; build it again with --reindex"
                      : "the index is damaged (its checksum does not match)");
    }
  }
  {
    // A save block changed and the checksum made to match: the read from
    // that point is checked against the index and refused.
    Indexed x;
    const std::string honest = ReadFile(x.index);
    const auto tamper = [&](const std::function<void(dxconv::IndexEntry &)> &change) {
      // Decoded afresh for each call, so an earlier change never adds to the next.
      DocumentIndex index = dxconv::DecodeIndex(honest);
      // Finds the first point after paragraph 50 and steps back one, to the point a read of 50-52
      // begins from. With points at 49 and 57 that is 49. Stepping back needs an entry at or
      // before 50, which the spacing of 8 provides.
      const auto point = std::find_if(index.entries.begin(), index.entries.end(),
                                      [](const auto &e) { return e.point.paragraph > 50; }) - 1;
      change(*point);
      WriteFile(x.index, dxconv::EncodeIndex(index));
    };
    const std::string differs =
        "the index does not match the document (a saved point differs from the read; build it again with --index: "
        "it loads as sound, which --reindex takes as it is)";
    tamper([](auto &e) { e.point.block[438] ^= 1; });  // bold on
    refused(x, "a tampered block", differs);
    tamper([](auto &e) { e.point.position += 1; });
    refused(x, "a tampered position", differs);
    tamper([](auto &e) { e.point.page.layout.attributes ^= dxconv::kUnderline; });
    refused(x, "a tampered page state", differs);
    tamper([](auto &e) { e.segmentHash ^= 1; });
    refused(x, "a tampered hash", differs);
  }
  {
    Indexed x;
    WriteFile(x.index, "not an index at all");
    refused(x, "another file", "not a dxconv index");
  }
}

TEST(IndexFile, ReindexBuildsItAgain) {
  Indexed x;
  // Taken while the index is still sound, as the measure for both rebuilds: over a file that is no
  // index, and where no file is left at all.
  const std::string want = RunDxconv({"--paragraphs", "60-", x.doc}).out;
  WriteFile(x.index, "junk");
  const RunResult r = RunDxconv({"--paragraphs", "60-", "--reindex", x.doc});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(want, r.out);
  EXPECT_NO_THROW(dxconv::DecodeIndex(ReadFile(x.index)));
  fs::remove(x.index);
  EXPECT_EQ(want, RunDxconv({"--paragraphs", "60-", "--reindex", x.doc}).out);
  EXPECT_TRUE(fs::exists(x.index));
}

// Whatever stands at FILE.dxidx beside an input may have come with it: the
// index is never written through a link or onto anything but a file of its
// own, nothing waits on a pipe there (the time limit shows it), and each is
// refused with one line naming it.  An index the user names is written
// where its link leads, as every output the user names is.
TEST(IndexFile, BesideItsInputOnlyARegularFileIsWritten) {
  const std::string link = "cannot write: it is a symbolic link (not followed for a file dxconv names itself)";
  const std::string notFile = "cannot write: it is not a regular file";
  const struct Case {
    const char *name;
    // Puts something other than a regular file at the index path. outside lies in another
    // directory and serves as the target of the links.
    std::function<void(const fs::path &index, const fs::path &outside)> make;
    std::string written, read;  // the refusal of --index and --reindex, and of --paragraphs alone
  } cases[] = {
      {"a link to a file",
       [](const fs::path &index, const fs::path &outside) {
         // Reading does follow the link, so a plain --paragraphs run gets as far as these bytes
         // and refuses them as no index, while a run that writes stops at the link.
         WriteFile(outside, "precious");
         fs::create_symlink(outside, index);
       },
       link, "not a dxconv index"},
      {"a link to nothing yet", [](const fs::path &index, const fs::path &outside) { fs::create_symlink(outside, index); },
       link, "cannot open the index: No such file or directory"},
      {"a pipe", [](const fs::path &index, const fs::path &) { ASSERT_EQ(0, mkfifo(index.c_str(), 0644)); }, notFile,
       "the index is not a regular file"},
      {"a directory", [](const fs::path &index, const fs::path &) { fs::create_directory(index); },
       "cannot write: Is a directory", "the index is not a regular file"},
  };
  const auto kinds = [](const fs::path &dir) {
    std::map<std::string, fs::file_type> kinds;
    // symlink_status looks at the entry itself, not at what it points to, so a link replaced by a
    // regular file shows up as a change of kind.
    for (const auto &e : fs::directory_iterator(dir)) kinds[e.path().filename()] = e.symlink_status().type();
    return kinds;
  };
  for (const Case &k : cases) {
    // The target sits in a second directory so that it does not appear in the listing compared
    // before and after.
    TempDir dir, elsewhere;
    const fs::path doc = dir / "memo.dx", index = dir / "memo.dx.dxidx", outside = elsewhere / "victim";
    fs::copy_file(fs::path(DX_EXAMPLES_DIR) / "memo.dx", doc);
    k.make(index, outside);
    const auto before = kinds(dir.path());
    const std::string victim = fs::exists(outside) ? ReadFile(outside) : "";
    const struct {
      std::vector<std::string> args;
      // Refers to a string of the case k, which outlives the runs built from it.
      const std::string &reason;
    } runs[] = {
        {{"--index", doc}, k.written},
        {{"--paragraphs", "2-3", "--reindex", doc}, k.written},
        {{"--paragraphs", "2-3", doc}, k.read},
    };
    for (const auto &run : runs) {
      // A run left waiting on the pipe would end at this limit with another message, and so fail
      // the comparison below instead of hanging the test.
      std::vector<std::string> args = {"--timeout", "10"};
      args.insert(args.end(), run.args.begin(), run.args.end());
      const RunResult r = RunDxconv(args);
      EXPECT_EQ(1, r.status) << k.name << ", " << run.args[0];
      EXPECT_EQ("", r.out) << k.name << ", " << run.args[0];
      EXPECT_EQ("dxconv: " + index.string() + ": " + run.reason + "\n", r.err) << k.name << ", " << run.args[0];
      // Catches both a replaced entry and any additional file left in the directory, such as a
      // partly written index.
      EXPECT_EQ(before, kinds(dir.path())) << k.name << ", " << run.args[0];
      EXPECT_EQ(victim, fs::exists(outside) ? ReadFile(outside) : "") << k.name << ", " << run.args[0];
    }
  }

  TempDir dir;
  const fs::path doc = dir / "memo.dx";
  fs::copy_file(fs::path(DX_EXAMPLES_DIR) / "memo.dx", doc);
  const std::string want = RunDxconv({"--paragraphs", "2-3", doc}).out;
  fs::create_directory(dir / "kept");
  // The target does not exist yet, so a successful run must create it through the link.
  fs::create_symlink(dir / "kept/memo.dxidx", dir / "named.dxidx");
  const RunResult built = RunDxconv({"--paragraphs", "2-3", "--reindex", "--index-file", dir / "named.dxidx", doc});
  EXPECT_EQ(0, built.status) << built.err;
  EXPECT_EQ(want, built.out);
  EXPECT_NO_THROW(dxconv::DecodeIndex(ReadFile(dir / "kept/memo.dxidx")));
  fs::create_symlink(dir / "kept/other.dxidx", dir / "other.dxidx");
  const RunResult indexed = RunDxconv({"--index", "-o", dir / "other.dxidx", doc});
  EXPECT_EQ(0, indexed.status) << indexed.err;
  EXPECT_NO_THROW(dxconv::DecodeIndex(ReadFile(dir / "kept/other.dxidx")));
  // The links must survive: writing goes through them to the target and does not put a new file in
  // their place.
  EXPECT_TRUE(fs::is_symlink(dir / "named.dxidx"));
  EXPECT_TRUE(fs::is_symlink(dir / "other.dxidx"));
  EXPECT_FALSE(fs::exists(dir / "memo.dx.dxidx"));
}

TEST(IndexFile, CommandLineMistakes) {
  Indexed x;
  const std::string kTry = "Try 'dxconv --help' for more information.\n";
  // Status 2 with the help hint marks a mistake in the command line itself; status 1 marks a
  // request the document cannot meet. The paragraph count is read from the index while the table
  // is built, so this must come before the index is removed. The order of the entries matters too,
  // as one is used again by its number further down.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--paragraphs", "0-3", x.doc}, 2,
       "dxconv: invalid range '0-3' for --paragraphs (expected A-B, A- or A, from 1)\n" + kTry},
      {{"--paragraphs", "5-2", x.doc}, 2,
       "dxconv: invalid range '5-2' for --paragraphs (expected A-B, A- or A, from 1)\n" + kTry},
      {{"--paragraphs", "1-2", x.doc, x.doc}, 2,
       "dxconv: --paragraphs takes one input file, without --index, --identify, --stop-every or -r\n" + kTry},
      {{"--paragraphs", "1-2", "-t", "json", x.doc}, 2,
       "dxconv: --paragraphs does not go with --layout or json, which are made of the whole document\n" + kTry},
      {{"--paragraphs", "1-2", "--layout", x.doc}, 2,
       "dxconv: --paragraphs does not go with --layout or json, which are made of the whole document\n" + kTry},
      {{"--reindex", x.doc}, 2, "dxconv: --reindex goes with --paragraphs (--index always writes)\n" + kTry},
      {{"--index-file", x.index, x.doc}, 2,
       "dxconv: --index-file goes with --paragraphs (--index writes into the directory -o names)\n" + kTry},
      {{"--paragraphs", "100000", x.doc}, 1, "dxconv: " + x.doc.string() + ": there is no paragraph 100000: the document has " +
                                                 std::to_string(dxconv::DecodeIndex(ReadFile(x.index)).paragraphs) + "\n"},
      // An index is a file of each input's own, never standard output.
      {{"--index", "--json-lines", x.doc}, 2, "dxconv: --index and --json-lines do not go together\n" + kTry},
      {{"--index", "-o", "-", x.doc}, 2,
       "dxconv: --index writes index files: -o - (standard output) does not go with it\n" + kTry},
      // An unset variable: iconv would take the locale's set, every accent lost.
      {{"--charset", "", x.doc}, 2, "dxconv: --charset needs the name of a character set\n" + kTry},
  };
  for (const auto &c : cases) {
    const RunResult r = RunDxconv(c.args);
    EXPECT_EQ(c.status, r.status) << c.err;
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out);
  }
  EXPECT_FALSE(fs::exists("-"));  // a file of that name, where dxconv runs
  // The index --index-file names may be the document itself, by another
  // name: refused, the document left whole.
  const fs::path copy = x.dir / "copy.dx";
  fs::copy_file(x.doc, copy);
  // The relative target is resolved from the directory of the link, so it means the copy beside
  // it.
  fs::create_symlink("copy.dx", x.dir / "copy-link.dx");
  // A hard link has a path of its own and is no link to follow, so comparing resolved paths would
  // not show that it is the same file as the document.
  fs::create_hard_link(copy, x.dir / "copy-hard.dx");
  const std::string before = ReadFile(copy);
  for (const char *name : {"copy.dx", "copy-link.dx", "copy-hard.dx"}) {
    const RunResult over = RunDxconv({"--paragraphs", "1", "--reindex", "--index-file", x.dir / name, copy});
    EXPECT_EQ(1, over.status) << name;
    EXPECT_EQ("dxconv: " + copy.string() + ": the index " + (x.dir / name).string() + " would overwrite the input\n",
              over.err);
    EXPECT_EQ(ReadFile(copy), before) << name;
  }
  // Without the index the number of paragraphs has to come from reading the document, and the
  // message must be the same as before.
  fs::remove(x.index);
  const RunResult r = RunDxconv({"--paragraphs", "100000", x.doc});
  EXPECT_EQ(1, r.status);
  // Entry 7, counted from 0, is the request for paragraph 100000; inserting an entry above it in
  // the table means changing this number.
  EXPECT_EQ(cases[7].err, r.err);
  // The calls after the last break are no paragraph of their own when
  // nothing stands there: not even their trace is written.
  const fs::path small = x.dir / "small.dx";
  // One paragraph mark, so one paragraph, followed only by the calls that close the document.
  WriteFile(small, DxFile(Variant::kDx31, "a|J"));
  for (const char *format : {"trace", "html"}) {
    const RunResult past = RunDxconv({"-t", format, "--paragraphs", "2", small});
    EXPECT_EQ(1, past.status);
    // Holds for HTML as well: not even the head of the page may be written before the range is
    // known to exist.
    EXPECT_EQ("", past.out);
    EXPECT_EQ("dxconv: " + small.string() + ": there is no paragraph 2: the document has 1\n", past.err);
  }
  // The closing calls are counted with the last paragraph, so a range that ends there gives the
  // full trace.
  EXPECT_EQ(RunDxconv({"-t", "trace", small}).out, RunDxconv({"-t", "trace", "--paragraphs", "1", small}).out);
}

}  // namespace
}  // namespace dxtest
