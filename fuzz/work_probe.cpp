// The work probe: time, output calls and host bytes per input byte for the
// costliest inputs we know, each about 1 MB.  Build it optimised (any
// compiler) and run it by hand; it is no test and asserts nothing.
//
//   dx_work_probe [megabytes]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_driver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The size is in bytes, not copies, and only whole pieces are added, so the result can run up to
// one byte less than a piece past it: 27 characters repeated to 1048576 give 38837 copies, 1048599
// bytes. The piece must not be empty unless size is 0, as the loop ends only by growing.
std::string Repeat(const std::string &piece, size_t size) {
  std::string out;
  // Room for the overshoot, so that appending never reallocates.
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  return out;
}

// The longest ruler that is still re-read: 1024 characters and 128 letters,
// with 99 stops and 29 letters that each send a call.
std::string RereadRuler() {
  std::string r = "|N";
  for (int i = 0; i < 99; ++i) r += "1C";
  for (int i = 0; i < 29; ++i) r += "2D";
  // The zeros pad without adding letters. The ruler so far holds 256 characters after the opening
  // two (99 stops and 29 letters, two characters each), so 767 zeros and the closing O make 1024.
  r += std::string(1024 - (r.size() - 2) - 1, '0');
  return r + "O";
}

// A ruler that is re-read and reads many characters for few calls.
std::string CheapRuler() { return "|N5C" + std::string(1019, '0') + "1CO"; }

Bytes File(uint8_t mark, const std::string &body) {
  Bytes b(118, 0);
  b[0] = mark;
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Cuts the body into records, each behind its length as two bytes, low byte first. The record size
// must be at least 1, or the loop would not advance, and at most 65535 to fit the length. Ten
// bytes in records of 7 become 7, 0 and seven bytes, then 3, 0 and three bytes.
Bytes Frame30(const std::string &body, size_t record) {
  Bytes b(118, 0);
  b[0] = 't';
  for (size_t at = 0; at < body.size(); at += record) {
    const size_t n = std::min(record, body.size() - at);
    b.push_back(uint8_t(n));
    b.push_back(uint8_t(n >> 8));
    b.insert(b.end(), body.begin() + long(at), body.begin() + long(at + n));
  }
  return b;
}

struct Probe {
  std::string name;
  Bytes file;
  // A probe that gives only a name and a file is read straight through.
  dxfuzz::Policy policy = dxfuzz::Policy::kNever;
  dxfuzz::Resume resume = dxfuzz::Resume::kContinue;
};

}  // namespace

