/*
 * Builds a labelled set of sample files in memory, runs the detector on them, and tabulates its
 * verdicts against the labels. Build reads the examples from disk, then has Generated and Others
 * append to the same vector. An entry's group is both its label and its place: Write uses it as a
 * folder, ConfusionTable as a row, and IsDxGroup reads the truth from its prefix. ConfusionTable
 * and Misjudged both go through Judge, so they see the same verdicts.
 */
#include "dxconv/tools/id_corpus.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "dxconv/identify.h"
#include "dxgen.h"

namespace idcorpus {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// The CRC-32 that ZIP and PNG both require, worked out bit by bit. Subtracting the low bit from
// zero gives a mask of all ones or all zeros, so the polynomial goes in only when a 1 is shifted
// out. Empty data gives 0.
uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Low byte first: Le(s, 0x1234, 2) appends 34 12. The count must not exceed 4, since shifting a
// uint32_t by 32 or more is undefined.
void Le(std::string &s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xFF);
}

// A ZIP archive of stored entries, as small as the format allows.
std::string Zip(const std::vector<std::pair<std::string, std::string>> &files) {
  std::string out, central;
  for (const auto &[name, data] : files) {
    // The offset is taken before this entry's local header is appended, because the central
    // directory must point at that header's first byte.
    const uint32_t offset = uint32_t(out.size()), crc = Crc32(data);
    // These 26 bytes are identical in the local and the central header, so they are built once.
    // The format fixes their order.
    std::string common;
    Le(common, 20, 2);  // version needed
    Le(common, 0, 2);   // flags
    Le(common, 0, 2);   // stored
    Le(common, 0, 4);   // time and date
    Le(common, crc, 4);
    Le(common, uint32_t(data.size()), 4);
    Le(common, uint32_t(data.size()), 4);
    Le(common, uint32_t(name.size()), 2);
    Le(common, 0, 2);  // extra
    out += "PK\x03\x04"s + common + name + data;
    central += "PK\x01\x02"s;
    Le(central, 20, 2);  // version made by
    central += common;
    Le(central, 0, 2);  // comment
    Le(central, 0, 2);  // disk
    Le(central, 0, 2);  // internal attributes
    Le(central, 0, 4);  // external attributes
    Le(central, offset, 4);
    central += name;
  }
  const uint32_t start = uint32_t(out.size());
  out += central;
  // With no files, start and the central directory's size are both 0, and the archive is just this
  // 22-byte end record.
  out += "PK\x05\x06"s;
  Le(out, 0, 4);
  Le(out, uint32_t(files.size()), 2);
  Le(out, uint32_t(files.size()), 2);
  Le(out, uint32_t(central.size()), 4);
  Le(out, start, 4);
  Le(out, 0, 2);
  return out;
}

// PNG numbers go high byte first, unlike ZIP's. The length counts the data alone but the CRC
// covers the type too, so the empty IEND chunk has length 0 and a CRC over four bytes.
std::string Chunk(std::string_view type, std::string_view data) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += char((data.size() >> (8 * i)) & 0xFF);
  const std::string body = std::string(type) + std::string(data);
  const uint32_t crc = Crc32(body);
  s += body;
  for (int i = 3; i >= 0; --i) s += char((crc >> (8 * i)) & 0xFF);
  return s;
}

std::string Png() {
  // The length is given because the data starts with a NUL, where a plain literal would end. The
  // 13 bytes say 1 by 1 pixel, 8 bits, greyscale.
  std::string ihdr("\0\0\0\1\0\0\0\1\x08\x00\0\0\0", 13);
  return "\x89PNG\r\n\x1a\n"s + Chunk("IHDR", ihdr) + Chunk("IDAT", "\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01"s) +
         Chunk("IEND", "");
}

// Pairs each byte with a zero high byte, which is right for ASCII input only: 'A' becomes 41 00 if
// little, else 00 41. kProse is pure ASCII; other text would need real decoding first.
std::string Utf16(std::string_view text, bool little) {
  std::string s = little ? "\xFF\xFE"s : "\xFE\xFF"s;
  for (char c : text) {
    if (little) s += c, s += '\0';
    else s += '\0', s += c;
  }
  return s;
}

// The size is in bytes, not repetitions, and the last unit may be cut: "abc" at size 7 gives
// "abcabca". The unit must not be empty, or the loop cannot end for a size above 0.
std::string Repeat(std::string_view unit, size_t size) {
  std::string s;
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

// The SplitMix64 generator, keeping the top byte of each step; its wrapping 64-bit arithmetic
// repeats the same bytes for the same seed. A nonzero first then overwrites the first byte with a
// format's mark, which needs a size of at least 1.
std::string Random(uint64_t seed, size_t size, char first) {
  std::string s(size, '\0');
  uint64_t x = seed;
  for (char &c : s) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    c = char(z >> 56);
  }
  if (first) s[0] = first;
  return s;
}

