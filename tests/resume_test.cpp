// Stopping at a paragraph break and resuming: the three ways of resuming
// give the same calls, positions and save blocks, and a read stopped at a
// break has sent exactly what an uninterrupted read sends up to that break.
// Checked over generated documents, and on the cases that show the rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "filter/input/stream.h"
#include "tests/support/test_host.h"

namespace dxtest {
namespace {

using namespace std::string_literals;

const char *const kB1 = "SoBreak(1, 0)";
const char *const kB2 = "SoBreak(2, 0)";

// ------------------------------------------------------------ documents

// A small deterministic generator, so that a failing document can be
// rebuilt from its seed.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15u + 1) {}
  uint32_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return uint32_t(s_ >> 16);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint64_t s_;
};

const char *const kPieces[] = {
    "ab", "Hello",  "x-",     "1.",        "z",       " ",      "  ",       "|J",       "|J", "|J",
    "|J", "|J",     "|J",     "{#",        "{\"",     "{%",     "{$",       "{'",       "{&", "{)",
    "{+", "{(",     "{*",     "|N5C:A8DO", "|N3I8HO", "|N14JO", "|N4?E2CO", "|N5C@3CO", "|I", "|I",
    "|L", "|H 2!M", "|H !xM", "|K",        "\xFF",    "{@\0#",  "|@\0J",    "{+|J",
};

struct Generated {
  std::string body;
  Bytes file;
  std::string name;
};

Generated Generate(uint32_t seed) {
  Rng rng(seed);
  Generated g;
  const uint32_t pieces = seed % 10 == 0 ? 400 : rng.Below(100);
  // Now and then the document ends early at 0xFF 0xFF.
  const uint32_t endAt = rng.Below(4) == 0 ? rng.Below(pieces + 1) : pieces + 1;
  for (uint32_t i = 0; i < pieces; ++i) {
    if (i == endAt) g.body += "\xFF\xFF";
    const char *p = kPieces[rng.Below(sizeof kPieces / sizeof kPieces[0])];
    // The two padded forms hold a NUL; the rest are plain strings.
    const size_t n = p[0] == '{' && p[1] == '@'   ? 4
                     : p[0] == '|' && p[1] == '@' ? 4
                                                  : std::strlen(p);
    g.body.append(p, n);
  }
  // Line ends anywhere, inside codes and rulers too.
  const bool dx30 = seed % 2 == 1;
  if (!dx30 || rng.Below(3) == 0) {
    std::string withEnds;
    for (char c : g.body) {
      withEnds += c;
      if (rng.Below(7) == 0) withEnds += "\r\n";
    }
    g.body = withEnds;
  }
  if (dx30) {
    std::vector<uint16_t> sizes;
    for (int i = 0; i < 8; ++i) sizes.push_back(uint16_t(1 + rng.Below(rng.Below(2) ? 9 : 300)));
    g.file = Dx30(g.body, sizes);
  } else {
    g.file = Dx31(g.body);
  }
  g.name = "seed " + std::to_string(seed) + (dx30 ? " (DX 3.0)" : " (DX 3.1)");
  return g;
}

// ------------------------------------------------------------ drivers

RunResult RunWith(const Bytes &file, std::function<bool(int)> stopAt, Resume resume,
                  uint32_t bufferKb = 0, uint32_t bufferBytes = 0) {
  RunOptions o;
  o.stopAt = std::move(stopAt);
  o.resume = resume;
  o.bufferKb = bufferKb;
  o.bufferBytes = bufferBytes;
  return Run(file, o);
}

// Where two runs first differ, or "" when they agree in calls, stops,
// positions and save blocks.
std::string Compare(const RunResult &got, const RunResult &want) {
  const std::string diff = DiffTraces(got.trace, want.trace);
  if (!diff.empty()) return diff;
  if (got.ended != want.ended) return "one run never ended";
  if (got.stops.size() != want.stops.size())
    return "stops: " + std::to_string(got.stops.size()) + " vs " +
           std::to_string(want.stops.size());
  for (size_t i = 0; i < got.stops.size(); ++i) {
    const Stop &a = got.stops[i], &b = want.stops[i];
    if (a.position != b.position)
      return "stop " + std::to_string(i) + ": position " + std::to_string(a.position) + " vs " +
             std::to_string(b.position);
    if (a.traceSize != b.traceSize) return "stop " + std::to_string(i) + ": trace size differs";
    for (size_t k = 0; k < a.block.size(); ++k)
      if (a.block[k] != b.block[k])
        return "stop " + std::to_string(i) + ": save block byte " + std::to_string(k) + " is " +
               std::to_string(a.block[k]) + " vs " + std::to_string(b.block[k]);
  }
  return {};
}

const char *Name(Resume r) {
  return r == Resume::kContinue ? "continue" : r == Resume::kRestore ? "restore" : "fresh record";
}

constexpr uint32_t kDocuments = 300;

// ------------------------------------------------------------ properties

// Continuing, restoring into the same record and starting a fresh record
// give the same calls, stop positions and save blocks, with stops at every
// break and at every k-th, through any buffer size.
TEST(ResumeProperty, ThreeWaysOfResumingAgree) {
  for (uint32_t seed = 0; seed < kDocuments; ++seed) {
    const Generated g = Generate(seed);
    Rng rng(seed + 7777);
    for (int every : {1, 2, 3}) {
      auto stopAt = [every](int k) { return k % every == 0; };
      const uint32_t kb = seed % 10 == 0 ? 1 : 0;
      const RunResult want = RunWith(g.file, stopAt, Resume::kContinue, kb);
      ASSERT_TRUE(want.ended) << g.name;
      for (Resume r : {Resume::kRestore, Resume::kFresh}) {
        const std::string d = Compare(RunWith(g.file, stopAt, r, kb), want);
        ASSERT_TRUE(d.empty()) << g.name << ", stop at every " << every << ", " << Name(r) << ": "
                               << d;
      }
      const uint32_t buf = 1 + rng.Below(16);
      for (Resume r : {Resume::kContinue, Resume::kRestore, Resume::kFresh}) {
        const std::string d = Compare(RunWith(g.file, stopAt, r, 0, buf), want);
        ASSERT_TRUE(d.empty()) << g.name << ", stop at every " << every << ", " << Name(r)
                               << ", buffer " << buf << ": " << d;
      }
    }
  }
}

// Up to the break where it stops, a read sends exactly what an
// uninterrupted read sends up to its k-th break.
TEST(ResumeProperty, StoppedReadMatchesStraightReadUpToItsBreak) {
  for (uint32_t seed = 0; seed < kDocuments; ++seed) {
    const Generated g = Generate(seed);
    const RunResult straight = RunWith(g.file, nullptr, Resume::kContinue);
    ASSERT_TRUE(straight.ended) << g.name;
    std::vector<size_t> breakEnds;  // trace size just after each SoBreak(1, 0)
    for (size_t i = 0; i < straight.trace.size(); ++i)
      if (straight.trace[i] == kB1) breakEnds.push_back(i + 1);
    for (size_t k = 1; k <= breakEnds.size() && k <= 8; ++k) {
      const RunResult r = RunWith(
          g.file, [k](int i) { return size_t(i) == k; }, Resume::kFresh);
      ASSERT_EQ(r.stops.size(), 1u) << g.name << ", break " << k;
      ASSERT_EQ(r.stops[0].traceSize, breakEnds[k - 1]) << g.name << ", break " << k;
      const Trace got(r.trace.begin(), r.trace.begin() + std::ptrdiff_t(r.stops[0].traceSize));
      const Trace want(straight.trace.begin(),
                       straight.trace.begin() + std::ptrdiff_t(breakEnds[k - 1]));
      const std::string d = DiffTraces(got, want);
      ASSERT_TRUE(d.empty()) << g.name << ", break " << k << ":\n" << d;
    }
  }
}

// ------------------------------------------------------------ cases

TEST(Resume, HelloWorldStopsAfterTheJ) {
  struct Case {
    const char *name;
    Bytes file;
    int32_t position;
    int16_t recordLeft;
  };
  const Case cases[] = {
      {"DX 3.1", Dx31("Hello|JWorld"), 125, 0},
      {"DX 3.1 with line ends", Dx31("Hel\r\nlo|\r\nJ\r\nWorld"), 129, 0},
      {"DX 3.0, one record", Dx30("Hello|JWorld"), 127, 5},
      {"DX 3.0, records of 3", Dx30("Hello|JWorld", {3}), 131, 2},
      {"DX 3.0, records of 7", Dx30("Hello|JWorld", {7}), 127, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemFile file(c.file);
    Recorder rec;
    rec.stopAt = [](int) { return true; };
    Document doc(file, rec);
    ASSERT_EQ(doc.openResult, 0);
    DxStream *const stream = doc.stream;
    DxProc *const proc = doc.proc;

    EXPECT_EQ(VwStreamRead(stream, proc), 0);
    EXPECT_TRACE(rec.trace, Lines({"c:Hello", kB1}));
    int32_t pos = -1;
    VwStreamTell(stream, &pos);
    EXPECT_EQ(pos, c.position);
    std::array<uint8_t, DX_SAVE_BLOCK_SIZE> block{};
    VwGetData(block.data(), proc);
    int16_t left;
    std::memcpy(&left, block.data() + 4, sizeof left);
    EXPECT_EQ(left, c.recordLeft);

    rec.trace.clear();
    EXPECT_EQ(VwStreamRead(stream, proc), 0);
    EXPECT_TRACE(rec.trace, Lines({"c:World", kB2}));
  }
}

struct StopCase {
  const char *name;
  std::string body;
  std::vector<int> stops;  // the breaks the host stops at; empty: every break
  Trace want;              // after SoSection
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

const Trace kRuler =
    Lines({"SoSpacing(3, 240, 0, 0)", "SoCommand(21, 0, 0, 0)", "SoTabStop(1, 0, 32, 720)",
           "SoTabStop(4, 46, 32, 1440)", "SoCommand(23, 0, 0, 0)", "SoCommand(13, 432, 0, 432)"});

Trace Cat(std::initializer_list<Trace> parts) {
  Trace t;
  for (const Trace &p : parts) t.insert(t.end(), p.begin(), p.end());
  return t;
}

const StopCase kStops[] = {
    {"LastCodeOfTheBody", "ab|J", {}, Lines({"c:ab", kB1, kB2})},
    // The stop comes before the alignment-3 reset; the next paragraph end
    // that reading reaches makes it.
    {"AlignmentResetAtTheNextParagraphEnd",
     "{+|Ja|Jb|Jc",
     {1},
     Lines(
         {"SoCommand(12, 3, 0, 0)", "c:a", kB1, "c:b", kB1, "SoCommand(12, 1, 0, 0)", "c:c", kB2})},
    // A pending restore belongs to its call: the next call sends the ruler
    // at its start instead of at the later break.
    {"RestoreEndsWithTheCall",
     "|N5C:A3DO|I{'|Ia|Jb|Jc",
     {},
     Cat({kRuler, Lines({"SoSpecial(1)", "SoCommand(13, 720, 0, 720)", "c:a", kB1}), kRuler,
          Lines({"c:b", kB1}), kRuler, Lines({"c:c", kB2})})},
    {"JoinedLinesAreNoStop",
     "{'ab|Jc|I{&|Jd",
     {},
     Lines({"c:ab", "SoSpecial(3)", "SoChar(0x20)", "c:c", "SoSpecial(1)", "SoSpecial(3)", kB1,
            "c:d", kB2})},
    {"FfFfAfterAStop", "a|J\xFF\xFF"s + "b", {}, Lines({"c:a", kB1, kB2})},
};

class ResumeStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(ResumeStops, GoldenTraceWithStops) {
  const StopCase &c = GetParam();
  const Trace want = Cat({Lines({"SoSection(0, 0, 0)"}), c.want});
  const std::vector<int> stops = c.stops;
  auto stopAt = [stops](int k) {
    return stops.empty() || std::find(stops.begin(), stops.end(), k) != stops.end();
  };
  for (Resume r : {Resume::kContinue, Resume::kRestore, Resume::kFresh}) {
    SCOPED_TRACE(Name(r));
    EXPECT_TRACE(RunWith(Dx31(c.body), stopAt, r).trace, want);
    for (uint16_t k : {uint16_t(1), uint16_t(2), uint16_t(5)}) {
      SCOPED_TRACE("DX 3.0, records of " + std::to_string(k));
      EXPECT_TRACE(RunWith(Dx30(c.body, {k}), stopAt, r).trace, want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResumeStops, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dxtest
