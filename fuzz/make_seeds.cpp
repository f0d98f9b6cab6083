// Writes the seed corpora of the two fuzz targets: one document seed per
// markup form (and per example or golden document named on the command
// line), in both packagings, and resume seeds taken at real stops.
//
//   dx_make_seeds <document corpus dir> <resume corpus dir> [file.dx ...]

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_driver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A literal that may hold NULs, all of it.
template <size_t N>
std::string S(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// One body per markup form, written as the editor writes them or cut short.
struct Seed {
  const char *name;
  std::string body;
};

std::vector<Seed> Bodies() {
  std::string stops = "|N";
  for (int i = 1; i <= 100; ++i) stops += std::to_string(i % 10) + "C";
  stops += "O";
  std::string pitchLine;
  for (int i = 0; i < 64; ++i) pitchLine += "{)|L";
  return {
      {"text", "Hello|JWorld"},
      {"text-crlf", "Hel\r\nlo|\r\nJWor\r\nld\r\n"},
      {"attrs", "{#ab{\"cd{%x{$ {)y{( {+z{*|J{#bold|J{\""},
      {"attrs-padded", S("{@\0#b{@x{@\0\"|J")},
      {"attrs-unknown", "{!{,{A{0x|J"},
      {"ruler", "|N5C:A8DO|Jtext|Jmore|J"},
      {"ruler-letters", "|N1F2G3K4M5I6E7B8L9HO|Jx"},
      {"ruler-centre", "|N14JO|Jc|J|N14JO|J"},
      {"ruler-filler", S("|N5@\0C:A@x3CO|J")},
      {"ruler-99", stops + "|Ja|J"},
      {"ruler-cut", "|N5C:A8D"},
      {"ruler-padded-bar", S("|@\0N5CO|\r\nJx")},
      {"joined", "{'line one|Jline two-|J  three|J{&|Jend|J"},
      {"indent-plain", "a|Ib|I{#c|J"},
      {"indent-joined", "|N5C:A?AO{'1.|Ifoo|I  bar|I{&|Jnext|J|Ix{&|J"},
      {"indent-context", "|N5C:AO{'|I{#x{&{&|I{'y|I|J|J"},
      {"indent-restore", "|N5C:A8DO|I{'|Ia|J|Jb|J{'|I|I{&|J|J"},
      {"directive-hpitch", "{)|L{(horizontal_pitch 12|L{*x{)|L{(horizontal_pitch 7|L|J"},
      {"directive-vpitch", "{)|L{(vertical_pitch 6|Lafter|L{*|L|J"},
      {"directive-justify", "{)|L{(JUSTIFY_ON|L{*{)|L{(justify_of|L|J"},
      {"directive-other", "{)|L{(other text|L{)|Lplain|L{+|Lx{*|L|J"},
      {"directive-cut", "{)|L{(vertical_pitch 1"},
      {"directive-numbers", "{)|L{(horizontal_pitch 1x2|L{*{)|L{(horizontal_pitch 12x3|L"},
      {"line-marks", "a|Lb{'|L{&|L|J"},
      {"pitch-line", pitchLine + "|J"},
      {"escape-marks", "|H !xyzM|H  abM|H \"qM|H %abM|Hx|J"},
      {"escape-sets", "|H 2!M|H 3vM|H 3HM|H 4qM|H 4AM|H 2|=M|H 3|:M|J"},
      {"escape-filler", S("|H@\0 !abM|H{# 2!M|H @\0" "2!M|H 2@\0!M")},
      {"escape-long", "|H 2abcdefghijklmnopqrstuvwxyz|J"},
      {"control-block", "|H #3|Mhidden|Jtext|H $3|Mafter|H $abM|H 5M|J"},
      {"control-no-block", "|H #xyM|H $abM|J"},
      {"control-cut", "|H #3|Mnever |H closed |H $"},
      {"centre-line", "{+|Jcentred|J{+|J{+|Jtwo|J"},
      {"codes-ignored", "|K|M|Z|@x|\rx|J"},
      {"end-marks", "a\xff" "b\xff\xff" "after"},
      {"control-bytes", S("\x09\x01\x1f\x00" "ctl\x7f\x80\xfe|J")},
      {"cut-brace", "ab{"},
      {"cut-bar", "ab|"},
      {"cut-lookahead-11", "ab{)"},
      {"cut-lookahead-10", "ab{+|"},
      {"cut-escape", "|H 2"},
      {"cut-padded", "{@"},
      {"empty", ""},
  };
}

Bytes Header(uint8_t mark) {
  Bytes b(118, 0);
  b[0] = mark;
  return b;
}

// A DX 3.0 body in records of `size` bytes.
Bytes Frame30(const std::string &body, size_t size) {
  Bytes out;
  for (size_t at = 0; at < body.size(); at += size) {
    const size_t n = std::min(size, body.size() - at);
    out.push_back(uint8_t(n));
    out.push_back(uint8_t(n >> 8));
    out.insert(out.end(), body.begin() + long(at), body.begin() + long(at + n));
  }
  return out;
}

void Write(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) std::fprintf(stderr, "dx_make_seeds: cannot write %s\n", path.c_str());
}