const char kProse[] =
    "The trial ran for six weeks at three sites. Each site kept its own log, and the logs were\n"
    "merged at the end of every week. This note says what was found and what is left to do.\n";

void Others(std::vector<Entry> *out) {
  auto add = [&](std::string group, std::string name, std::string bytes) {
    // IsDxGroup tests for this prefix, so whatever is added through the lambda is expected to be
    // judged not DX.
    out->push_back({"other-" + group, std::move(name), std::move(bytes)});
  };
  add("jcamp-dx", "benzene.dx",
      "##TITLE=Benzene\r\n##JCAMP-DX=4.24\r\n##DATA TYPE=INFRARED SPECTRUM\r\n##ORIGIN=sample\r\n"
      "##OWNER=public domain\r\n##XUNITS=1/CM\r\n##YUNITS=TRANSMITTANCE\r\n##NPOINTS=4\r\n"
      "##XYDATA=(X++(Y..Y))\r\n450 12 13 14 15\r\n##END=\r\n");
  add("jcamp-dx", "nmr.jdx",
      "  ##TITLE= 1H NMR of ethanol\n##JCAMP-DX= 5.01\n##DATA TYPE= NMR SPECTRUM\n##.OBSERVE FREQUENCY= 400.13\n"
      "##$SPECTROMETER= generic\n##XYDATA= (X++(Y..Y))\n" +
          Repeat("1.00 220 221 219 218 217 216 215 214\n", 3000) + "##END=\n");
  const std::string odf = "application/vnd.oasis.opendocument.text";
  // The mimetype entry must stay first. Being stored uncompressed, its text then lies at a fixed
  // place: 30 bytes of local header plus 8 of name put it at offset 38.
  add("opendocument", "letter.odt",
      Zip({{"mimetype", odf}, {"content.xml", "<?xml version=\"1.0\"?><office:document-content/>"}}));
  add("zip", "bundle.zip", Zip({{"readme.txt", kProse}, {"memo.dx", "tDX inside a zip"}}));
  add("zip", "empty.zip", Zip({}));
  add("pdf", "scan.pdf",
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] "
      "/Count 0 >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n");
  add("png", "logo.png", Png());
  add("jpeg", "photo.jpg",
      "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"s + Random(7, 300, 0) + "\xFF\xD9"s);
  add("gif", "dot.gif", "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF!\xF9\x04\x01\x00\x00\x00\x00,"
                        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"s);
  // The literal is split because E is a hex digit and would otherwise be read as part of the
  // escape. Seven bytes and nine NULs make up the 16-byte ELF identification.
  std::string elf = "\x7F" "ELF\x02\x01\x01"s + std::string(9, '\0') + "\x03\x00\x3E\x00\x01\x00\x00\x00"s;
  elf += Random(11, 4096, 0);
  add("elf", "tool", elf);
  // The pieces before the random bytes add up to one 512-byte header sector: 8 + 16 + 6 + 482.
  add("ole2", "old.doc", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(16, '\0') + "\x3E\x00\x03\x00\xFE\xFF"s +
                             std::string(482, '\0') + Random(13, 1024, 0));
  add("utf-16", "notes-le.txt", Utf16(kProse, true));
  add("utf-16", "notes-be.txt", Utf16(kProse, false));
  add("utf-8-bom", "notes.txt", "\xEF\xBB\xBF"s + kProse + "Caf\xC3\xA9 cr\xC3\xA8me.\n");
  add("text", "README", Repeat(kProse, 3000));
  // Ordinary prose whose first byte, 't', is also the DX 3.0 mark, so the first byte alone cannot
  // settle the verdict.
  add("text", "readme.dx", std::string("the first word of this file is the DX 3.0 mark.\n") + Repeat(kProse, 900));
  add("text", "windows.txt", [] {
    std::string s;
    for (char c : Repeat(kProse, 2000)) s += c == '\n' ? "\r\n"s : std::string(1, c);
    return s;
  }());
  add("text", "windows-t.txt", [] {
    std::string s = "the same notes, saved on Windows\r\n";
    for (char c : Repeat(kProse, 80000)) s += c == '\n' ? "\r\n"s : std::string(1, c);
    return s;
  }());
  add("text", "one-line.txt", "t" + Repeat("all on one line, with no line end at all, ", 5000));
  add("text", "short.txt", "thirty bytes of plain text..\n");
  // The lines are 33 bytes long, so 400 bytes are twelve lines plus "Gr" and one whole two-byte
  // character. Another size could cut a character in half and leave invalid UTF-8.
  add("text", "notes-utf8.txt", Repeat("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, caf\xC3\xA9 cr\xC3\xA8me.\n", 400));
  // Text about the markup, with its codes in it: a manual, not a document.
  add("text", "markup.md",
      "# The DX markup\n\nA paragraph ends at `|J`; a ruler runs from `|N` to its `O`, for\n"
      "example `|N0D:C4?EO`. Bold is `{#` ... `{\"`, underline `{%` ... `{$`.\n\n" +
          Repeat("Every other byte of the body is text, and line ends carry no meaning.\n\n", 60) +
          "| code | meaning |\n|---|---|\n| `|H` | escape |\n| `|L` | directive |\n");
  add("text", "data.json", Repeat("{\"name\": \"report\", \"pages\": 12, \"tags\": [\"a\", \"b\"]}\n", 200));
  add("text", "page.html",
      "<!DOCTYPE html>\n<html><head><title>t</title></head><body>\n" + Repeat("<p>" + std::string(kProse) + "</p>\n", 40) +
          "</body></html>\n");
  add("text", "data.xml", "<?xml version=\"1.0\"?>\n<doc>\n" + Repeat("  <p>text</p>\n", 300) + "</doc>\n");
  add("text", "program.c", Repeat("int main(void) { return table[i] | flags[j]; } /* |J */\n", 100));
  add("rtf", "memo.rtf", "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Courier;}}\\f0 Hello\\par }");
  add("empty", "empty.dx", "");
  add("short", "t.dx", "t");
  // 34 characters and 40 NULs make 74 bytes, short of the 118-byte DX header.
  add("short", "header-part.dx", "tX 3.0 document, cut in its header" + std::string(40, '\0'));
  add("binary", "random.bin", Random(1, 20000, 0));
  add("binary", "random-t.dx", Random(2, 20000, 't'));
  add("binary", "random-small.dx", Random(3, 300, 'D'));
  // Two characters and 116 NULs fill exactly the 118 bytes of a DX header, so what follows stands
  // where the body would be, and it is noise.
  add("binary", "padded-header.dx", "DX" + std::string(116, '\0') + Random(4, 5000, 0));
  add("binary", "t-padded-header.dx", "tX" + std::string(116, '\0') + Random(5, 5000, 0));
  add("binary", "zeros.dx", std::string(4096, '\0'));
  add("binary", "t-zeros.dx", "t" + std::string(4095, '\0'));
}

