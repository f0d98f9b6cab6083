// The test host: a HostFile over bytes in memory that records every host
// call and can be told to fail, output routines that record every call as a
// trace line, and a driver that runs the whole protocol with stops and the
// three ways of resuming.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dxfilter/dxfilter.h"

namespace dxtest {

using Bytes = std::vector<uint8_t>;
using Trace = std::vector<std::string>;

// ------------------------------------------------------------ documents

constexpr size_t kHeaderSize = 118;

// A DX 3.1 file: a 118-byte header whose first byte is `mark`, then `body`
// as it stands (write CR LF line ends into the body yourself).
Bytes Dx31(std::string_view body, uint8_t mark = 'D');

// A DX 3.0 file: header byte 0 is 't', the body is cut into records of the
// given sizes in turn (the last size repeats until the body is used up).
Bytes Dx30(std::string_view body, std::vector<uint16_t> sizes = {512});

// A DX 3.0 file from raw records: each is a length word followed by `data`
// (the length need not match the data, to build odd framings).
struct Record {
  uint16_t length;
  std::string data;
};
Bytes Dx30Records(const std::vector<Record> &records);

// Bytes from a string literal that may hold NULs: Str("a\0b", 3).
inline std::string Str(const char *s, size_t n) { return std::string(s, n); }

// ------------------------------------------------------------ host file

struct Faults {
  int readFailAt = -1;      // the read call with this index (from 0) answers -1
  bool readFailFrom = false;// with readFailAt: every read from that index on fails
  int seekFailAt = -1;      // the seek call (32- or 64-bit) with this index answers -1
  bool seekAlwaysFails = false;
  bool infoNonzero = false; // the information query answers 1: no 64-bit routines
  bool no64 = false;        // the 64-bit slots are null
  uint32_t maxRead = 0;     // short reads: at most this many bytes per read (0: no limit)
  int64_t startPos = 0;     // where the host's file position stands at first
  bool overRead = false;    // the read claims one byte more than it was asked for
};

class MemFile {
 public:
  explicit MemFile(Bytes data, Faults faults = {});
  HostFile *host() { return &hf_; }

  // Every host call the filter made, in order: "read(2048)=2048",
  // "seek(0,118)=0", "tell=0", "info(24)=0", "seek64(0,4096)=0", "tell64=0".
  const std::vector<std::string> &calls() const { return calls_; }
  void clearCalls() { calls_.clear(); }
  int reads() const { return reads_; }
  int seeks() const { return seeks_; }
  int64_t pos() const { return pos_; }
  void setPos(int64_t p) { pos_ = p; }
  Faults &faults() { return faults_; }
  const Bytes &data() const { return data_; }

 private:
  static int32_t Read(HostFile *f, void *buffer, uint32_t count, uint32_t *got);
  static int32_t Seek(HostFile *f, int32_t origin, int32_t position);
  static int32_t Tell(HostFile *f, int32_t *position);
  static int32_t Info(HostFile *f, int32_t code, int32_t arg);
  static int32_t Seek64(HostFile *f, int32_t origin, int64_t position);
  static int32_t Tell64(HostFile *f, int64_t *position);
  static MemFile *Self(HostFile *f) { return reinterpret_cast<MemFile *>(f); }
  int32_t DoSeek(const char *name, int64_t position);

  HostFile hf_;  // first, so the HostFile address is the MemFile address
  Bytes data_;
  Faults faults_;
  int64_t pos_ = 0;
  int reads_ = 0;
  int seeks_ = 0;
  std::vector<std::string> calls_;
};

// ------------------------------------------------------- output routines

// Records every output call as a trace line (dxconv/trace_format.h).  The
// answer to each paragraph break comes from `stopAt`: 1 stops the read.
struct Recorder {
  Trace trace;
  int breaks = 0;                             // SoBreak(1, 0) calls seen
  std::function<bool(int breakIndex)> stopAt;  // breakIndex counts from 1
  bool ended = false;                          // SoBreak(2, 0) seen
  std::vector<std::pair<void *, void *>> users;  // the host words of each call, when kept
  bool keepUsers = false;
};

// Registers the eight routines with `rec` as the first host word.
void Register(DxProc *proc, Recorder *rec, void *user2 = nullptr);

// ------------------------------------------------------------ the driver

// One open document: a record and a stream over `file`, the recording
// routines registered, VwStreamOpen done.  Closed, handed back and freed when
// it goes.
struct Document {
  DxProc *proc = nullptr;
  DxStream *stream = nullptr;
  DxFileInfo info{};
  int openResult = 0;

  // bufferBytes: a buffer of that many bytes instead of VwLocalUp's own.
  Document(MemFile &file, Recorder &rec, uint32_t bufferBytes = 0);
  ~Document();
  Document(const Document &) = delete;
  Document &operator=(const Document &) = delete;
};

enum class Resume {
  kContinue,  // the next call goes on in the same record
  kRestore,   // VwStreamSeek and VwSetData into the same record, then read
  kFresh,     // a brand-new record and stream, opened, then seek and restore
};

struct Stop {
  int32_t position;
  std::array<uint8_t, DX_SAVE_BLOCK_SIZE> block;
  size_t traceSize;  // trace lines sent up to this stop
};

struct RunResult {
  int openResult = 0;
  std::string variant;      // the name the open reported
  Trace trace;              // SoSection first, then everything read
  std::vector<Stop> stops;  // one per VwStreamRead call that stopped at a break
  int readCalls = 0;
  bool ended = false;
};

struct RunOptions {
  std::function<bool(int breakIndex)> stopAt;  // null: never stop
  Resume resume = Resume::kContinue;
  uint32_t bufferKb = 0;  // 0: option 112 unanswered
  // A buffer of this many bytes, below the 1 KB the option can ask for
  // (0: the buffer VwLocalUp makes).
  uint32_t bufferBytes = 0;
  Faults faults;
  int maxReadCalls = 1 << 20;  // a guard against a filter that never ends
};

// Opens and reads a whole document.
RunResult Run(const Bytes &file, const RunOptions &options = {});

// The trace of a straight read of `file`, without SoSection.
Trace Read(const Bytes &file, uint32_t bufferKb = 0);

// The same through a buffer of `bytes` bytes.
Trace ReadThrough(const Bytes &file, uint32_t bytes);

// Compares two traces whole and reports a mismatch with `where`; tells
// whether they matched, so a table can stop at its first fault.
bool SameTrace(const Trace &got, const Trace &want, const std::string &where);

// Trace lines from a compact form: "c:Hello" gives one SoChar line per
// character, other lines are taken as they stand.
Trace Lines(std::initializer_list<std::string_view> parts);

// Compares two traces whole; on a mismatch the message shows both from the
// first difference.
std::string DiffTraces(const Trace &got, const Trace &want);

#define EXPECT_TRACE(got, want)                                      \
  do {                                                               \
    const std::string dx_diff_ = ::dxtest::DiffTraces((got), (want)); \
    EXPECT_TRUE(dx_diff_.empty()) << dx_diff_;                       \
  } while (0)

}  // namespace dxtest
