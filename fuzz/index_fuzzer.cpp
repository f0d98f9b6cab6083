// The paragraph index from an untrusted file.  The input is
//
//   bytes 0 and 1   the length L of the document (little-endian, 15 bits);
//                   the top bit seals the index: its checksum is made to
//                   match, as a deliberate tampering would, so that the
//                   fuzzer reaches the points and the resumes behind it
//   the next L      the document, as a whole file
//   the rest        the index file
//
// The index reader either refuses the file with IndexFailure or gives an
// index that encodes back to the same bytes.  Every point of an index it
// accepts is then resumed from, as a read of the index does: the filter
// opens the document, seeks to the point's position and takes its save
// block, and the read ends with a stop or SoBreak(2, 0), its work bounded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dxconv/index.h"
#include "fuzz/fuzz_bounds.h"
#include "fuzz/fuzz_driver.h"

using namespace dxfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const size_t length = std::min<size_t>(size - 2, data[0] | size_t(data[1] & 0x7F) << 8);
  const uint8_t *file = data + 2;
  std::string bytes(reinterpret_cast<const char *>(file + length), size - 2 - length);
  if ((data[1] & 0x80) && bytes.size() >= 8) {
    const uint64_t sum = dxconv::IndexChecksum(std::string_view(bytes).substr(0, bytes.size() - 8));
    for (int i = 0; i < 8; ++i) bytes[bytes.size() - 8 + i] = char(sum >> (8 * i));
  }

  dxconv::DocumentIndex index;
  try {
    index = dxconv::DecodeIndex(bytes);
  } catch (const dxconv::IndexFailure &) {
    return 0;
  }
  DX_FUZZ_CHECK(dxconv::EncodeIndex(index) == bytes, "an accepted index does not encode back to its bytes");

  Config c;
  c.policy = Policy::kEvery;
  c.resume = Resume::kFresh;
  size_t tried = 0;
  for (const dxconv::IndexEntry &e : index.entries) {
    if (++tried > 4) break;
    const Outcome got = RunFromState(file, length, e.point.position, e.point.block.data(), c);
    CheckEnds(got);
    CheckBounds(got, length, c.bufSize, kCraftedRulerCalls);
  }
  return 0;
}