Bytes Load(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Document seed: the four configuration bytes, then the body or file.
Bytes DocSeed(uint8_t mode, uint8_t buffer, uint8_t policy, uint8_t index, const Bytes &rest) {
  Bytes b(4 + rest.size());
  b[0] = mode;
  b[1] = buffer;
  b[2] = policy;
  b[3] = index;
  std::copy(rest.begin(), rest.end(), b.begin() + 4);
  return b;
}

// Resume seeds: the states at the first stops of a read that stops at
// every break, with the body behind a header of the same variant.
void ResumeSeeds(const std::string &dir, const std::string &name, uint8_t variant,
                 const Bytes &file) {
  dxfuzz::Config c;
  c.policy = dxfuzz::Policy::kEvery;
  const dxfuzz::Outcome o = dxfuzz::RunDocument(file.data(), file.size(), c);
  // Behind a made-up header the seed carries the body only; a whole file
  // (variant 2) is carried as it stands.
  const Bytes body = variant == 2 ? file : Bytes(file.begin() + 118, file.end());
  for (size_t i = 0; i < o.stops.size() && i < 3; ++i) {
    Bytes b = {uint8_t(variant | (i % 3) << 2)};
    const int32_t pos = o.stops[i].position;
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(uint32_t(pos) >> (8 * k)));
    b.insert(b.end(), o.stops[i].block.begin(), o.stops[i].block.end());
    b.insert(b.end(), body.begin(), body.end());
    Write(dir + "/" + name + "-stop" + std::to_string(i + 1), b);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dx_make_seeds <document dir> <resume dir> [file.dx ...]\n");
    return 2;
  }
  const std::string docDir = argv[1], resumeDir = argv[2];
  for (const Seed &s : Bodies()) {
    const Bytes body31(s.body.begin(), s.body.end());
    const Bytes body30 = Frame30(s.body, 7);
    // Plain host and default buffer; then a 3-byte buffer, stops at every
    // break and a resume in a fresh record, for the DX 3.0 form.
    Write(docDir + "/" + s.name + "-31", DocSeed(0x00, 0x50, 0x00, 0, body31));
    Write(docDir + "/" + s.name + "-30", DocSeed(0x09, 0x02, 0x40, 0, body30));
    Bytes file31 = Header('D');
    file31.insert(file31.end(), body31.begin(), body31.end());
    Bytes file30 = Header('t');
    file30.insert(file30.end(), body30.begin(), body30.end());
    ResumeSeeds(resumeDir, std::string(s.name) + "-31", 0, file31);
    ResumeSeeds(resumeDir, std::string(s.name) + "-30", 1, file30);
  }
  // Host faults on one ordinary document.
  const std::string ordinary = "|N5C:A8DO{#Hello{\"|J{'joined|Jtext|J{&|H 2!M|J";
  const Bytes body(ordinary.begin(), ordinary.end());
  const struct { const char *name; uint8_t mode, index; } faults[] = {
      {"fault-short", 0x60, 0}, {"fault-no64", 0x70, 0},   {"fault-info", 0x80, 0},
      {"fault-read", 0x90, 1},  {"fault-read-from", 0xA0, 2}, {"fault-seek", 0xB0, 0},
      {"fault-seek-always", 0xC0, 0}, {"fault-short-no64", 0xD0, 0},
  };
  for (const auto &f : faults)
    Write(docDir + "/" + f.name, DocSeed(f.mode, 0x05, 0x81, f.index, body));
  // A DX 3.0 record with only the top bit of its length set: 32768 data
  // bytes, with markup across its ends.
  {
    Bytes file = Header('t');
    const std::string head = "|N5C:AO{'joined |I text";
    file.push_back(uint8_t(head.size()));
    file.push_back(0);
    file.insert(file.end(), head.begin(), head.end());
    file.push_back(0x00);
    file.push_back(0x80);
    std::string big;
    while (big.size() < 32768) big += "word {#bold{\"|I|J{)|L{(vertical_pitch 6|L{*";
    big.resize(32768 - 3);
    big += "{+|";
    file.insert(file.end(), big.begin(), big.end());
    const std::string tail = "J|H 2!Mend";
    file.push_back(uint8_t(tail.size()));
    file.push_back(0);
    file.insert(file.end(), tail.begin(), tail.end());
    Write(docDir + "/record-top-bit", DocSeed(0x02, 0x50, 0x40, 0, file));
  }
  // Whole files named on the command line (examples, golden documents).
  for (int i = 3; i < argc; ++i) {
    const Bytes file = Load(argv[i]);
    std::string name = argv[i];
    name = name.substr(name.find_last_of('/') + 1);
    Write(docDir + "/file-" + name, DocSeed(0x02, 0x50, 0x00, 0, file));
    Write(docDir + "/file-" + name + "-stops", DocSeed(0x0E, 0x07, 0x40, 0, file));
    if (file.size() > 118) ResumeSeeds(resumeDir, "file-" + name, 2, file);
  }
  return 0;
}
