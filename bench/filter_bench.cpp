// dxbench: the filter's throughput against the limit of a host that takes one
// call per character, stop and resume at every paragraph, buffer sizes and
// growth with the document's size.  Every figure is printed; nothing is
// asserted.  After the Google Benchmark table comes a summary of the ratios.
//
// Options of our own (the rest go to Google Benchmark):
//   --doc-size=N[K|M|G]     documents of the throughput and buffer runs (32M)
//   --resume-size=N[K|M|G]  documents of the stop and resume runs (8M)
//   --no-linear             skip the growth run (1, 10 and 100 MB)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "dxfilter/dxfilter.h"
#include "dxfilter/dxhost.h"
#include "dxgen.h"
#include "memfile.h"
#include "sink.h"

namespace {

using dxbench::MemFile;

uint64_t gDocSize = 32ull << 20;
uint64_t gResumeSize = 8ull << 20;
bool gLinear = true;

// ------------------------------------------------------------ documents

struct DocKey {
  dxgen::Variant variant;
  dxgen::Mix mix;
  uint64_t size;
  bool operator<(const DocKey &o) const {
    return std::tie(variant, mix, size) < std::tie(o.variant, o.mix, o.size);
  }
};

// Generated on first use, so that a --benchmark_filter run makes only the
// documents it needs.
const std::string &Doc(dxgen::Variant v, dxgen::Mix m, uint64_t size) {
  static std::map<DocKey, std::string> docs;
  auto [it, fresh] = docs.try_emplace(DocKey{v, m, size});
  if (fresh) it->second = dxgen::GenerateString(dxgen::Options{v, m, size, 1});
  return it->second;
}

// ---------------------------------------------------------- the filter

// The entry points as a host reaches them: through the table.
struct Filter {
  VwAllocProcFn allocProc;
  VwFreeProcFn freeProc;
  VwSetUserFn setUser;
  VwSetSoRtnFn setSoRtn;
  VwGetDataFn getData;
  VwSetDataFn setData;
  VwLocalUpFn localUp;
  VwLocalDownFn localDown;
  VwStreamOpenFn streamOpen;
  VwStreamSectionFn streamSection;
  VwStreamReadFn streamRead;
  VwStreamTellFn streamTell;
  VwStreamSeekFn streamSeek;
};

const Filter &Rtns() {
  static const Filter f = [] {
    DxRoutine t[DX_RTNS_SLOTS] = {};
    VwGetRtns(t, VW_RTNS_VERSION_CLEAR23);
    Filter r;
    r.allocProc = reinterpret_cast<VwAllocProcFn>(t[VW_RTN_ALLOC_PROC]);
    r.freeProc = reinterpret_cast<VwFreeProcFn>(t[VW_RTN_FREE_PROC]);
    r.setUser = reinterpret_cast<VwSetUserFn>(t[VW_RTN_SET_USER]);
    r.setSoRtn = reinterpret_cast<VwSetSoRtnFn>(t[VW_RTN_SET_SO_RTN]);
    r.getData = reinterpret_cast<VwGetDataFn>(t[VW_RTN_GET_DATA]);
    r.setData = reinterpret_cast<VwSetDataFn>(t[VW_RTN_SET_DATA]);
    r.localUp = reinterpret_cast<VwLocalUpFn>(t[VW_RTN_LOCAL_UP]);
    r.localDown = reinterpret_cast<VwLocalDownFn>(t[VW_RTN_LOCAL_DOWN]);
    r.streamOpen = reinterpret_cast<VwStreamOpenFn>(t[VW_RTN_STREAM_OPEN]);
    r.streamSection = reinterpret_cast<VwStreamSectionFn>(t[VW_RTN_STREAM_SECTION]);
    r.streamRead = reinterpret_cast<VwStreamReadFn>(t[VW_RTN_STREAM_READ]);
    r.streamTell = reinterpret_cast<VwStreamTellFn>(t[VW_RTN_STREAM_TELL]);
    r.streamSeek = reinterpret_cast<VwStreamSeekFn>(t[VW_RTN_STREAM_SEEK]);
    return r;
  }();
  return f;
}

// Option 112 as the host answers it from now on: the buffer in KB, or 0 to
// leave it unanswered (the filter's default of 2 KB).  A host sets its
// options once, not at every record it opens.
void SetBufferOption(uint32_t bufferKb) {
  if (bufferKb != 0)
    DxHostSetOptionU32(DX_OPTION_BUFFER_KB, bufferKb);
  else
    DxHostClearOption(DX_OPTION_BUFFER_KB);
}

// One open document: a record, a stream over the memory file, the counting
// routines registered.
struct Session {
  DxProc *proc = nullptr;
  DxStream *stream = nullptr;

