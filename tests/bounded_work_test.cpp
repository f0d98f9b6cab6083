// Work per input byte stays bounded: for the costliest inputs we know
// (rulers re-read at many paragraph ends and at every call, indent markers,
// directives and control blocks cut off by the end of the data, lines of
// look-aheads), the output calls, the host reads and the bytes the host
// delivers grow linearly with the input.  Nothing here is timed; the counts
// stand for the time (dx_work_probe in fuzz/ measures it).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "dxfilter/dxhost.h"
#include "tests/support/test_host.h"

namespace dxtest {
namespace {

// ------------------------------------------------------------ inputs

std::string Repeat(const std::string &piece, size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

// The costliest ruler that is still re-read: 1024 characters, 128 letters,
// 99 stops and 29 letters that each send a call.
std::string CostlyRuler() {
  std::string r = "|N";
  for (int i = 0; i < 99; ++i) r += "1C";
  for (int i = 0; i < 29; ++i) r += "2D";
  r += std::string(1024 - (r.size() - 2) - 1, '0');
  return r + "O";
}

std::string OverlongRuler() { return "|N5C" + std::string(4000, '0') + "O"; }

// ------------------------------------------------------- counting host

struct Counter {
  uint64_t calls = 0;
  uint64_t breaks = 0;
  bool stopEvery = false;
  bool ended = false;
};

Counter *C(void *u) { return static_cast<Counter *>(u); }
void Count1(uint32_t, void *u, void *) { C(u)->calls++; }
void CountTab(const DxTabStop *, void *u, void *) { C(u)->calls++; }
int32_t CountBreak(int32_t type, int32_t, void *u, void *) {
  Counter *c = C(u);
  c->calls++;
  if (type == 2) {
    c->ended = true;
    return 0;
  }
  c->breaks++;
  return c->stopEvery ? 1 : 0;
}
void CountSection(int32_t, int32_t, int32_t, void *u, void *) { C(u)->calls++; }
void CountSpacing(int32_t, uint32_t, int32_t, int32_t, void *u, void *) { C(u)->calls++; }
void CountCommand(int32_t, int32_t, int32_t, int32_t, void *u, void *) { C(u)->calls++; }

struct Open {
  DxProc *proc = nullptr;
  DxStream *stream = nullptr;
  Open(MemFile &file, Counter &counter) {
    proc = VwAllocProc();
    VwLocalUp(file.host(), &stream, proc);
    VwSetUser(&counter, nullptr, proc);
    VwSetSoRtn(SO_CHAR_ID, reinterpret_cast<DxRoutine>(Count1), proc);
    VwSetSoRtn(SO_SPECIAL_ID, reinterpret_cast<DxRoutine>(Count1), proc);
    VwSetSoRtn(SO_PITCH_ID, reinterpret_cast<DxRoutine>(Count1), proc);
    VwSetSoRtn(SO_TABSTOP_ID, reinterpret_cast<DxRoutine>(CountTab), proc);
    VwSetSoRtn(SO_BREAK_ID, reinterpret_cast<DxRoutine>(CountBreak), proc);
    VwSetSoRtn(SO_SECTION_ID, reinterpret_cast<DxRoutine>(CountSection), proc);
    VwSetSoRtn(SO_SPACING_ID, reinterpret_cast<DxRoutine>(CountSpacing), proc);
    VwSetSoRtn(SO_COMMAND_ID, reinterpret_cast<DxRoutine>(CountCommand), proc);
    DxFileInfo info{};
    EXPECT_EQ(VwStreamOpen(stream, nullptr, nullptr, &info, proc), 0);
  }
  ~Open() {
    HostFile *back = nullptr;
    VwLocalDown(stream, &back);
    VwFreeProc(proc);
  }
};

struct Work {
  uint64_t size = 0;       // bytes of the file
  uint64_t calls = 0;      // output calls
  uint64_t breaks = 0;     // SoBreak(1, 0) calls
  uint64_t readCalls = 0;  // VwStreamRead calls
  uint64_t hostReads = 0;
  uint64_t hostBytes = 0;  // bytes the host's reads delivered
  bool ended = false;
};

enum class Stops { kNever, kEveryBreakSameRecord, kEveryBreakFreshRecord };

// Reads `bytes` with the default 2048-byte buffer.
Work Measure(const Bytes &bytes, Stops stops) {
  DxHostClearOption(DX_OPTION_BUFFER_KB);
  MemFile file(bytes);
  Counter counter;
  counter.stopEvery = stops != Stops::kNever;
  auto doc = std::make_unique<Open>(file, counter);
  VwStreamSection(doc->stream, doc->proc);
  Work w;
  w.size = bytes.size();
  while (!counter.ended && w.readCalls <= bytes.size()) {
    VwStreamRead(doc->stream, doc->proc);
    ++w.readCalls;
    if (counter.ended || stops != Stops::kEveryBreakFreshRecord) continue;
    int32_t at = 0;
    uint8_t block[DX_SAVE_BLOCK_SIZE];
    VwStreamTell(doc->stream, &at);
    VwGetData(block, doc->proc);
    doc.reset();
    doc = std::make_unique<Open>(file, counter);
    VwStreamSeek(doc->stream, &at);
    VwSetData(block, doc->proc);
  }
  w.calls = counter.calls;
  w.breaks = counter.breaks;
  w.ended = counter.ended;
  w.hostReads = uint64_t(file.reads());
  for (const std::string &c : file.calls()) {
    const size_t eq = c.rfind(")=");
    if (c.rfind("read(", 0) == 0 && eq != std::string::npos && c.compare(eq + 2, 4, "fail") != 0)
      w.hostBytes += std::stoull(c.substr(eq + 2));
  }
  return w;
}

// The bounds the markup allows (fuzz/fuzz_bounds.h gives the reasoning):
// about one output call per byte outside ruler re-reads, and a ruler that
// is re-read has at most 128 letters, so one re-read sends at most 132
// calls; re-reads happen at the start of a call and at paragraph ends that
// send SoBreak(1, 0).  A re-read costs at most two refills (there and back)
// and the ruler's 1024 characters; the largest look-ahead, the directive's,
// reads 30 characters for each 4-byte {)|L.
std::string CheckBounds(const Work &w) {
  constexpr uint64_t kBuffer = 2048;
  const uint64_t reReads = w.readCalls + w.breaks;
  std::string problems;
  if (!w.ended) problems += "the document did not end; ";
  if (w.calls > 2 * w.size + 16 + reReads * (132 + 4))
    problems += "output calls " + std::to_string(w.calls) + " for " + std::to_string(w.size) + " bytes; ";
  if (w.hostBytes > 32 * w.size + 8 * kBuffer + reReads * 2 * (kBuffer + 3 * 1024 + 8))
    problems += "host bytes " + std::to_string(w.hostBytes) + " for " + std::to_string(w.size) + " bytes; ";
  return problems;
}

// ------------------------------------------------------------ the cases

struct Case {
  const char *name;
  std::string prefix;  // before the repeated piece
  std::string piece;   // repeated to fill the body
  Stops stops = Stops::kNever;
  bool dx30 = false;         // DX 3.0 in records instead of DX 3.1
  bool rulerGrows = false;   // a ruler as long as the repeated part comes first
};

std::vector<Case> Cases() {
  std::string lookAheads = Repeat("{)|L", 4000) + "\r\n";  // a thousand per line
  return {
      // Each paragraph's indent marker makes the next break re-read the ruler.
      {"ruler re-read at every paragraph end", CostlyRuler(), "{'|I|I{&|J"},
      {"ruler re-read at every other paragraph end", CostlyRuler(), "|I{'|I|J|J"},
      {"overlong ruler and indent markers", OverlongRuler(), "{'|I|I{&|J"},
      {"ruler re-read at every call", CostlyRuler(), "|J", Stops::kEveryBreakSameRecord},
      {"ruler re-read at every call, fresh records", CostlyRuler(), "ab|J",
       Stops::kEveryBreakFreshRecord},
      // Were a ruler of any length re-read, these would be quadratic.
      {"ruler growing with the input, indent markers", "", "{'|I|I{&|J", Stops::kNever, false, true},
      {"ruler growing with the input, stops", "", "|J", Stops::kEveryBreakSameRecord, false, true},
      {"attributes re-sent at every call", "{#{%{){+xy", "|J", Stops::kEveryBreakSameRecord},
      {"one ruler of the whole body", "|N", "1C2D3E4G5H"},
      {"indent markers on one joined line", "|N5C:A?AO{'", "a|I|I|I|I"},
      {"directive cut off by the end", "{)|L{(vertical_pitch ", "12"},
      {"directive without its close", "{)|L{(other ", "|x"},
      {"lines of a thousand {)|L", "", lookAheads},
      {"lines of a thousand {)|L in records", "", lookAheads, Stops::kNever, true},
      {"control block cut off by the end", "|H #3|M", "|H $|"},
      {"escapes without M", "", "|H 2"},
      {"escape head of attribute codes", "|H", "{#"},
      {"centre lines", "", "{+|J|J"},
      {"look-aheads in 1-byte records", "", "{){+|L", Stops::kNever, true},
  };
}

Bytes Build(const Case &c, size_t size) {
  std::string body = c.prefix;
  if (c.rulerGrows) body += "|N5C" + std::string(size, '0') + "1CO";
  body += Repeat(c.piece, size);
  return c.dx30 ? Dx30(body, {c.piece.size() > 100 ? uint16_t(7) : uint16_t(1)}) : Dx31(body);
}

TEST(BoundedWork, WorkStaysWithinTheMarkupsBound) {
  for (const Case &c : Cases()) {
    const Work w = Measure(Build(c, 16 << 10), c.stops);
    EXPECT_EQ(CheckBounds(w), "") << c.name;
  }
}

TEST(BoundedWork, WorkGrowsLinearlyWithTheInput) {
  // The work added by doubling the input, then by doubling it again: twice
  // as much when the reading is linear, four times when it is quadratic.
  // Comparing what is added leaves out the fixed part (the first ruler, a
  // buffer that still holds the ruler near the start).
  auto linear = [](uint64_t a, uint64_t b, uint64_t c) {
    return c - b <= (b - a) * 5 / 2 + 4096;
  };
  for (const Case &c : Cases()) {
    const Work a = Measure(Build(c, 8 << 10), c.stops);
    const Work b = Measure(Build(c, 16 << 10), c.stops);
    const Work d = Measure(Build(c, 32 << 10), c.stops);
    EXPECT_TRUE(linear(a.calls, b.calls, d.calls))
        << c.name << ": output calls " << a.calls << ", " << b.calls << ", " << d.calls;
    EXPECT_TRUE(linear(a.hostReads, b.hostReads, d.hostReads))
        << c.name << ": host reads " << a.hostReads << ", " << b.hostReads << ", " << d.hostReads;
    EXPECT_TRUE(linear(a.hostBytes, b.hostBytes, d.hostBytes))
        << c.name << ": host bytes " << a.hostBytes << ", " << b.hostBytes << ", " << d.hostBytes;
  }
}

}  // namespace
}  // namespace dxtest
