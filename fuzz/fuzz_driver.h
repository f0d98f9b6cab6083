// The fuzz targets' host: a HostFile over the input bytes that can fail,
// deliver short reads or lack the 64-bit routines, output routines that keep
// every call in a compact form, and a driver that runs the whole protocol
// with a chosen read-buffer size, stop policy and way of resuming.
//
// Lean on purpose (no strings per call), so that a fuzz run spends its time
// in the filter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dxfilter/dxfilter.h"

namespace dxfuzz {

// A violated property: the fuzzer records the input as a crash.
[[noreturn]] void Fail(const char *what);
#define DX_FUZZ_CHECK(cond, what) \
  do {                            \
    if (!(cond)) ::dxfuzz::Fail(what); \
  } while (0)

// ------------------------------------------------------------ host file

struct HostFaults {
  int readFailAt = -1;        // the read call with this index (from 0) fails
  bool readFailFrom = false;  // with readFailAt: every later read fails too
  int seekFailAt = -1;        // the seek call (32- or 64-bit) with this index fails
  bool seekAlwaysFails = false;
  bool infoNonzero = false;   // the information query answers 1
  bool no64 = false;          // the 64-bit slots are null
  uint32_t maxRead = 0;       // at most this many bytes per read (0: no limit)

  // Faults after which the output must be exactly that of a plain host.
  bool Benign() const {
    return readFailAt < 0 && seekFailAt < 0 && !seekAlwaysFails;
  }
};

struct FuzzHost {
  HostFile hf;  // first, so the HostFile address is the FuzzHost address
  const uint8_t *data = nullptr;
  size_t size = 0;
  int64_t pos = 0;
  HostFaults faults;
  uint32_t expectCount = 0;  // every read asks for exactly the buffer size
  int reads = 0;
  int seeks = 0;
  uint64_t delivered = 0;    // bytes handed to the filter by all reads

  FuzzHost(const uint8_t *d, size_t n, const HostFaults &f);
};

// ------------------------------------------------------- output routines

enum CallKind : uint8_t {
  kChar = 1,
  kSpecial,
  kPitch,
  kTabStop,
  kBreak,
  kSection,
  kSpacing,
  kCommand,
};

struct Call {
  uint8_t kind;
  int32_t a, b, c, d;
  bool operator==(const Call &o) const {
    return kind == o.kind && a == o.a && b == o.b && c == o.c && d == o.d;
  }
  bool operator!=(const Call &o) const { return !(*this == o); }
  bool IsBreak(int type) const { return kind == kBreak && a == type; }
};

enum class Policy : uint8_t {
  kNever,      // read the whole document in one call
  kEvery,      // stop at every paragraph break
  kEveryKth,   // stop at every k-th break
  kOnlyKth,    // stop at the k-th break only
};

// ------------------------------------------------------------ the driver

enum class Resume : uint8_t { kContinue, kRestore, kFresh };

struct Config {
  uint32_t bufSize = 2048;  // made with DxStreamCreate; 0: VwLocalUp's own
  uint32_t optionKb = 0;    // with bufSize 0: option 112 (0: unanswered)
  HostFaults faults;
  Policy policy = Policy::kNever;
  int k = 1;
  Resume resume = Resume::kContinue;
  size_t callLimit = 1u << 24;  // output calls kept at most
};

struct Stop {
  int32_t position;
  std::array<uint8_t, DX_SAVE_BLOCK_SIZE> block;
  size_t callsAt;  // output calls made up to this stop
  bool operator==(const Stop &o) const {
    return position == o.position && block == o.block && callsAt == o.callsAt;
  }
};

struct Outcome {
  int openResult = 0;
  std::vector<Call> calls;       // SoSection first
  std::vector<Stop> stops;
  std::vector<size_t> callEnds;  // output calls made by the end of each VwStreamRead
  int readCalls = 0;
  bool ended = false;            // SoBreak(2, 0) seen
  bool reopenFailed = false;     // a fresh record could not be opened again
  size_t totalCalls = 0;         // also those beyond callLimit
  uint64_t hostBytes = 0;        // bytes the host delivered
  int hostReads = 0;
};

Outcome RunDocument(const uint8_t *file, size_t size, const Config &config);

// Resumes a document at `position` with `block` (VwStreamSeek, VwSetData)
// right after the open, then reads it to the end with `config`.
Outcome RunFromState(const uint8_t *file, size_t size, int32_t position,
                     const uint8_t *block, const Config &config);

// Checks what holds for every run: each VwStreamRead ended with a stop at
// SoBreak(1, 0) or with SoBreak(2, 0), exactly one SoBreak(2, 0) came, last.
void CheckEnds(const Outcome &o);

// The position after the k-th SoBreak(1, 0) in `calls` (0 when there is none).
size_t AfterBreak(const std::vector<Call> &calls, int k);

// The file a fuzz input stands for, by the low two bits of `mode`: the rest
// of the input as a DX 3.1 body (0) or a DX 3.0 body (1) behind a header, or
// as a whole file (2), with byte 0 made 't' (3).
std::vector<uint8_t> PackageFile(uint8_t mode, const uint8_t *rest, size_t size);

}  // namespace dxfuzz