  bool Open(MemFile *file, DxBenchCounts *counts) {
    const Filter &f = Rtns();
    proc = f.allocProc();
    if (proc == nullptr) return false;
    f.localUp(&file->base, &stream, proc);
    if (stream == nullptr) return false;
    f.setUser(counts, nullptr, proc);
    f.setSoRtn(SO_CHAR_ID, reinterpret_cast<DxRoutine>(DxBenchChar), proc);
    f.setSoRtn(SO_SPECIAL_ID, reinterpret_cast<DxRoutine>(DxBenchSpecial), proc);
    f.setSoRtn(SO_PITCH_ID, reinterpret_cast<DxRoutine>(DxBenchPitch), proc);
    f.setSoRtn(SO_TABSTOP_ID, reinterpret_cast<DxRoutine>(DxBenchTabStop), proc);
    f.setSoRtn(SO_BREAK_ID, reinterpret_cast<DxRoutine>(DxBenchBreak), proc);
    f.setSoRtn(SO_SECTION_ID, reinterpret_cast<DxRoutine>(DxBenchSection), proc);
    f.setSoRtn(SO_SPACING_ID, reinterpret_cast<DxRoutine>(DxBenchSpacing), proc);
    f.setSoRtn(SO_COMMAND_ID, reinterpret_cast<DxRoutine>(DxBenchCommand), proc);
    DxFileInfo info{};
    return f.streamOpen(stream, nullptr, nullptr, &info, proc) == 0;
  }

  void Close() {
    const Filter &f = Rtns();
    HostFile *back = nullptr;
    if (stream != nullptr) f.localDown(stream, &back);
    if (proc != nullptr) f.freeProc(proc);
    stream = nullptr;
    proc = nullptr;
  }
};

// Reads the whole document in one VwStreamRead.  Out of line, as the next
// one, so that bench/filter_instructions.sh can count their instructions.
__attribute__((noinline)) bool ReadStraight(const std::string &doc, uint32_t bufferKb, DxBenchCounts *counts) {
  MemFile file = dxbench::MakeMemFile(doc);
  *counts = DxBenchCounts{};
  SetBufferOption(bufferKb);
  Session s;
  bool ok = s.Open(&file, counts);
  if (ok) {
    Rtns().streamSection(s.stream, s.proc);
    while (counts->ends == 0) Rtns().streamRead(s.stream, s.proc);
  }
  s.Close();
  return ok;
}

// Stops at every paragraph end and resumes as a host that pages through a
// document does: it takes the position and the save block, and goes on
// either in a fresh record and stream (fresh) or in the same ones, each time
// through VwStreamSeek and VwSetData.
__attribute__((noinline)) bool ReadWithStops(const std::string &doc, uint32_t bufferKb, bool fresh, DxBenchCounts *counts,
                   MemFile *used = nullptr) {
  const Filter &f = Rtns();
  MemFile file = dxbench::MakeMemFile(doc);
  *counts = DxBenchCounts{};
  counts->stopAtBreak = 1;
  SetBufferOption(bufferKb);
  Session s;
  if (!s.Open(&file, counts)) {
    s.Close();
    return false;
  }
  f.streamSection(s.stream, s.proc);
  uint8_t save[DX_SAVE_BLOCK_SIZE];
  for (;;) {
    f.streamRead(s.stream, s.proc);
    if (counts->ends != 0) break;
    int32_t pos = 0;
    f.streamTell(s.stream, &pos);
    f.getData(save, s.proc);
    if (fresh) {
      s.Close();
      if (!s.Open(&file, counts)) break;
    }
    f.streamSeek(s.stream, &pos);
    f.setData(save, s.proc);
  }
  s.Close();
  if (used != nullptr) *used = file;
  return counts->ends != 0;
}

// ------------------------------------------------------ the limit loops

// The tightest loop a host that takes one call per character could write:
// per byte one load, one end-of-buffer test and one indirect call through a
// routine address held in a local, into another shared object; the buffer is
// refilled from the file by memcpy.  Cursor, end, routine and host words are
// locals, so they stay in registers across the call.  This is the limit.
__attribute__((noinline)) void TightLoop(const std::string &doc, uint8_t *buf, uint32_t size,
                                         SoCharFn fn, void *user1, void *user2) {
  const uint8_t *src = reinterpret_cast<const uint8_t *>(doc.data());
  uint64_t srcLeft = doc.size();
  // The routine comes from the host's registration, not from the compiler:
  // it must not turn the call into a direct one.
  asm volatile("" : "+r"(fn));
  while (srcLeft != 0) {
    const uint32_t n = uint32_t(std::min<uint64_t>(size, srcLeft));
    std::memcpy(buf, src, n);
    src += n;
    srcLeft -= n;
    const uint8_t *next = buf;
    const uint8_t *const end = buf + n;
    do fn(*next++, user1, user2);
    while (next != end);
  }
}

// The same work with the cursor in a struct reached through a reference and
// the routine address in memory: every call makes the compiler store and
// reload them, the memory traffic a filter that keeps its stream in memory
// pays.  Shown beside the limit, not used as it.
struct CharTarget {
  SoCharFn fn;
  void *user1;
  void *user2;
};

struct ByteBuffer {
  const uint8_t *src;
  uint64_t srcLeft;
  std::vector<uint8_t> buf;
  int32_t left = 0;
  const uint8_t *next = nullptr;

