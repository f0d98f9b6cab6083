// A host that fails, reads short or lacks the 64-bit routines.  Whatever the
// host does, every read returns and ends the document with SoBreak(2, 0)
// (ASan, in the sanitizer build, shows that no byte outside the buffer is
// read); a host that only reads short or only has the 32-bit routines gets
// exactly the output of a plain one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "dxfilter/dxhost.h"
#include "filter/input/stream.h"
#include "tests/support/test_host.h"

namespace dxtest {
namespace {

struct Document {
  std::string name;
  Bytes file;
};

// One document per markup form, in both packagings (DX 3.0 in records of 7
// bytes, so that record lengths fall inside the markup), and the examples.
std::vector<Document> Documents() {
  const std::vector<std::pair<const char *, std::string>> bodies = {
      {"text", "Hello|JWorld"},
      {"line-ends", "Hel\r\nlo|\r\nJWor\r\nld\r\n"},
      {"attributes", "{#ab{\"cd{%x{$ {)y{( {+z{*|J{#bold|J"},
      {"padded", Str("{@\0#b{@x|@\0N5CO|Jq", 19)},
      {"ruler", "|N5C:A8DO|Jtext|J|N1F2G3K4M5I6E7B8L9H@x3CO|Jmore|J"},
      {"centre", "|N14JO{+|Jcentred|Jx|J"},
      {"joined", "{'line one|Jline two-|J  three|J{&|Jend|J"},
      {"indents", "|N5C:A?AO{'1.|Ifoo|I  bar|I{&|Jnext|J|I{#x{&|Ja|Ib|J"},
      {"restore", "|N5C:A8DO|I{'|Ia|J|Jb|J{'|I|I{&|J|J"},
      {"directives", "{)|L{(horizontal_pitch 12|L{*x{)|L{(vertical_pitch 6|L{*"
                     "{)|L{(JUSTIFY_ON|L{*{)|Lplain|L|J"},
      {"line-marks", "a|Lb{'|L{&|L|J"},
      {"escapes", "|H !xyzM|H  abM|H 2!M|H 3vM|H 4qM|H 2|=M|H %abM|Hx|J"},
      {"control-block", "|H #3|Mhidden|Jtext|H $3|Mafter|H $abM|H #xyM|J"},
      {"ignored", "|K|M|Z\x09\x01" "ctl\x80|J"},
      {"end-mark", "a\xff" "b\xff\xff" "after"},
      {"cut-lookahead", "ab{)"},
      {"cut-directive", "{)|L{(vertical_pitch 1"},
      {"cut-block", "|H #3|Mnever |H closed"},
      {"cut-ruler", "|N5C:A8D"},
  };
  std::vector<Document> docs;
  for (const auto &[name, body] : bodies) {
    docs.push_back({std::string(name) + " (3.1)", Dx31(body)});
    docs.push_back({std::string(name) + " (3.0)", Dx30(body, {7})});
  }
  const auto examples = std::filesystem::path(__FILE__).parent_path().parent_path() / "examples";
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(examples, ec)) {
    if (entry.path().extension() != ".dx") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    docs.push_back({entry.path().filename().string(),
                    Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
  }
  return docs;
}

struct Outcome {
  int openResult = 0;
  Trace trace;
  int readCalls = 0;  // VwStreamRead calls
  int hostReads = 0;
  int hostSeeks = 0;
  std::vector<std::string> hostCalls;
};

// Opens and reads `bytes` over a MemFile with `faults` and a read buffer of
// `bufSize` bytes (0: the default), stopping at every break when asked and
// then going on in the same record.
Outcome ReadWith(const Bytes &bytes, const Faults &faults, uint32_t bufSize, bool stopEvery = false) {
  DxHostClearOption(DX_OPTION_BUFFER_KB);
  MemFile file(bytes, faults);
  Recorder rec;
  if (stopEvery) rec.stopAt = [](int) { return true; };
  DxProc *proc = VwAllocProc();
  DxStream *stream = nullptr;
  VwLocalUp(file.host(), &stream, proc);
  if (bufSize != 0) {
    dx::DxStreamDestroy(stream);
    stream = dx::DxStreamCreate(file.host(), bufSize);
  }
  Register(proc, &rec);
  DxFileInfo info{};
  Outcome out;
  out.openResult = VwStreamOpen(stream, nullptr, nullptr, &info, proc);
  // A document has fewer paragraphs than bytes: more calls than that would
  // mean reading never ends.
  const int guard = int(bytes.size()) + 2;
  while (out.openResult == 0 && !rec.ended && out.readCalls < guard) {
    VwStreamRead(stream, proc);
    ++out.readCalls;
  }
  out.trace = rec.trace;
  out.hostReads = file.reads();
  out.hostSeeks = file.seeks();
  out.hostCalls = file.calls();
  HostFile *back = nullptr;
  VwLocalDown(stream, &back);
  VwFreeProc(proc);
  return out;
}

// What every read must give: the open failed (only possible when the very
// first read failed) and nothing was sent, or the document ended, once,
// with SoBreak(2, 0) as the last call, and only stops came before.
std::string CheckEnded(const Outcome &o, bool openMayFail, bool stopEvery) {
  if (o.openResult != 0) {
    if (!openMayFail) return "the open failed";
    return o.trace.empty() ? "" : "output after a failed open";
  }
  if (o.trace.empty() || o.trace.back() != "SoBreak(2, 0)") return "the last call is not SoBreak(2, 0)";
  if (std::count(o.trace.begin(), o.trace.end(), "SoBreak(2, 0)") != 1) return "SoBreak(2, 0) more than once";
  const long breaks = std::count(o.trace.begin(), o.trace.end(), "SoBreak(1, 0)");
  if (o.readCalls != (stopEvery ? breaks + 1 : 1)) return "VwStreamRead called " + std::to_string(o.readCalls) + " times";
  return "";
}

// Collects failures and shows the first few.
struct Failures {
  std::vector<std::string> lines;
  void Add(const std::string &doc, const std::string &what, const std::string &problem) {
    if (!problem.empty()) lines.push_back(doc + ", " + what + ": " + problem);
  }
  std::string Show() const {
    std::ostringstream out;
    for (size_t i = 0; i < lines.size() && i < 12; ++i) out << lines[i] << "\n";
    if (lines.size() > 12) out << "... and " << lines.size() - 12 << " more\n";
    return out.str();
  }
};

// Buffer sizes (0: the default) and whether to stop at every break: a 1-byte
// buffer puts a refill before every byte, 7 bytes put refills inside the
// markup, and the default holds these documents whole.
constexpr std::pair<uint32_t, bool> kReadings[] = {{1, false}, {7, false}, {7, true}, {0, false}, {0, true}};

TEST(HostFault, AReadFailingAtAnyCallStillEndsTheDocument) {
  Failures failures;
  for (const Document &d : Documents()) {
    for (const auto &[size, stopEvery] : kReadings) {
      // A failure at each of a thousand 1-byte reads adds little to the
      // 7-byte buffer's refills inside the markup.
      if (size == 1 && d.file.size() > 400) continue;
      const int reads = ReadWith(d.file, {}, size, stopEvery).hostReads;
      for (int k = 0; k <= reads; ++k) {
        for (bool from : {false, true}) {
          Faults f;
          f.readFailAt = k;
          f.readFailFrom = from;
          const std::string what = "buffer " + std::to_string(size) + (stopEvery ? ", stops" : "") +
                                   ", read " + std::to_string(k) + (from ? " on" : "") + " fails";
          failures.Add(d.name, what, CheckEnded(ReadWith(d.file, f, size, stopEvery), k == 0, stopEvery));
        }
      }
    }
  }
  EXPECT_TRUE(failures.lines.empty()) << failures.Show();
}

TEST(HostFault, ASeekFailingAtAnyCallStillEndsTheDocument) {
  Failures failures;
  for (const Document &d : Documents()) {
    for (const auto &[size, stopEvery] : kReadings) {
      const int seeks = ReadWith(d.file, {}, size, stopEvery).hostSeeks;
      for (int k = -1; k <= seeks; ++k) {
        Faults f;
        if (k < 0)
          f.seekAlwaysFails = true;
        else
          f.seekFailAt = k;
        const std::string what = "buffer " + std::to_string(size) + (stopEvery ? ", stops" : "") +
                                 (k < 0 ? ", every seek fails" : ", seek " + std::to_string(k) + " fails");
        failures.Add(d.name, what, CheckEnded(ReadWith(d.file, f, size, stopEvery), false, stopEvery));
      }
    }
  }
  EXPECT_TRUE(failures.lines.empty()) << failures.Show();
}

bool Uses(const Outcome &o, const std::string &prefix) {
  for (const std::string &c : o.hostCalls)
    if (c.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(HostFault, ShortReadsAndThe32BitRoutinesGiveTheOrdinaryOutput) {
  struct Case {
    const char *name;
    Faults faults;
    bool only32;  // the 64-bit routines must not be used
  };
  std::vector<Case> cases(4);
  cases[0].name = "reads of 1 byte";
  cases[0].faults.maxRead = 1;
  cases[1].name = "no 64-bit routines";
  cases[1].faults.no64 = true;
  cases[1].only32 = true;
  cases[2].name = "information query answers 1";
  cases[2].faults.infoNonzero = true;
  cases[2].only32 = true;
  cases[3].name = "reads of 3 bytes and no 64-bit routines";
  cases[3].faults.maxRead = 3;
  cases[3].faults.no64 = true;
  cases[3].only32 = true;

  Failures failures;
  for (const Document &d : Documents()) {
    for (bool stopEvery : {false, true}) {
      const Outcome plain = ReadWith(d.file, {}, 0, stopEvery);
      failures.Add(d.name, "plain host", CheckEnded(plain, false, stopEvery));
      if (Uses(plain, "tell="))
        failures.Add(d.name, "plain host", "the 32-bit tell was used though the 64-bit one may be");
      for (const Case &c : cases) {
        for (uint32_t size : {1u, 2u, 7u, 118u, 0u}) {
          const Outcome o = ReadWith(d.file, c.faults, size, stopEvery);
          const std::string what = std::string(c.name) + ", buffer " + std::to_string(size) +
                                   (stopEvery ? ", stops" : "");
          failures.Add(d.name, what, DiffTraces(o.trace, plain.trace));
          if (c.only32 && (Uses(o, "tell64") || Uses(o, "seek64")))
            failures.Add(d.name, what, "a 64-bit routine was used");
        }
      }
    }
  }
  EXPECT_TRUE(failures.lines.empty()) << failures.Show();
}

TEST(HostFault, AHostClaimingMoreThanItReadIsNotBelieved) {
  // A read that claims one byte more than it was asked for: the filter
  // must not take bytes from beyond its buffer.
  Failures failures;
  Faults f;
  f.overRead = true;
  for (const Document &d : Documents())
    for (uint32_t size : {1u, 7u, 0u})
      failures.Add(d.name, "over-read, buffer " + std::to_string(size),
                   CheckEnded(ReadWith(d.file, f, size), false, false));
  EXPECT_TRUE(failures.lines.empty()) << failures.Show();
}

TEST(HostFault, AFailedReadBeforeTheBodyLeavesTheOpenUsable) {
  // The open's seek to the body fails, then the host recovers: the first
  // read seeks there again and the document reads as ever.
  const Bytes file = Dx31("Hello|JWorld");
  Faults f;
  f.seekFailAt = 0;
  const Outcome o = ReadWith(file, f, 7);
  ASSERT_EQ(o.openResult, 0);
  EXPECT_TRACE(o.trace, Lines({"c:Hello", "SoBreak(1, 0)", "c:World", "SoBreak(2, 0)"}));
}

}  // namespace
}  // namespace dxtest