// Two variants, two mixes, ten sizes and three seeds give 120 whole documents. The five sizes from
// 1000 up add 40 padded and 240 truncated ones.
void Generated(std::vector<Entry> *out) {
  const uint64_t sizes[] = {128, 160, 200, 300, 500, 1000, 4096, 16384, 65536, 200000};
  for (auto variant : {dxgen::Variant::kDx30, dxgen::Variant::kDx31}) {
    const std::string v = variant == dxgen::Variant::kDx30 ? "dx30" : "dx31";
    for (auto mix : {dxgen::Mix::kPlain, dxgen::Mix::kDense}) {
      const std::string m = mix == dxgen::Mix::kPlain ? "plain" : "dense";
      for (uint64_t size : sizes) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
          const std::string doc = dxgen::GenerateString({variant, mix, size, seed});
          const std::string name = m + "-" + std::to_string(size) + "-" + std::to_string(seed) + ".dx";
          out->push_back({v + "-" + m, name, doc});
          // The cuts below are reckoned from the requested size, not from doc.size(): size 1000
          // with seed 1 is cut at 501, 334, 419 and 999. The third lies 301 bytes past the header,
          // which sizes up to 300 would not reach.
          if (size < 1000) continue;
          // Padded to a block or a preallocated size: NULs, ^Z or 0xFF.
          if (seed == 1) {
            const char fill = variant == dxgen::Variant::kDx30 ? '\0' : mix == dxgen::Mix::kPlain ? '\x1a' : '\0';
            // Fills up to the next multiple of 512, adding nothing if already there: 1000 bytes
            // get 511 - 1511 % 512 = 24, and 1024 bytes get 0.
            out->push_back({v + "-padded", m + "-" + std::to_string(size) + "-block.dx",
                            doc + std::string(511 - (doc.size() + 511) % 512, fill)});
            out->push_back({v + "-padded", m + "-" + std::to_string(size) + "-sparse.dx", doc + std::string(100000, '\0')});
          }
          // Cut anywhere: in a record, in a length, in a line end.
          for (uint64_t cut : {size / 2 + seed, size / 3 + 1, uint64_t(118 + 300 + seed), uint64_t(size - 1)})
            out->push_back({v + "-truncated", m + "-" + std::to_string(size) + "-" + std::to_string(seed) + "-at-" +
                                                  std::to_string(cut) + ".dx",
                            doc.substr(0, cut)});
        }
      }
    }
  }
}

