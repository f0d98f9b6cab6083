/*
 * Runs a document through the filter against a host held in memory and keeps the output calls.
 * Drive creates the FuzzHost and the Recorder, which outlive each Document opened over them, and
 * ReadToEnd then calls VwStreamRead until SoBreak(2, 0) has been recorded. Host callbacks find
 * their FuzzHost through the HostFile pointer, and output routines find the Recorder through the
 * first user word. Properties are checked inside the callbacks as well as between reads, and a
 * violated one ends the process in Fail.
 */
#include "fuzz/fuzz_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dxfilter/dxhost.h"
#include "filter/input/stream.h"

namespace dxfuzz {

// The trap runs no exit handlers, so the message is flushed first.
void Fail(const char *what) {
  std::fprintf(stderr, "dxfuzz: property violated: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

// ------------------------------------------------------------ host file

namespace {

FuzzHost *Self(HostFile *f) { return reinterpret_cast<FuzzHost *>(f); }

// Copies from memory at pos and moves pos on by what was delivered, so a short read is continued
// by the next one. With size 10, pos 8 and count 4, n is 2 and pos becomes 10; a further read
// succeeds with 0 bytes.
int32_t HostRead(HostFile *f, void *buffer, uint32_t count, uint32_t *got) {
  FuzzHost *h = Self(f);
  DX_FUZZ_CHECK(count == h->expectCount, "a read asked for other than the buffer size");
  // Failed reads are counted too, so readFailAt is an index over all calls.
  const int index = h->reads++;
  const HostFaults &x = h->faults;
  if (x.readFailAt >= 0 && (index == x.readFailAt || (x.readFailFrom && index > x.readFailAt)))
    return -1;
  uint32_t n = 0;
  // The test for a negative pos comes before the cast, and pos < size keeps the subtraction from
  // wrapping.
  if (h->pos >= 0 && uint64_t(h->pos) < h->size)
    n = uint32_t(std::min<uint64_t>(count, h->size - uint64_t(h->pos)));
  if (x.maxRead != 0) n = std::min(n, x.maxRead);
  // A seek may have put pos past the end, so the source address is formed only when there are
  // bytes to copy.
  if (n > 0) std::memcpy(buffer, h->data + h->pos, n);
  h->pos += n;
  h->delivered += n;
  *got = n;
  return 0;
}

// Both seek widths end here and share one counter. A failed seek leaves pos alone; a position past
// the end is accepted, and the next read then delivers nothing.
int32_t DoSeek(FuzzHost *h, int32_t origin, int64_t position) {
  DX_FUZZ_CHECK(origin == 0, "a host seek with an origin other than 0");
  const int index = h->seeks++;
  if (h->faults.seekAlwaysFails || index == h->faults.seekFailAt || position < 0) return -1;
  h->pos = position;
  return 0;
}

int32_t HostSeek(HostFile *f, int32_t origin, int32_t position) {
  return DoSeek(Self(f), origin, position);
}
int32_t HostSeek64(HostFile *f, int32_t origin, int64_t position) {
  return DoSeek(Self(f), origin, position);
}
int32_t HostTell(HostFile *f, int32_t *position) {
  *position = int32_t(Self(f)->pos);
  return 0;
}
int32_t HostTell64(HostFile *f, int64_t *position) {
  *position = Self(f)->pos;
  return 0;
}
int32_t HostInfo(HostFile *f, int32_t code, int32_t arg) {
  DX_FUZZ_CHECK(code == HOST_FILE_INFO_CODE_64BIT && arg == 0, "an unexpected information query");
  return Self(f)->faults.infoNonzero ? 1 : 0;
}

}  // namespace

FuzzHost::FuzzHost(const uint8_t *d, size_t n, const HostFaults &f)
    : data(d), size(n), faults(f) {
  // Slots not filled below stay null, which is how no64 hides the 64-bit routines.
  std::memset(&hf, 0, sizeof hf);
  hf.read = HostRead;
  hf.seek = HostSeek;
  hf.tell = HostTell;
  hf.info = HostInfo;
  if (!f.no64) {
    hf.seek64 = HostSeek64;
    hf.tell64 = HostTell64;
  }
}

// ------------------------------------------------------- output routines

namespace {

// One Recorder serves a whole run. Under Resume::kFresh the Document is replaced but the Recorder
// stays, so its calls and counts run on across reopenings.
struct Recorder {
  std::vector<Call> calls;
  // Also counts calls dropped at the limit, so it equals calls.size() only when all were kept.
  size_t total = 0;
  size_t limit = 0;
  // Counts SoBreak(1, 0) only; the stop policy and the progress check in ReadToEnd both use it.
  int breaks = 0;
  Policy policy = Policy::kNever;
  int k = 1;
  bool ended = false;
  const DxProc *proc = nullptr;  // the record whose routines are called

  void Add(uint8_t kind, int32_t a, int32_t b = 0, int32_t c = 0, int32_t d = 0) {
    DX_FUZZ_CHECK(!ended, "an output call after SoBreak(2, 0)");
    ++total;
    if (calls.size() < limit) calls.push_back(Call{kind, a, b, c, d});
  }
};

Recorder *Rec(void *u1) { return static_cast<Recorder *>(u1); }

// Each output routine calls this before it uses u1. The second word is a marker that is compared
// and not dereferenced; its value must stay equal to kUser2, which Document passes to VwSetUser.
void CheckUsers(void *u1, void *u2) {
  DX_FUZZ_CHECK(u1 != nullptr && u2 == reinterpret_cast<void *>(uintptr_t(0xD2)),
                "an output call without the host words");
}

void OnChar(uint32_t ch, void *u1, void *u2) {
  CheckUsers(u1, u2);
  DX_FUZZ_CHECK(ch <= 0xFF, "SoChar with a code above 0xFF");
  Rec(u1)->Add(kChar, int32_t(ch));
}
void OnSpecial(int32_t code, void *u1, void *u2) {
  CheckUsers(u1, u2);
  DX_FUZZ_CHECK(code == 1 || code == 3 || code == 4 || code == 6, "SoSpecial with an unknown code");
  Rec(u1)->Add(kSpecial, code);
}
void OnPitch(uint32_t value, void *u1, void *u2) {
  CheckUsers(u1, u2);
  DX_FUZZ_CHECK(value >= 12 && value <= 240, "SoPitch outside 240/20 to 240/1");
  Rec(u1)->Add(kPitch, int32_t(value));
}
void OnTabStop(const DxTabStop *t, void *u1, void *u2) {
  CheckUsers(u1, u2);
  DX_FUZZ_CHECK(t != nullptr && (t->type == 1 || t->type == 2 || t->type == 4) &&
                    t->alignChar == (t->type == 4 ? '.' : 0) && t->fillChar == ' ',
                "a malformed tab stop");
  // The fields are copied into the Call, so the tab stop needs to be valid only during this call.
  Rec(u1)->Add(kTabStop, t->type, t->alignChar, t->fillChar, t->position);
}
int32_t OnBreak(int32_t type, int32_t zero, void *u1, void *u2) {
  CheckUsers(u1, u2);
  Recorder *r = Rec(u1);
  DX_FUZZ_CHECK((type == 1 || type == 2) && zero == 0, "SoBreak with odd arguments");
  // Recorded before ended is set, since Add rejects any call once it is true.
  r->Add(kBreak, type, zero);
  if (type == 2) {
    r->ended = true;
    // An answer of 1 to the end of the document must not matter.
    return 1;
  }
  // Counted from 1: with k = 3, kEveryKth stops at breaks 3, 6 and 9, and kOnlyKth at 3 alone.
  // Drive raises k to at least 1, so the modulo cannot divide by zero.
  const int n = ++r->breaks;
  bool stop = false;
  switch (r->policy) {
    case Policy::kNever: stop = false; break;
    case Policy::kEvery: stop = true; break;
    case Policy::kEveryKth: stop = n % r->k == 0; break;
    case Policy::kOnlyKth: stop = n == r->k; break;
  }
  // Only the low 16 bits of the answer count.
  return stop ? 0x7FFF0001 : 0x7FFF0000;
}
void OnSection(int32_t a, int32_t b, int32_t c, void *u1, void *u2) {
  CheckUsers(u1, u2);
  DX_FUZZ_CHECK(a == 0 && b == 0 && c == 0, "SoSection with odd arguments");
  Rec(u1)->Add(kSection, a, b, c);
}
void OnSpacing(int32_t kind, uint32_t twips, int32_t a, int32_t b, void *u1, void *u2) {
  CheckUsers(u1, u2);
  DX_FUZZ_CHECK(kind == 3 && twips <= 0xFFFF && a == 0 && b == 0, "SoSpacing with odd arguments");
  Rec(u1)->Add(kSpacing, kind, int32_t(twips), a, b);
}
// Only the commands listed here are accepted, each with its own operand rule; 13 may carry any
// operands. A command new to the filter needs a case here, or the runs that send it end in Fail.
void OnCommand(int32_t command, int32_t a, int32_t b, int32_t c, void *u1, void *u2) {
  CheckUsers(u1, u2);
  switch (command) {
    case 8:
      DX_FUZZ_CHECK((a == 2 || a == 4 || a == 10 || a == 11) && (b == 0 || b == 1) && c == 0,
                    "an attribute command with odd operands");
      break;
    case 12:
      DX_FUZZ_CHECK((a == 1 || a == 3 || a == 4) && b == 0 && c == 0,
                    "an alignment command with odd operands");
      break;
    case 13: break;
    case 21:
    case 23:
      DX_FUZZ_CHECK(a == 0 && b == 0 && c == 0, "a tab-list command with operands");
      break;
    default: Fail("an unknown SoCommand");
  }
  Rec(u1)->Add(kCommand, command, a, b, c);
}

void *const kUser2 = reinterpret_cast<void *>(uintptr_t(0xD2));

// One open document: a DxProc and a stream over the host file.
struct Document {
  DxProc *proc = nullptr;
  DxStream *stream = nullptr;
  int openResult = -1;

  Document(FuzzHost &host, Recorder &rec, const Config &c) {
    // The option is set or cleared for each such Document, so that a value left by an earlier one
    // does not decide this buffer size.
    if (c.bufSize == 0) {
      if (c.optionKb != 0)
        DxHostSetOptionU32(DX_OPTION_BUFFER_KB, c.optionKb);
      else
        DxHostClearOption(DX_OPTION_BUFFER_KB);
    }
    proc = VwAllocProc();
    DX_FUZZ_CHECK(proc != nullptr, "VwAllocProc gave no record");
    VwLocalUp(&host.hf, &stream, proc);
    DX_FUZZ_CHECK(stream != nullptr, "VwLocalUp gave no stream");
    // The stream from VwLocalUp gives way to one of the exact size asked for, and the destructor
    // hands that replacement to VwLocalDown.
    if (c.bufSize != 0) {
      dx::DxStreamDestroy(stream);
      stream = dx::DxStreamCreate(&host.hf, c.bufSize);
      DX_FUZZ_CHECK(stream != nullptr, "no stream");
    }
    // HostRead compares each request with this, so it must be set before the open. It comes from
    // the stream because with bufSize 0 the config does not know the size.
    host.expectCount = stream->bufSize;
    VwSetUser(&rec, kUser2, proc);
    VwSetSoRtn(SO_CHAR_ID, reinterpret_cast<DxRoutine>(OnChar), proc);
    VwSetSoRtn(SO_SPECIAL_ID, reinterpret_cast<DxRoutine>(OnSpecial), proc);
    VwSetSoRtn(SO_PITCH_ID, reinterpret_cast<DxRoutine>(OnPitch), proc);
    VwSetSoRtn(SO_TABSTOP_ID, reinterpret_cast<DxRoutine>(OnTabStop), proc);
    VwSetSoRtn(SO_BREAK_ID, reinterpret_cast<DxRoutine>(OnBreak), proc);
    VwSetSoRtn(SO_SECTION_ID, reinterpret_cast<DxRoutine>(OnSection), proc);
    VwSetSoRtn(SO_SPACING_ID, reinterpret_cast<DxRoutine>(OnSpacing), proc);
    VwSetSoRtn(SO_COMMAND_ID, reinterpret_cast<DxRoutine>(OnCommand), proc);
    DxFileInfo info{};
    openResult = VwStreamOpen(stream, nullptr, nullptr, &info, proc);
    if (openResult == 0) {
      DX_FUZZ_CHECK(std::strcmp(info.name, DX_NAME_30) == 0 || std::strcmp(info.name, DX_NAME_31) == 0,
                    "the open reported no variant name");
      int32_t at = -1;
      VwStreamTell(stream, &at);
      DX_FUZZ_CHECK(at == DX_BODY_START, "the open left the stream elsewhere than at the body");
    }
  }
  // Also runs after a failed open. The HostFile handed back is ignored, because the FuzzHost
  // belongs to Drive.
  ~Document() {
    HostFile *back = nullptr;
    VwStreamClose();
    VwLocalDown(stream, &back);
    VwFreeProc(proc);
  }
};

// Reads until the document ends, stopping and resuming as `c` says.
void ReadToEnd(FuzzHost &host, Recorder &rec, std::unique_ptr<Document> &doc, const Config &c,
               Outcome &out) {
  // Every call but the last ends at a stop right after a |J, so a document
  // cannot ask for more calls than it has bytes.
  const int maxCalls = int(std::min<size_t>(host.size, 1u << 24)) + 2;
  while (!rec.ended) {
    DX_FUZZ_CHECK(out.readCalls < maxCalls, "VwStreamRead calls never reach the end");
    const int breaksBefore = rec.breaks;
    DX_FUZZ_CHECK(VwStreamRead(doc->stream, doc->proc) == 0, "VwStreamRead answered other than 0");
    ++out.readCalls;
    // A running total, not a count per call: reads that send 5 and then 3 calls give 5 and 8.
    out.callEnds.push_back(rec.total);
    if (rec.ended) break;
    DX_FUZZ_CHECK(rec.breaks > breaksBefore, "VwStreamRead returned without a break");
    Stop stop;
    // Position and save block are taken at the same moment; together they are the state a resume
    // starts from.
    VwStreamTell(doc->stream, &stop.position);
    VwGetData(stop.block.data(), doc->proc);
    stop.callsAt = rec.total;
    out.stops.push_back(stop);
    switch (c.resume) {
      case Resume::kContinue:
        break;
      case Resume::kRestore:
        VwStreamSeek(doc->stream, &stop.position);
        VwSetData(stop.block.data(), doc->proc);
        break;
      case Resume::kFresh: {
        // A fresh record reads the first byte again before it is positioned.
        const size_t before = rec.calls.size();
        // The old Document is closed before the new one opens. The host keeps its read and seek
        // counters, so a fault index can fall within a reopen.
        doc.reset();
        doc = std::make_unique<Document>(host, rec, c);
        DX_FUZZ_CHECK(rec.calls.size() == before, "an open sent output");
        if (doc->openResult != 0) {
          // The run stops here without SoBreak(2, 0), and CheckEnds passes over such an outcome.
          out.reopenFailed = true;
          return;
        }
        VwStreamSeek(doc->stream, &stop.position);
        VwSetData(stop.block.data(), doc->proc);
        break;
      }
    }
  }
}

// Moves the calls out of the Recorder, so it must come last. ReadToEnd has already filled stops,
// callEnds and readCalls; after a failed open they are empty.
Outcome Finish(FuzzHost &host, Recorder &rec, Outcome &&out) {
  out.ended = rec.ended;
  out.totalCalls = rec.total;
  out.calls = std::move(rec.calls);
  out.hostBytes = host.delivered;
  out.hostReads = host.reads;
  return std::move(out);
}

}  // namespace

namespace {

// Opens the document, lets `start` do what comes between the open and the
// first read, then reads to the end.
template <typename Start>
Outcome Drive(const uint8_t *file, size_t size, const Config &c, Start start) {
  FuzzHost host(file, size, c.faults);
  Recorder rec;
  rec.limit = c.callLimit;
  rec.policy = c.policy;
  rec.k = std::max(c.k, 1);
  Outcome out;
  auto doc = std::make_unique<Document>(host, rec, c);
  out.openResult = doc->openResult;
  if (doc->openResult != 0) return Finish(host, rec, std::move(out));
  start(*doc);
  ReadToEnd(host, rec, doc, c, out);
  return Finish(host, rec, std::move(out));
}

}  // namespace

// Whatever VwStreamSection sends comes before the first read and is therefore included in the
// first callEnds entry.
Outcome RunDocument(const uint8_t *file, size_t size, const Config &c) {
  return Drive(file, size, c, [](Document &doc) { VwStreamSection(doc.stream, doc.proc); });
}

// The seek comes before VwSetData, the same order ReadToEnd uses to resume. `block` must hold
// DX_SAVE_BLOCK_SIZE bytes, as the comparison reads that many.
Outcome RunFromState(const uint8_t *file, size_t size, int32_t position, const uint8_t *block,
                     const Config &c) {
  return Drive(file, size, c, [&](Document &doc) {
    VwStreamSeek(doc.stream, &position);
    // Whether or not the host could seek, the stream stands at the target.
    int32_t at = 0;
    VwStreamTell(doc.stream, &at);
    DX_FUZZ_CHECK(at == position, "VwStreamTell after VwStreamSeek reports another position");
    VwSetData(block, doc.proc);
    uint8_t back[DX_SAVE_BLOCK_SIZE];
    VwGetData(back, doc.proc);
    DX_FUZZ_CHECK(std::memcmp(back, block, sizeof back) == 0,
                  "the save block did not come back whole");
  });
}

void CheckEnds(const Outcome &o) {
  if (o.openResult != 0 || o.reopenFailed) return;
  DX_FUZZ_CHECK(o.ended, "the document never ended");
  // A run whose callLimit was exceeded fails here, so use a limit that keeps all calls; the checks
  // below index into them.
  DX_FUZZ_CHECK(o.totalCalls == o.calls.size(), "output beyond the kept calls");
  DX_FUZZ_CHECK(!o.calls.empty() && o.calls.back().IsBreak(2), "the last call is not SoBreak(2, 0)");
  size_t ends = 0;
  for (const Call &c : o.calls) ends += c.IsBreak(2);
  DX_FUZZ_CHECK(ends == 1, "SoBreak(2, 0) more than once");
  // Every call before the last stopped right after its SoBreak(1, 0).
  DX_FUZZ_CHECK(o.callEnds.size() == size_t(o.readCalls), "read calls miscounted");
  // Written as i + 1 < size so that an empty list does not wrap. Each entry is one past the last
  // call of its read, hence e - 1.
  for (size_t i = 0; i + 1 < o.callEnds.size(); ++i) {
    const size_t e = o.callEnds[i];
    DX_FUZZ_CHECK(e > 0 && o.calls[e - 1].IsBreak(1), "a read call ended without a break");
  }
}

// The result is an index into `calls`. For char, break, char, break and k = 2 it is 4, which
// equals calls.size(). A found break gives at least 1, so 0 is unambiguous.
size_t AfterBreak(const std::vector<Call> &calls, int k) {
  int seen = 0;
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].IsBreak(1) && ++seen == k) return i + 1;
  return 0;
}

// In modes 0 and 1 only byte 0 of the header is set, so 10 input bytes become a file of 128. Modes
// 2 and 3 add nothing, and an empty input stays empty.
std::vector<uint8_t> PackageFile(uint8_t mode, const uint8_t *rest, size_t size) {
  constexpr size_t kHeaderBytes = 118;
  std::vector<uint8_t> file;
  switch (mode & 3) {
    case 0:
    case 1:
      file.assign(kHeaderBytes, 0);
      file[0] = (mode & 3) == 1 ? 't' : 'D';
      file.insert(file.end(), rest, rest + size);
      break;
    default:
      file.assign(rest, rest + size);
      if ((mode & 3) == 3 && !file.empty()) file[0] = 't';
      break;
  }
  return file;
}

}  // namespace dxfuzz