  ByteBuffer(const std::string &doc, uint32_t size)
      : src(reinterpret_cast<const uint8_t *>(doc.data())), srcLeft(doc.size()), buf(size) {}

  // -1 at the end; otherwise the first byte of the new buffer.
  __attribute__((noinline)) int Fill() {
    const uint32_t n = uint32_t(std::min<uint64_t>(buf.size(), srcLeft));
    if (n == 0) return -1;
    std::memcpy(buf.data(), src, n);
    src += n;
    srcLeft -= n;
    left = int32_t(n) - 1;
    next = buf.data() + 1;
    return buf[0];
  }
  int Take() {
    if (--left >= 0) return *next++;
    return Fill();
  }
};

__attribute__((noinline)) void MemoryCursorLoop(ByteBuffer &in, const CharTarget *t) {
  for (int c; (c = in.Take()) >= 0;) t->fn(uint32_t(c), t->user1, t->user2);
}

__attribute__((noinline)) uint64_t ByteLoop(ByteBuffer &in) {
  uint64_t sum = 0;
  for (int c; (c = in.Take()) >= 0;) {
    sum += uint64_t(c);
    // Keeps the loop one byte at a time, as the filter's is.
    asm volatile("" : "+r"(sum));
  }
  return sum;
}

// ---------------------------------------------------------- benchmarks

const char *VariantName(dxgen::Variant v) { return v == dxgen::Variant::kDx30 ? "dx30" : "dx31"; }
const char *MixName(dxgen::Mix m) { return m == dxgen::Mix::kPlain ? "plain" : "dense"; }

std::string Label(const std::string &doc, const DxBenchCounts &c) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.1f MB, %llu chars, %llu paragraphs", double(doc.size()) / 1e6,
                (unsigned long long)c.chars, (unsigned long long)c.breaks);
  return buf;
}

void BenchLimit(benchmark::State &state, dxgen::Variant v, dxgen::Mix m, uint64_t size) {
  const std::string &doc = Doc(v, m, size);
  DxBenchCounts counts{};
  std::vector<uint8_t> buf(DX_DEFAULT_BUFFER_SIZE);
  for (auto _ : state) TightLoop(doc, buf.data(), uint32_t(buf.size()), DxBenchChar, &counts, nullptr);
  benchmark::DoNotOptimize(counts.chars);
  state.SetBytesProcessed(int64_t(state.iterations() * doc.size()));
}

