// Whole documents.  The first four input bytes choose how the document is
// read; the rest is the file (or its body, behind a made-up header):
//
//   byte 0, bits 0-1  the file: 0 body behind a DX 3.1 header, 1 body behind
//                     a DX 3.0 header (byte 0 't'), 2 the rest as the whole
//                     file, 3 the whole file with byte 0 forced to 't'
//   byte 0, bits 2-3  resuming: 0 in the same record, 1 by restore into it,
//                     2 in a fresh record, 3 all three, compared
//   byte 0, bits 4-7  host faults (table in HostFaultsFor)
//   byte 1            read-buffer size: 1 to 16 bytes, then sizes around
//                     the header's 118, then option 112 in kilobytes
//   byte 2            stop policy: never, every break, every k-th break, or
//                     the k-th break only
//   byte 3            the fault's call index, or the short-read length
//
// What must always hold:
// - every VwStreamRead ends with a stop right after SoBreak(1, 0) or with
//   SoBreak(2, 0), which comes exactly once, last;
// - the output of a host with short reads, without the 64-bit routines or
//   whose information query answers nonzero, and the output with any
//   buffer size, equals that of a plain host with the default buffer;
// - resuming in the same record, by restore and in a fresh record give the
//   same calls, stop positions and save blocks;
// - a read stopped at break k sends what the uninterrupted read sends up to
//   and including that break;
// - the characters of a DX 3.1 body (its line ends removed), cut into DX 3.0
//   records of any positive lengths, give the same output as the DX 3.1
//   body: the packaging is removed exactly, also where look-aheads and
//   step-backs cross a line end or a record length; and CR LF line ends put
//   in anywhere leave a DX 3.1 body's output unchanged;
// - output calls and bytes taken from the host stay within a bound linear
//   in the size of the file.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_bounds.h"
#include "fuzz/fuzz_driver.h"

using namespace dxfuzz;

namespace {

constexpr size_t kConfigBytes = 4;
constexpr size_t kHeader = 118;

HostFaults HostFaultsFor(uint8_t kind, uint8_t index) {
  HostFaults f;
  switch (kind) {
    case 6: f.maxRead = 1 + index % 16; break;
    case 7: f.no64 = true; break;
    case 8: f.infoNonzero = true; break;
    case 9: f.readFailAt = index; break;
    case 10: f.readFailAt = index; f.readFailFrom = true; break;
    case 11: f.seekFailAt = index; break;
    case 12: f.seekAlwaysFails = true; break;
    case 13: f.maxRead = 1; f.no64 = true; break;
    case 14: f.readFailAt = index % 8; f.maxRead = 1; break;
    default: break;  // 0 to 5 and 15: a plain host
  }
  return f;
}

void SetBuffer(uint8_t v, Config &c) {
  if (v < 16) {
    c.bufSize = v + 1u;
  } else if (v < 64) {
    c.bufSize = 100u + (v - 16u);  // 100 to 147, around the header's 118
  } else if (v < 96) {
    c.bufSize = 2048;
  } else if (v < 128) {
    c.bufSize = 0;  // VwLocalUp's own, option 112 unanswered
    c.optionKb = 0;
  } else {
    c.bufSize = 0;
    c.optionKb = 1u + (v & 3u);
  }
}

void SetPolicy(uint8_t v, Config &c) {
  if (v < 0x40) {
    c.policy = Policy::kNever;
  } else if (v < 0x80) {
    c.policy = Policy::kEvery;
  } else if (v < 0xC0) {
    c.policy = Policy::kEveryKth;
    c.k = 2 + (v & 7);
  } else {
    c.policy = Policy::kOnlyKth;
    c.k = 1 + (v & 15);
  }
}

uint32_t BufferBytes(const Config &c) {
  if (c.bufSize != 0) return c.bufSize;
  return c.optionKb != 0 ? c.optionKb * 1024 : 2048;
}

// The characters a DX 3.1 body stands for: each CR goes with the byte after
// it, and the byte after those two is a character whatever it is.
std::vector<uint8_t> Characters31(const uint8_t *body, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n;) {
    if (body[i] != '\r') {
      out.push_back(body[i++]);
      continue;
    }
    i += 2;
    if (i < n) out.push_back(body[i++]);
  }
  return out;
}

// A DX 3.0 file whose records, of 1 to 64 bytes from a small generator
// seeded by `seed`, carry `chars`.
std::vector<uint8_t> Records30(const std::vector<uint8_t> &chars, uint8_t seed) {
  std::vector<uint8_t> out(kHeader, 0);
  out[0] = 't';
  uint32_t x = 0x9E3779B9u ^ seed;
  for (size_t at = 0; at < chars.size();) {
    x = x * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(1 + (x >> 16) % 64, chars.size() - at);
    // A length of 0, or one with the top bit set (but for 0x8000), also
    // carries a single data byte.
    uint16_t length = uint16_t(n);
    if (n == 1) length = uint16_t(x & 0x100 ? 0 : 0x8000 | (x & 0x7FFF) | 1);
    out.push_back(uint8_t(length));
    out.push_back(uint8_t(length >> 8));
    out.insert(out.end(), chars.begin() + long(at), chars.begin() + long(at + n));
    at += n;
  }
  return out;
}

