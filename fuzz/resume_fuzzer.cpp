// Resuming from an arbitrary state.  The input is
//
//   byte 0          bits 0-1 the file (as in the document target: a body
//                   behind a DX 3.1 or DX 3.0 header, or the whole file, or
//                   the whole file with byte 0 forced to 't'); bits 2-3 the
//                   stop policy (never, every break, every third break);
//                   bits 4-7 the read-buffer size
//   bytes 1 to 4    the position given to VwStreamSeek (little-endian)
//   bytes 5 to 456  the save block given to VwSetData
//   the rest        the file
//
// The document is opened, positioned and restored, then read to the end.
// Whatever the state, every read ends with a stop or SoBreak(2, 0), the
// work stays bounded, and the output is the same with any buffer size and
// whether later stops resume in the same record or in a fresh one.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_bounds.h"
#include "fuzz/fuzz_driver.h"

using namespace dxfuzz;

namespace {

constexpr size_t kPrefix = 1 + 4 + DX_SAVE_BLOCK_SIZE;

constexpr uint32_t kBufferSizes[16] = {2048, 1, 2, 3, 4, 5, 7, 8, 13, 16, 64, 117, 118, 119, 512, 4096};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kPrefix) return 0;
  const uint8_t mode = data[0];
  int32_t position;
  std::memcpy(&position, data + 1, sizeof position);
  const uint8_t *block = data + 5;
  const uint8_t *rest = data + kPrefix;
  const size_t restSize = size - kPrefix;

  const std::vector<uint8_t> file = PackageFile(mode, rest, restSize);

  Config c;
  switch ((mode >> 2) & 3) {
    case 0: c.policy = Policy::kNever; break;
    case 1: c.policy = Policy::kEvery; break;
    default: c.policy = Policy::kEveryKth; c.k = 3; break;
  }
  c.bufSize = kBufferSizes[mode >> 4];

  const Outcome got = RunFromState(file.data(), file.size(), position, block, c);
  CheckEnds(got);
  CheckBounds(got, file.size(), c.bufSize, kCraftedRulerCalls);

  Config other = c;
  other.bufSize = c.bufSize == 2048 ? 7 : 2048;
  other.resume = Resume::kFresh;
  const Outcome fresh = RunFromState(file.data(), file.size(), position, block, other);
  DX_FUZZ_CHECK(fresh.openResult == got.openResult, "the open depends on the buffer size");
  if (got.openResult == 0 && !fresh.reopenFailed) {
    DX_FUZZ_CHECK(fresh.calls == got.calls, "a resumed read depends on the buffer or the record");
    DX_FUZZ_CHECK(fresh.stops == got.stops, "stops depend on the buffer or the record");
  }
  return 0;
}