int main(int argc, char **argv) {
  // An argument that is not a number gives 0, which leaves the repeated parts empty.
  const size_t mb = argc > 1 ? size_t(std::atoi(argv[1])) : 1;
  const size_t n = mb << 20;
  std::vector<Probe> probes;
  probes.push_back({"plain text", File('D', Repeat("The quick brown fox jumps. ", n))});
  probes.push_back({"plain text, stop at every break, fresh record",
                    File('D', Repeat("The quick brown fox jumps.|J", n)), dxfuzz::Policy::kEvery,
                    dxfuzz::Resume::kFresh});
  // restorePending: every paragraph's indent marker makes the next break
  // read the ruler again.
  probes.push_back({"re-read ruler (128 letters), indent marker in every paragraph",
                    File('D', RereadRuler() + Repeat("{'|I|I{&|J", n))});
  probes.push_back({"re-read ruler (1024 chars), indent marker in every paragraph",
                    File('D', CheapRuler() + Repeat("{'|I|I{&|J", n))});
  probes.push_back({"re-read ruler (1024 chars), indent marker every other paragraph",
                    File('D', CheapRuler() + Repeat("|I{'|I|J|J", n))});
  // Two-byte pieces pack the breaks densely: 524288 of them in 1 MB, each one a stop.
  probes.push_back({"re-read ruler (128 letters), stop at every break",
                    File('D', RereadRuler() + Repeat("|J", n)), dxfuzz::Policy::kEvery});
  probes.push_back({"re-read ruler (1024 chars), stop at every break, fresh record",
                    File('D', CheapRuler() + Repeat("|J", n)), dxfuzz::Policy::kEvery,
                    dxfuzz::Resume::kFresh});
  // This ruler has 4003 characters after its opening, well past the 1024 of the re-read ones.
  probes.push_back({"overlong ruler (not re-read), indent marker in every paragraph",
                    File('D', "|N5C" + std::string(4000, '0') + "O" + Repeat("{'|I|I{&|J", n))});
  probes.push_back({"one ruler of 1 MB", File('D', "|N" + Repeat("1C2D3E4G", n) + "O")});
  probes.push_back({"many indent markers in joined text", File('D', "{'" + Repeat("a|I|I|I|I", n))});
  probes.push_back({"many indent markers, plain", File('D', Repeat("|I", n))});
  probes.push_back({"directive cut off by the end", File('D', "{)|L{(vertical_pitch " + Repeat("12", n))});
  probes.push_back({"directive text without close", File('D', "{)|L{(other " + Repeat("|x", n))});
  probes.push_back({"lines of a thousand {)|L", File('D', Repeat(Repeat("{)|L", 1000) + "\r\n", n))});
  // Seven is no multiple of the four-byte piece, so pieces straddle records: the first ends in the
  // middle of its second piece.
  probes.push_back({"lines of a thousand {)|L, DX 3.0, 7-byte records",
                    Frame30(Repeat(Repeat("{)|L", 1000), n), 7)});
  probes.push_back({"lines of {)|L{(, DX 3.1", File('D', Repeat("{)|L{(\r\n", n))});
  probes.push_back({"control block cut off by the end", File('D', "|H #3|M" + Repeat("|H $|", n))});
  probes.push_back({"control block, bars only", File('D', "|H #3|M" + Repeat("|", n))});
  probes.push_back({"escapes without M", File('D', Repeat("|H 2", n))});
  probes.push_back({"escape heads with attribute codes", File('D', "|H" + Repeat("{#", n))});
  probes.push_back({"centre lines", File('D', Repeat("{+|J|J", n))});
  probes.push_back({"look-aheads at every code", File('D', Repeat("{){+", n))});
  // A one-byte record takes three bytes in the file, so a third of the body size keeps the file
  // near the size asked for.
  probes.push_back({"look-aheads, DX 3.0, 1-byte records", Frame30(Repeat("{){+|L", n / 3), 1)});
  probes.push_back({"CR pairs", File('D', Repeat("\r\n", n))});

  std::printf("%-66s %9s %9s %9s %9s\n", "input", "ms/MB", "calls/B", "hostB/B", "reads");
  double worst = 0;
  std::string worstName;
  for (const Probe &p : probes) {
    dxfuzz::Config c;
    c.policy = p.policy;
    c.resume = p.resume;
    c.callLimit = 0;  // count the calls, keep none
    // The fastest of three runs counts, which drops delays from other work on the machine; the
    // start value is larger than a real time.
    double best = 1e30;
    dxfuzz::Outcome o;
    for (int run = 0; run < 3; ++run) {
      const auto t0 = std::chrono::steady_clock::now();
      o = dxfuzz::RunDocument(p.file.data(), p.file.size(), c);
      const auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    // Divides by the real file size, since overshoot, header and record lengths make files differ.
    // The 118-byte header keeps it above zero.
    const double perMb = best / (double(p.file.size()) / double(1 << 20));
    const double bytes = double(p.file.size());
    // The first three figures are relative to file size; the reads are a plain total from the last
    // run.
    std::printf("%-66s %9.1f %9.2f %9.2f %9d\n", p.name.c_str(), perMb,
                double(o.totalCalls) / bytes, double(o.hostBytes) / bytes, o.hostReads);
    if (perMb > worst) {
      worst = perMb;
      worstName = p.name;
    }
  }
  std::printf("worst: %.1f ms per MB (%s)\n", worst, worstName.c_str());
  return 0;
}