void BenchMemoryCursor(benchmark::State &state, dxgen::Variant v, dxgen::Mix m, uint64_t size) {
  const std::string &doc = Doc(v, m, size);
  DxBenchCounts counts{};
  const CharTarget t{DxBenchChar, &counts, nullptr};
  for (auto _ : state) {
    ByteBuffer in(doc, DX_DEFAULT_BUFFER_SIZE);
    MemoryCursorLoop(in, &t);
  }
  benchmark::DoNotOptimize(counts.chars);
  state.SetBytesProcessed(int64_t(state.iterations() * doc.size()));
}

void BenchByteLoop(benchmark::State &state, dxgen::Variant v, dxgen::Mix m, uint64_t size) {
  const std::string &doc = Doc(v, m, size);
  for (auto _ : state) {
    ByteBuffer in(doc, DX_DEFAULT_BUFFER_SIZE);
    benchmark::DoNotOptimize(ByteLoop(in));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * doc.size()));
}

void BenchFilter(benchmark::State &state, dxgen::Variant v, dxgen::Mix m, uint64_t size,
                 uint32_t bufferKb) {
  const std::string &doc = Doc(v, m, size);
  DxBenchCounts counts{};
  for (auto _ : state) {
    if (!ReadStraight(doc, bufferKb, &counts)) {
      state.SkipWithError("the filter did not open the document");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * doc.size()));
  state.SetLabel(Label(doc, counts));
}