// The DX 3.1 file with a CR LF line end after every `every` body bytes.
std::vector<uint8_t> WithLineEnds(const std::vector<uint8_t> &file, size_t every) {
  std::vector<uint8_t> out(file.begin(), file.begin() + kHeader);
  for (size_t at = kHeader; at < file.size(); ++at) {
    out.push_back(file[at]);
    if ((at - kHeader) % every == every - 1) {
      out.push_back('\r');
      out.push_back('\n');
    }
  }
  return out;
}

bool HasCr(const std::vector<uint8_t> &file) {
  return std::find(file.begin() + kHeader, file.end(), uint8_t('\r')) != file.end();
}

void CheckSame(const Outcome &a, const Outcome &b, const char *what) {
  DX_FUZZ_CHECK(a.openResult == b.openResult, what);
  DX_FUZZ_CHECK(a.calls == b.calls, what);
  DX_FUZZ_CHECK(a.stops == b.stops, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kConfigBytes) return 0;
  const uint8_t mode = data[0];
  const uint8_t *rest = data + kConfigBytes;
  const size_t restSize = size - kConfigBytes;
  const std::vector<uint8_t> file = PackageFile(mode, rest, restSize);

  Config c;
  SetBuffer(data[1], c);
  SetPolicy(data[2], c);
  c.faults = HostFaultsFor(mode >> 4, data[3]);
  const int resumeMode = (mode >> 2) & 3;
  c.resume = resumeMode == 3 ? Resume::kContinue : Resume(resumeMode);

  // The uninterrupted read with a plain host and the default buffer.
  Config plain;
  const Outcome ref = RunDocument(file.data(), file.size(), plain);
  DX_FUZZ_CHECK((ref.openResult == -1) == file.empty(), "the open failed on a file with a first byte");
  CheckEnds(ref);
  CheckBounds(ref, file.size(), 2048, kReadRulerCalls);
  if (ref.openResult == 0) {
    DX_FUZZ_CHECK(ref.readCalls == 1, "a read that never stops took more than one call");
    DX_FUZZ_CHECK(ref.calls.front().kind == kSection, "SoSection did not come first");
  }

  if ((mode & 3) == 0) {
    const std::vector<uint8_t> dx30 = Records30(Characters31(rest, restSize), data[3]);
    const Outcome framed = RunDocument(dx30.data(), dx30.size(), plain);
    DX_FUZZ_CHECK(framed.calls == ref.calls, "the same characters read differently in DX 3.0 records");
    if (c.policy != Policy::kNever && c.faults.Benign()) {
      Config stopping = c;
      stopping.bufSize = 2048;
      const Outcome a = RunDocument(file.data(), file.size(), stopping);
      const Outcome b = RunDocument(dx30.data(), dx30.size(), stopping);
      DX_FUZZ_CHECK(a.calls == b.calls && a.stops.size() == b.stops.size(),
                    "the same characters stop and resume differently in DX 3.0 records");
    }
    if (!HasCr(file)) {
      const std::vector<uint8_t> lines = WithLineEnds(file, 1 + data[3] % 13);
      const Outcome broken = RunDocument(lines.data(), lines.size(), plain);
      DX_FUZZ_CHECK(broken.calls == ref.calls, "CR LF line ends changed what a DX 3.1 body says");
    }
  }

  const Outcome got = RunDocument(file.data(), file.size(), c);
  CheckEnds(got);
  CheckBounds(got, file.size(), BufferBytes(c), kReadRulerCalls);
  if (!c.faults.Benign()) return 0;

  if (c.policy == Policy::kNever) {
    CheckSame(got, ref, "the output depends on the buffer size or on how the host reads");
    return 0;
  }

  // The same stops with a plain host, the default buffer and no resume work.
  Config same = plain;
  same.policy = c.policy;
  same.k = c.k;
  const Outcome stopped = RunDocument(file.data(), file.size(), same);
  CheckEnds(stopped);
  CheckSame(got, stopped, "a stopped read depends on the buffer, the host or the way of resuming");
  if (resumeMode == 3) {
    for (Resume r : {Resume::kRestore, Resume::kFresh}) {
      Config other = c;
      other.resume = r;
      CheckSame(RunDocument(file.data(), file.size(), other), stopped,
                "resuming by restore or in a fresh record differs from going on");
    }
  }

  // Up to its first stop, a stopped read is the uninterrupted read.
  if (!stopped.stops.empty()) {
    const int k = c.policy == Policy::kEvery ? 1 : c.k;
    const size_t upTo = AfterBreak(ref.calls, k);
    DX_FUZZ_CHECK(upTo != 0 && stopped.stops[0].callsAt == upTo,
                  "the first stop is not at the k-th break of the uninterrupted read");
    for (size_t i = 0; i < upTo; ++i)
      DX_FUZZ_CHECK(stopped.calls[i] == ref.calls[i],
                    "a read stopped at break k differs from the uninterrupted read before it");
  }
  return 0;
}
