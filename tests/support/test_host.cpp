/*
 * Builds documents in memory, serves them to the filter through a host file with planned faults,
 * and turns the filter's output calls into trace lines. Run joins the parts: Document opens a
 * stream over a MemFile, the filter pulls bytes through its slots, and the On routines append to
 * the Recorder passed as the first user value. The output routines must be registered after
 * VwLocalUp, which resets them. Read and ReadThrough wrap Run for tests that need just the trace,
 * and SameTrace reports the first difference.
 */
#include "tests/support/test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "dxconv/trace_format.h"
#include "dxfilter/dxhost.h"
#include "filter/input/stream.h"

namespace dxtest {

// ------------------------------------------------------------ documents

namespace {

Bytes Header(uint8_t mark) {
  Bytes b(kHeaderSize, 0);
  b[0] = mark;
  return b;
}

}  // namespace

Bytes Dx31(std::string_view body, uint8_t mark) {
  Bytes b = Header(mark);
  b.resize(kHeaderSize + body.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(b.data() + kHeaderSize, body.data(), body.size());
  return b;
}

Bytes Dx30(std::string_view body, std::vector<uint16_t> sizes) {
  Bytes b = Header('t');
  // Keeps sizes.size() - 1 below from wrapping around when no sizes are given.
  if (sizes.empty()) sizes.push_back(512);
  size_t at = 0, k = 0;
  while (at < body.size()) {
    // The last size repeats once the list runs out, and a size of 0 counts as 1 so that the loop
    // advances. With {3}, the 12 bytes of "Hello|JWorld" become four records, each with a two-byte
    // length, low byte first: 20 bytes after the header. An empty body gives no records.
    const size_t n = std::min<size_t>(std::max<uint16_t>(sizes[std::min(k, sizes.size() - 1)], 1),
                                      body.size() - at);
    b.push_back(uint8_t(n & 0xFF));
    b.push_back(uint8_t(n >> 8));
    b.insert(b.end(), body.begin() + at, body.begin() + at + n);
    at += n;
    ++k;
  }
  return b;
}

Bytes Dx30Records(const std::vector<Record> &records) {
  Bytes b = Header('t');
  for (const Record &r : records) {
    // The length is written as given and not checked against the data, so a test can build records
    // whose length does not match their content.
    b.push_back(uint8_t(r.length & 0xFF));
    b.push_back(uint8_t(r.length >> 8));
    b.insert(b.end(), r.data.begin(), r.data.end());
  }
  return b;
}

// ------------------------------------------------------------ host file

MemFile::MemFile(Bytes data, Faults faults) : data_(std::move(data)), faults_(faults) {
  // Slots not set below stay null; with no64 this is how the host shows that it lacks the 64-bit
  // pair.
  std::memset(&hf_, 0, sizeof hf_);
  hf_.read = Read;
  hf_.seek = Seek;
  hf_.tell = Tell;
  hf_.info = Info;
  if (!faults_.no64) {
    hf_.seek64 = Seek64;
    hf_.tell64 = Tell64;
  }
  pos_ = faults_.startPos;
}

int32_t MemFile::Read(HostFile *f, void *buffer, uint32_t count, uint32_t *got) {
  MemFile *m = Self(f);
  // Failed reads are counted too, so readFailAt numbers attempts from 0. With readFailFrom every
  // later attempt fails as well. A failure leaves both *got and the position alone.
  const int index = m->reads_++;
  const bool fail = m->faults_.readFailAt >= 0 &&
                    (index == m->faults_.readFailAt ||
                     (m->faults_.readFailFrom && index > m->faults_.readFailAt));
  if (fail) {
    m->calls_.push_back("read(" + std::to_string(count) + ")=fail");
    return -1;
  }
  uint32_t n = 0;
  // A position at or beyond the end gives a successful read of 0 bytes, not an error.
  if (m->pos_ >= 0 && m->pos_ < int64_t(m->data_.size()))
    n = uint32_t(std::min<int64_t>(count, int64_t(m->data_.size()) - m->pos_));
  if (m->faults_.maxRead != 0) n = std::min(n, m->faults_.maxRead);
  if (n > 0) std::memcpy(buffer, m->data_.data() + m->pos_, n);
  m->pos_ += n;
  *got = n;
  // Only the reported count is raised. The position and the log keep the true number: a full read
  // of 2048 reports 2049 but is logged as 2048.
  if (m->faults_.overRead && n > 0) *got = count + 1;
  m->calls_.push_back("read(" + std::to_string(count) + ")=" + std::to_string(n));
  return 0;
}

int32_t MemFile::DoSeek(const char *name, int64_t position) {
  const int index = seeks_++;
  // A refused seek is logged and counted but does not move the position. A target beyond the end
  // is accepted.
  const bool fail = faults_.seekAlwaysFails || index == faults_.seekFailAt || position < 0;
  calls_.push_back(std::string(name) + "(0," + std::to_string(position) + ")=" +
                   (fail ? "fail" : "0"));
  if (fail) return -1;
  pos_ = position;
  return 0;
}

int32_t MemFile::Seek(HostFile *f, int32_t origin, int32_t position) {
  // Another origin is logged under a name no expected list contains, so a caller that uses one
  // fails the comparison.
  return Self(f)->DoSeek(origin == 0 ? "seek" : "seek-origin-not-0", position);
}

int32_t MemFile::Seek64(HostFile *f, int32_t origin, int64_t position) {
  return Self(f)->DoSeek(origin == 0 ? "seek64" : "seek64-origin-not-0", position);
}

int32_t MemFile::Tell(HostFile *f, int32_t *position) {
  MemFile *m = Self(f);
  *position = int32_t(m->pos_);
  m->calls_.push_back("tell=" + std::to_string(*position));
  return 0;
}

int32_t MemFile::Tell64(HostFile *f, int64_t *position) {
  MemFile *m = Self(f);
  *position = m->pos_;
  m->calls_.push_back("tell64=" + std::to_string(*position));
  return 0;
}

int32_t MemFile::Info(HostFile *f, int32_t code, int32_t arg) {
  MemFile *m = Self(f);
  const int32_t r = m->faults_.infoNonzero ? 1 : 0;
  m->calls_.push_back("info(" + std::to_string(code) + "," + std::to_string(arg) + ")=" +
                      std::to_string(r));
  return r;
}

// ------------------------------------------------------- output routines

namespace {

Recorder *Rec(void *user1) { return static_cast<Recorder *>(user1); }

void Keep(Recorder *r, void *u1, void *u2) {
  if (r->keepUsers) r->users.emplace_back(u1, u2);
}

void OnChar(uint32_t ch, void *u1, void *u2) {
  Keep(Rec(u1), u1, u2);
  Rec(u1)->trace.push_back(dxtrace::Char(ch));
}
void OnSpecial(int32_t code, void *u1, void *u2) {
  Keep(Rec(u1), u1, u2);
  Rec(u1)->trace.push_back(dxtrace::Special(code));
}
void OnPitch(uint32_t value, void *u1, void *u2) {
  Keep(Rec(u1), u1, u2);
  Rec(u1)->trace.push_back(dxtrace::Pitch(value));
}
void OnTabStop(const DxTabStop *t, void *u1, void *u2) {
  Keep(Rec(u1), u1, u2);
  Rec(u1)->trace.push_back(dxtrace::TabStop(t->type, t->alignChar, t->fillChar, t->position));
}
int32_t OnBreak(int32_t type, int32_t zero, void *u1, void *u2) {
  Recorder *r = Rec(u1);
  Keep(r, u1, u2);
  r->trace.push_back(dxtrace::Break(type, zero));
  // A break of type 2 marks the end of the document; it is not counted and never asks to stop.
  // Other breaks are numbered from 1, and returning 1 for one that stopAt picks makes the current
  // read call return early.
  if (type == 2) {
    r->ended = true;
    return 0;
  }
  ++r->breaks;
  return r->stopAt && r->stopAt(r->breaks) ? 1 : 0;
}
void OnSection(int32_t a, int32_t b, int32_t c, void *u1, void *u2) {
  Keep(Rec(u1), u1, u2);
  Rec(u1)->trace.push_back(dxtrace::Section(a, b, c));
}
void OnSpacing(int32_t kind, uint32_t twips, int32_t a, int32_t b, void *u1, void *u2) {
  Keep(Rec(u1), u1, u2);
  Rec(u1)->trace.push_back(dxtrace::Spacing(kind, twips, a, b));
}
void OnCommand(int32_t command, int32_t a, int32_t b, int32_t c, void *u1, void *u2) {
  Keep(Rec(u1), u1, u2);
  Rec(u1)->trace.push_back(dxtrace::Command(command, a, b, c));
}

}  // namespace

void Register(DxProc *proc, Recorder *rec, void *user2) {
  // The recorder is passed as the first user value, which Rec casts back without a check. The
  // casts to DxRoutine also hide the signatures, so each id must be paired with the routine that
  // takes its arguments.
  VwSetUser(rec, user2, proc);
  VwSetSoRtn(SO_CHAR_ID, reinterpret_cast<DxRoutine>(OnChar), proc);
  VwSetSoRtn(SO_SPECIAL_ID, reinterpret_cast<DxRoutine>(OnSpecial), proc);
  VwSetSoRtn(SO_PITCH_ID, reinterpret_cast<DxRoutine>(OnPitch), proc);
  VwSetSoRtn(SO_TABSTOP_ID, reinterpret_cast<DxRoutine>(OnTabStop), proc);
  VwSetSoRtn(SO_BREAK_ID, reinterpret_cast<DxRoutine>(OnBreak), proc);
  VwSetSoRtn(SO_SECTION_ID, reinterpret_cast<DxRoutine>(OnSection), proc);
  VwSetSoRtn(SO_SPACING_ID, reinterpret_cast<DxRoutine>(OnSpacing), proc);
  VwSetSoRtn(SO_COMMAND_ID, reinterpret_cast<DxRoutine>(OnCommand), proc);
}

// ------------------------------------------------------------ the driver

Document::Document(MemFile &file, Recorder &rec, uint32_t bufferBytes) {
  proc = VwAllocProc();
  VwLocalUp(file.host(), &stream, proc);
  if (bufferBytes != 0) {
    // VwLocalUp has reset the slots; its stream gives way to a smaller one.
    VwLocalDown(stream, nullptr);
    // Takes the size in bytes directly, which allows buffers smaller than the option's 1 KB step.
    stream = dx::DxStreamCreate(file.host(), bufferBytes);
  }
  Register(proc, &rec);
  // The result is kept rather than asserted, so that tests can also examine documents that fail to
  // open.
  openResult = VwStreamOpen(stream, nullptr, nullptr, &info, proc);
}

Document::~Document() {
  HostFile *back = nullptr;
  VwStreamClose();
  VwLocalDown(stream, &back);
  VwFreeProc(proc);
}

RunResult Run(const Bytes &bytes, const RunOptions &options) {
  if (options.bufferKb != 0)
    DxHostSetOptionU32(DX_OPTION_BUFFER_KB, options.bufferKb);
  else
    DxHostClearOption(DX_OPTION_BUFFER_KB);

  MemFile file(bytes, options.faults);
  Recorder rec;
  rec.stopAt = options.stopAt;
  RunResult result;

  auto doc = std::make_unique<Document>(file, rec, options.bufferBytes);
  result.openResult = doc->openResult;
  result.variant = doc->openResult == 0 ? std::string(doc->info.name) : std::string();
  if (doc->openResult != 0) return result;
  VwStreamSection(doc->stream, doc->proc);

  // The limit ends the loop if the filter never reports the end; result.ended then stays false.
  while (!rec.ended && result.readCalls < options.maxReadCalls) {
    VwStreamRead(doc->stream, doc->proc);
    ++result.readCalls;
    if (rec.ended) break;
    Stop stop;
    // The position and the data block together are the state needed to resume. traceSize records
    // how many lines had been output by this stop.
    VwStreamTell(doc->stream, &stop.position);
    VwGetData(stop.block.data(), doc->proc);
    stop.traceSize = rec.trace.size();
    result.stops.push_back(stop);
    switch (options.resume) {
      case Resume::kContinue:
        break;
      case Resume::kRestore:
        // Puts back the state just saved into the same document, so the trace must come out as if
        // nothing had happened.
        VwStreamSeek(doc->stream, &stop.position);
        VwSetData(stop.block.data(), doc->proc);
        break;
      case Resume::kFresh:
        // The old document goes first: VwStreamClose takes no handle, and a plain assignment would
        // build the new document before closing the old one. The recorder and file are kept, so
        // the trace continues and fault counters run on.
        doc.reset();
        doc = std::make_unique<Document>(file, rec, options.bufferBytes);
        VwStreamSeek(doc->stream, &stop.position);
        VwSetData(stop.block.data(), doc->proc);
        break;
    }
  }
  result.ended = rec.ended;
  result.trace = std::move(rec.trace);
  return result;
}

namespace {

Trace WithoutSection(RunResult r) {
  // Removes only a leading section line, so expected traces can start with the text; a section
  // line further on stays.
  if (!r.trace.empty() && r.trace.front().rfind("SoSection", 0) == 0) r.trace.erase(r.trace.begin());
  return std::move(r.trace);
}

}  // namespace

Trace Read(const Bytes &file, uint32_t bufferKb) {
  RunOptions o;
  o.bufferKb = bufferKb;
  return WithoutSection(Run(file, o));
}

Trace ReadThrough(const Bytes &file, uint32_t bytes) {
  RunOptions o;
  // Sets an exact size in bytes, so a test can place a buffer boundary at any point of the text.
  o.bufferBytes = bytes;
  return WithoutSection(Run(file, o));
}

bool SameTrace(const Trace &got, const Trace &want, const std::string &where) {
  const std::string diff = DiffTraces(got, want);
  if (diff.empty()) return true;
  ADD_FAILURE() << where << ":\n" << diff;
  return false;
}

Trace Lines(std::initializer_list<std::string_view> parts) {
  Trace t;
  for (std::string_view p : parts) {
    if (p.substr(0, 2) == "c:") {
      // "c:Hello" becomes five lines, one per character. The cast keeps bytes from 0x80 up from
      // turning negative where char is signed.
      for (char ch : p.substr(2)) t.push_back(dxtrace::Char(uint8_t(ch)));
    } else {
      t.emplace_back(p);
    }
  }
  return t;
}

std::string DiffTraces(const Trace &got, const Trace &want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  // When one trace is merely the start of the other, i stops at the shorter length and counts as a
  // difference; the shorter listing then has no ">>" line.
  if (i == got.size() && i == want.size()) return {};
  std::ostringstream out;
  out << "traces differ at line " << i + 1 << " (got " << got.size() << " lines, want "
      << want.size() << ")\n";
  // Shows up to three matching lines before the difference and twelve from it on: for i = 5,
  // indexes 2 to 16.
  const size_t from = i >= 3 ? i - 3 : 0;
  const size_t show = 12;
  out << "--- got:\n";
  for (size_t k = from; k < got.size() && k < i + show; ++k)
    out << (k == i ? ">> " : "   ") << got[k] << "\n";
  out << "--- want:\n";
  for (size_t k = from; k < want.size() && k < i + show; ++k)
    out << (k == i ? ">> " : "   ") << want[k] << "\n";
  return out.str();
}

}  // namespace dxtest