void BenchResume(benchmark::State &state, dxgen::Variant v, dxgen::Mix m, uint64_t size,
                 uint32_t bufferKb, bool fresh) {
  const std::string &doc = Doc(v, m, size);
  DxBenchCounts straight{}, counts{};
  MemFile used{};
  ReadStraight(doc, bufferKb, &straight);
  for (auto _ : state) {
    if (!ReadWithStops(doc, bufferKb, fresh, &counts, &used)) {
      state.SkipWithError("a resume failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * doc.size()));
  // Rulers and attributes are re-sent at every resume, so only text, marks
  // and paragraph ends compare.  Plain text must come out the same; in dense
  // text the working state of a call (the indent context after |I, an open
  // control block) is not carried across a stop, so joined text after an
  // indent marker can read differently.  That is shown, not hidden.
  const bool same = counts.chars == straight.chars && counts.breaks == straight.breaks &&
                    counts.specials == straight.specials;
  if (!same && m == dxgen::Mix::kPlain) {
    state.SkipWithError("stop and resume delivered other text than a straight read");
    return;
  }
  std::string label = Label(doc, counts);
  {
    // What each resume costs the host: reads, and bytes read per byte of
    // the document.
    char buf[120];
    std::snprintf(buf, sizeof buf, "; %.2f host reads per paragraph, %.1f bytes read per byte",
                  double(used.reads) / double(counts.breaks + 1),
                  double(used.readBytes) / double(doc.size()));
    label += buf;
  }
  if (!same) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "; straight: %llu chars, %llu paragraphs",
                  (unsigned long long)straight.chars, (unsigned long long)straight.breaks);
    label += buf;
  }
  state.SetLabel(label);
}

// The limit loop and the filter in alternate rounds on the same document, so
// that both meet the same interference.  The ratio of their fastest rounds
// judges the target; the median of the rounds' own ratios shows whether the
// machine was quiet enough for the two to agree.
void BenchPaired(benchmark::State &state, dxgen::Variant v, dxgen::Mix m, uint64_t size) {
  const std::string &doc = Doc(v, m, size);
  constexpr int kRounds = 15;
  DxBenchCounts counts{};
  std::vector<uint8_t> buf(DX_DEFAULT_BUFFER_SIZE);
  std::vector<double> ratios;
  double bestLimit = 1e30, bestFilter = 1e30;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; r++) {
      const auto t0 = std::chrono::steady_clock::now();
      TightLoop(doc, buf.data(), uint32_t(buf.size()), DxBenchChar, &counts, nullptr);
      const auto t1 = std::chrono::steady_clock::now();
      ReadStraight(doc, 0, &counts);
      const auto t2 = std::chrono::steady_clock::now();
      const double limit = std::chrono::duration<double>(t1 - t0).count();
      const double filter = std::chrono::duration<double>(t2 - t1).count();
      bestLimit = std::min(bestLimit, limit);
      bestFilter = std::min(bestFilter, filter);
      ratios.push_back(limit / filter);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  const double bytes = double(doc.size());
  state.counters["limit_MBps"] = bytes / bestLimit / 1e6;
  state.counters["filter_MBps"] = bytes / bestFilter / 1e6;
  state.counters["pct_best"] = 100.0 * bestLimit / bestFilter;
  state.counters["pct_median"] = 100.0 * ratios[ratios.size() / 2];
  state.counters["pct_lo"] = 100.0 * ratios.front();
  state.counters["pct_hi"] = 100.0 * ratios.back();
}

// Stop and resume in alternate rounds with the straight read they are
// judged against: straight, with stops in the same record, with stops in a
// fresh record, in turn.  Each cost is the fastest round with stops over the
// fastest straight round.
void BenchResumePaired(benchmark::State &state, dxgen::Variant v, dxgen::Mix m, uint64_t size) {
  const std::string &doc = Doc(v, m, size);
  constexpr int kRounds = 9;
  DxBenchCounts counts{};
  double best[3] = {1e30, 1e30, 1e30};
  for (auto _ : state) {
    for (int r = 0; r < kRounds; r++) {
      for (int k = 0; k < 3; k++) {
        const auto t0 = std::chrono::steady_clock::now();
        if (k == 0)
          ReadStraight(doc, 0, &counts);
        else
          ReadWithStops(doc, 0, k == 2, &counts);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best[k] = std::min(best[k], secs);
      }
    }
  }
  const double bytes = double(doc.size());
  state.counters["straight_MBps"] = bytes / best[0] / 1e6;
  state.counters["same_MBps"] = bytes / best[1] / 1e6;
  state.counters["fresh_MBps"] = bytes / best[2] / 1e6;
  state.counters["cost_same"] = best[1] / best[0];
  state.counters["cost_fresh"] = best[2] / best[0];
}

// Growth with size: the filter on the DX 3.1 plain document at 1, 10 and
// 100 MB, in rounds that each read 100 MB of every size (the 1 MB document
// a hundred times), so that all three meet the same interference.  The
// fastest round of each size gives its cost per byte.
void BenchGrowth(benchmark::State &state) {
  constexpr uint64_t kSizes[] = {1000000, 10000000, 100000000};
  constexpr int kRounds = 5;
  double best[3] = {1e30, 1e30, 1e30};
  DxBenchCounts counts{};
  for (auto _ : state) {
    for (int r = 0; r < kRounds; r++) {
      for (int i = 0; i < 3; i++) {
        const std::string &doc = Doc(dxgen::Variant::kDx31, dxgen::Mix::kPlain, kSizes[i]);
        const uint64_t times = kSizes[2] / kSizes[i];
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t k = 0; k < times; k++) ReadStraight(doc, 0, &counts);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best[i] = std::min(best[i], secs / double(kSizes[2]) * 1e9);
      }
    }
  }
  state.counters["ns_per_byte_1MB"] = best[0];
  state.counters["ns_per_byte_10MB"] = best[1];
  state.counters["ns_per_byte_100MB"] = best[2];
}

// Name parts, each with its leading slash: "/32MiB", "/100MB", "/8KB".
std::string SizeName(uint64_t size) {
  char buf[32];
  if (size % 1000000 == 0)
    std::snprintf(buf, sizeof buf, "/%lluMB", (unsigned long long)(size / 1000000));
  else
    std::snprintf(buf, sizeof buf, "/%lluMiB", (unsigned long long)(size >> 20));
  return buf;
}

std::string KbName(uint32_t kb) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "/%uKB", kb);
  return buf;
}