std::string Slurp(const fs::path &path) {
  // Binary mode keeps line ends and ^Z as they are; the cut positions and the detector both depend
  // on exact bytes.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Searching backwards from position 0 can match only at the start, so this is a prefix test. A new
// group without the prefix counts as DX.
bool IsDxGroup(const std::string &group) { return group.rfind("other-", 0) != 0; }

std::vector<Entry> Build(const fs::path &examplesDir) {
  std::vector<Entry> corpus;
  std::vector<fs::path> examples;
  for (const auto &e : fs::directory_iterator(examplesDir))
    if (e.path().extension() == ".dx") examples.push_back(e.path());
  if (examples.empty()) throw std::runtime_error("no examples in " + examplesDir.string());
  // Directory order is unspecified; sorting keeps the corpus, and the lines reported from it, in
  // the same order on each run.
  std::sort(examples.begin(), examples.end());
  for (const fs::path &p : examples) {
    const std::string doc = Slurp(p);
    corpus.push_back({"examples", p.filename().string(), doc});
    // Half the document, and all but its last three bytes: 1000 bytes are cut at 500 and 997.
    for (size_t cut : {doc.size() / 2, doc.size() - 3})
      corpus.push_back({"examples-truncated", p.stem().string() + "-at-" + std::to_string(cut) + ".dx",
                        doc.substr(0, cut)});
  }
  Generated(&corpus);
  Others(&corpus);
  return corpus;
}

void Write(const std::vector<Entry> &corpus, const fs::path &dir) {
  for (const Entry &e : corpus) {
    fs::create_directories(dir / e.group);
    std::ofstream out(dir / e.group / e.name, std::ios::binary);
    out.write(e.bytes.data(), std::streamsize(e.bytes.size()));
    // A failed open is caught here as well, since writing to a stream that did not open leaves it
    // failed.
    if (!out) throw std::runtime_error("cannot write " + (dir / e.group / e.name).string());
  }
}

dxconv::Detection Judge(const Entry &e) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(e.bytes.data());
  // The detector gets at most kDetectPrefix bytes, but also the full size, so it can tell a short
  // file from the start of a long one.
  return dxconv::DetectDocument({bytes, std::min(e.bytes.size(), dxconv::kDetectPrefix)}, e.bytes.size());
}

std::vector<std::string> Misjudged(const std::vector<Entry> &corpus) {
  std::vector<std::string> lines;
  for (const Entry &e : corpus) {
    const dxconv::Detection d = Judge(e);
    const bool dx = d.verdict != dxconv::Verdict::kNotDx;
    // The two sides are held to different standards: a DX file must satisfy LooksLikeDx, while any
    // DX verdict on another format is a miss, however low its confidence. The variant is not
    // compared with the group, so a 3.0 file taken for 3.1 shows up only in the table.
    if (IsDxGroup(e.group) ? d.LooksLikeDx() : !dx) continue;
    std::string line = e.group + "/" + e.name + ": " + d.Describe();
    for (const std::string &r : d.reasons) line += "; " + r;
    lines.push_back(line);
  }
  return lines;
}

std::string ConfusionTable(const std::vector<Entry> &corpus) {
  using dxconv::Confidence;
  using dxconv::Verdict;
  const std::vector<std::string> columns = {"3.0 sure", "3.0 likely", "3.0 unlikely", "3.1 sure",
                                            "3.1 likely", "3.1 unlikely", "not DX"};
  std::map<std::string, std::vector<int>> rows;
  std::vector<std::string> order;
  for (const Entry &e : corpus) {
    const dxconv::Detection d = Judge(e);
    // Column 6 is "not DX". The others are three per variant plus the confidence, so Confidence
    // must count sure, likely, unlikely as 0, 1, 2: an unlikely 3.1 lands in 3 + 2 = 5.
    size_t column = 6;
    if (d.verdict != Verdict::kNotDx)
      column = (d.verdict == Verdict::kDx30 ? 0 : 3) + size_t(d.confidence);
    auto [it, fresh] = rows.try_emplace(e.group, std::vector<int>(columns.size(), 0));
    // The map sorts by name, so order records each group when first met, and the rows follow the
    // corpus instead.
    if (fresh) order.push_back(e.group);
    it->second[column]++;
  }
  std::string table = "| group | files |";
  for (const std::string &c : columns) table += " " + c + " |";
  table += "\n|---|---|";
  for (size_t i = 0; i < columns.size(); ++i) table += "---|";
  table += "\n";
  for (const std::string &group : order) {
    const std::vector<int> &r = rows[group];
    int total = 0;
    for (int n : r) total += n;
    table += "| " + group + " | " + std::to_string(total) + " |";
    for (int n : r) {
      table += ' ';
      table += n ? std::to_string(n) : std::string(".");
      table += " |";
    }
    table += "\n";
  }
  return table;
}

}  // namespace idcorpus