void RegisterAll() {
  using dxgen::Mix;
  using dxgen::Variant;
  const auto ms = [](benchmark::internal::Benchmark *b) { b->Unit(benchmark::kMillisecond); };
  const std::string docName = SizeName(gDocSize);

  ms(benchmark::RegisterBenchmark(("limit_loop/dx31_plain" + docName).c_str(), BenchLimit,
                                  Variant::kDx31, Mix::kPlain, gDocSize));
  ms(benchmark::RegisterBenchmark(("memory_cursor_loop/dx31_plain" + docName).c_str(),
                                  BenchMemoryCursor, Variant::kDx31, Mix::kPlain, gDocSize));
  ms(benchmark::RegisterBenchmark(("byte_loop/dx31_plain" + docName).c_str(), BenchByteLoop,
                                  Variant::kDx31, Mix::kPlain, gDocSize));
  for (Variant v : {Variant::kDx31, Variant::kDx30})
    for (Mix m : {Mix::kPlain, Mix::kDense}) {
      const std::string name =
          std::string("filter/") + VariantName(v) + "_" + MixName(m) + docName;
      ms(benchmark::RegisterBenchmark(name.c_str(), BenchFilter, v, m, gDocSize, 0));
    }

  for (Variant v : {Variant::kDx31, Variant::kDx30})
    for (Mix m : {Mix::kPlain, Mix::kDense}) {
      const std::string name =
          std::string("paired/") + VariantName(v) + "_" + MixName(m) + docName;
      benchmark::RegisterBenchmark(name.c_str(), BenchPaired, v, m, gDocSize)
          ->Iterations(1)
          ->Repetitions(1)
          ->Unit(benchmark::kMillisecond);
    }

  for (Variant v : {Variant::kDx31, Variant::kDx30})
    for (uint32_t kb : {2u, 8u, 64u}) {
      const std::string name =
          std::string("buffer/") + VariantName(v) + "_plain" + docName + KbName(kb);
      ms(benchmark::RegisterBenchmark(name.c_str(), BenchFilter, v, Mix::kPlain, gDocSize, kb));
    }

  const std::string resumeName = SizeName(gResumeSize);
  for (Variant v : {Variant::kDx31, Variant::kDx30})
    for (Mix m : {Mix::kPlain, Mix::kDense}) {
      const std::string base =
          std::string("resume/") + VariantName(v) + "_" + MixName(m) + resumeName;
      ms(benchmark::RegisterBenchmark((base + "/straight").c_str(), BenchFilter, v, m,
                                      gResumeSize, 0));
      ms(benchmark::RegisterBenchmark((base + "/stop_same_record").c_str(), BenchResume, v, m,
                                      gResumeSize, 0, false));
      ms(benchmark::RegisterBenchmark((base + "/stop_every_paragraph").c_str(), BenchResume, v,
                                      m, gResumeSize, 0, true));
    }
  for (Variant v : {Variant::kDx31, Variant::kDx30})
    for (Mix m : {Mix::kPlain, Mix::kDense}) {
      const std::string name =
          std::string("resume_paired/") + VariantName(v) + "_" + MixName(m) + resumeName;
      benchmark::RegisterBenchmark(name.c_str(), BenchResumePaired, v, m, gResumeSize)
          ->Iterations(1)
          ->Repetitions(1)
          ->Unit(benchmark::kMillisecond);
    }
  for (uint32_t kb : {8u, 64u}) {
    const std::string base = "resume/dx31_plain" + resumeName;
    const std::string k = KbName(kb);
    ms(benchmark::RegisterBenchmark((base + "/straight" + k).c_str(), BenchFilter, Variant::kDx31,
                                    Mix::kPlain, gResumeSize, kb));
    ms(benchmark::RegisterBenchmark((base + "/stop_same_record" + k).c_str(), BenchResume,
                                    Variant::kDx31, Mix::kPlain, gResumeSize, kb, false));
    ms(benchmark::RegisterBenchmark((base + "/stop_every_paragraph" + k).c_str(), BenchResume,
                                    Variant::kDx31, Mix::kPlain, gResumeSize, kb, true));
  }

  if (gLinear)
    benchmark::RegisterBenchmark("growth/dx31_plain/1MB_10MB_100MB", BenchGrowth)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
}

// ------------------------------------------------------------- summary

// The console table (only the aggregates when runs are repeated), then the
// ratios the figures are judged by.  On a shared machine interference only
// ever slows a run down, so the summary takes the fastest of the repeats of
// each benchmark.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> shown;
    for (const Run &r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        shown.push_back(r);
        continue;
      }
      if (r.repetitions <= 1) shown.push_back(r);
      if (r.error_occurred) continue;
      if (r.counters.count("ns_per_byte_1MB")) {
        for (const auto &[key, counter] : r.counters) growth_[key] = counter.value;
        continue;
      }
      if (r.counters.count("pct_best") || r.counters.count("cost_same")) {
        for (const auto &[key, counter] : r.counters)
          paired_[r.run_name.function_name][key] = counter.value;
        continue;
      }
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      double &best = rate_[r.run_name.str()];
      best = std::max(best, it->second.value);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE *o = stdout;
    std::fflush(o);
    std::fprintf(o, "\nSummary: fastest of the repeats; MB = 10^6 bytes, ns per byte of the file\n");
    const std::string d = SizeName(gDocSize);
    const double limit = Rate("limit_loop/dx31_plain" + d);
    Line("limit loop: tight, one indirect call per byte", "limit_loop/dx31_plain" + d);
    Line("loop with its cursor in memory", "memory_cursor_loop/dx31_plain" + d);
    if (limit > 0 && Rate("memory_cursor_loop/dx31_plain" + d) > 0)
      std::fprintf(o, "    %-52s %6.1f%%\n", "  of the limit loop",
                   100.0 * Rate("memory_cursor_loop/dx31_plain" + d) / limit);
    Line("read-only byte loop", "byte_loop/dx31_plain" + d);
    for (const char *doc : {"dx31_plain", "dx31_dense", "dx30_plain", "dx30_dense"}) {
      const std::string name = std::string("filter/") + doc + d;
      Line(std::string("filter, counting routines, ") + doc, name);
      if (limit > 0 && Rate(name) > 0)
        std::fprintf(o, "    %-52s %6.1f%%\n", "  of the limit loop", 100.0 * Rate(name) / limit);
    }
    std::fprintf(o,
                 "\nLimit loop and filter in alternate rounds: the filter's speed over the limit"
                 " loop's,\nfastest round against fastest round; then the median and range of"
                 " the rounds' own ratios\n");
    for (const char *doc : {"dx31_plain", "dx31_dense", "dx30_plain", "dx30_dense"}) {
      auto it = paired_.find(std::string("paired/") + doc + d);
      if (it == paired_.end()) continue;
      auto &c = it->second;
      std::fprintf(o,
                   "  %-12s limit %6.1f MB/s, filter %6.1f MB/s: %5.1f%%; rounds %5.1f%% (%.1f to "
                   "%.1f%%)\n",
                   doc, c["limit_MBps"], c["filter_MBps"], c["pct_best"], c["pct_median"],
                   c["pct_lo"], c["pct_hi"]);
    }
    for (const char *doc : {"dx31_plain", "dx30_plain", "dx31_dense", "dx30_dense"}) {
      auto it = paired_.find(std::string("paired/") + doc + d);
      if (it == paired_.end()) continue;
      const double want = std::strstr(doc, "plain") != nullptr ? 90.0 : 50.0;
      const double pct = it->second["pct_best"];
      std::fprintf(o, "  target: filter, %s, >= %.0f%% of the tight limit loop: %.1f%%, %s\n",
                   doc, want, pct, pct >= want ? "met" : "MISSED");
    }

    std::fprintf(o, "\nBuffer size (option 112)\n");
    for (const char *doc : {"dx31_plain", "dx30_plain"})
      for (uint32_t kb : {2u, 8u, 64u})
        Line(std::string(doc) + ", " + std::to_string(kb) + " KB",
             std::string("buffer/") + doc + d + KbName(kb));

    std::fprintf(o, "\nStop at every paragraph; resume in the same record, or in a fresh one\n");
    const std::string r = SizeName(gResumeSize);
    for (const char *doc : {"dx31_plain", "dx31_dense", "dx30_plain", "dx30_dense"}) {
      Ratio(std::string(doc) + ", 2 KB, same", std::string("resume/") + doc + r, "",
            "/stop_same_record");
      Ratio(std::string(doc) + ", 2 KB, fresh", std::string("resume/") + doc + r, "",
            "/stop_every_paragraph");
    }
    for (uint32_t kb : {8u, 64u}) {
      Ratio("dx31_plain, " + std::to_string(kb) + " KB, same", "resume/dx31_plain" + r, KbName(kb),
            "/stop_same_record");
      Ratio("dx31_plain, " + std::to_string(kb) + " KB, fresh", "resume/dx31_plain" + r,
            KbName(kb), "/stop_every_paragraph");
    }
    std::fprintf(o,
                 "\nStraight, same record and fresh record in alternate rounds (fastest rounds)\n");
    double worstSame = 0, worstFresh = 0;
    for (const char *doc : {"dx31_plain", "dx31_dense", "dx30_plain", "dx30_dense"}) {
      auto it = paired_.find(std::string("resume_paired/") + doc + r);
      if (it == paired_.end()) continue;
      auto &c = it->second;
      std::fprintf(o,
                   "  %-12s straight %6.1f MB/s; same record %6.1f MB/s, x%.2f; fresh record "
                   "%6.1f MB/s, x%.2f\n",
                   doc, c["straight_MBps"], c["same_MBps"], c["cost_same"], c["fresh_MBps"],
                   c["cost_fresh"]);
      worstSame = std::max(worstSame, c["cost_same"]);
      worstFresh = std::max(worstFresh, c["cost_fresh"]);
    }
    if (worstSame > 0) {
      std::fprintf(o, "  target: resume in the same record at most x1.25 (worst document): x%.2f, %s\n",
                   worstSame, worstSame <= 1.25 ? "met" : "MISSED");
      std::fprintf(o, "  target: resume in a fresh record at most x1.60 (worst document): x%.2f, %s\n",
                   worstFresh, worstFresh <= 1.60 ? "met" : "MISSED");
    }

    if (!growth_.empty()) {
      std::fprintf(o, "\nGrowth with the document's size (dx31_plain, fastest of 5 rounds of 100 MB)\n");
      double lo = 1e30, hi = 0;
      for (const char *size : {"1MB", "10MB", "100MB"}) {
        const double ns = growth_[std::string("ns_per_byte_") + size];
        std::fprintf(o, "  %-54s %8.1f MB/s %7.3f ns/B\n", size, 1e3 / ns, ns);
        lo = std::min(lo, ns);
        hi = std::max(hi, ns);
      }
      std::fprintf(o, "  ns per byte varies by a factor of %.2f from 1 to 100 MB (1.00 = linear)\n",
                   hi / lo);
      std::fprintf(o, "  target: filter cost linear in size (factor at most 1.20): %.2f, %s\n",
                   hi / lo, hi / lo <= 1.2 ? "met" : "MISSED");
    }
    std::fflush(o);
  }

 private:
  double Rate(const std::string &name) const {
    auto it = rate_.find(name);
    return it == rate_.end() ? 0 : it->second;
  }
  void Line(const std::string &what, const std::string &name) const {
    const double rate = Rate(name);
    if (rate <= 0) return;
    std::fprintf(stdout, "  %-54s %8.1f MB/s %7.3f ns/B\n", what.c_str(), rate / 1e6, 1e9 / rate);
  }
  void Ratio(const std::string &what, const std::string &base, const std::string &suffix,
             const std::string &kind) {
    const double straight = Rate(base + "/straight" + suffix);
    const double stops = Rate(base + kind + suffix);
    if (straight <= 0 || stops <= 0) return;
    std::fprintf(stdout, "  %-30s straight %7.1f MB/s, with stops %7.1f MB/s, cost x%.2f\n",
                 what.c_str(), straight / 1e6, stops / 1e6, straight / stops);
  }
  std::map<std::string, double> rate_;
  std::map<std::string, std::map<std::string, double>> paired_;
  std::map<std::string, double> growth_;
};

bool TakeSize(const char *arg, const char *flag, uint64_t *out) {
  const size_t n = std::strlen(flag);
  if (std::strncmp(arg, flag, n) != 0) return false;
  if (!dxgen::ParseSize(arg + n, out) || *out < (1u << 20)) {
    std::fprintf(stderr, "dxbench: %s takes a size of at least 1M\n", flag);
    std::exit(2);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> rest;
  for (int i = 0; i < argc; i++) {
    if (i > 0 && TakeSize(argv[i], "--doc-size=", &gDocSize)) continue;
    if (i > 0 && TakeSize(argv[i], "--resume-size=", &gResumeSize)) continue;
    if (i > 0 && std::strcmp(argv[i], "--no-linear") == 0) {
      gLinear = false;
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 2;
  RegisterAll();
  SummaryReporter reporter(isatty(1) ? benchmark::ConsoleReporter::OO_ColorTabular
                                      : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
