// The HostFile over a real file: every read gives the file's own bytes,
// wherever it starts and however long it is, also when several HostFiles
// over one file take turns and their blocks push each other out of the
// shared cache; a limit reads as the end of the file.

#include "dxconv/host_file.h"

#include <random>

#include "test_support.h"

namespace dxtest {
namespace {

using dxconv::BlockCache;
using dxconv::DiskHostFile;
using dxconv::InputFile;

// Reads `count` bytes at `at` through the host file's own routines.
std::string ReadThrough(DiskHostFile &file, int64_t at, uint32_t count) {
  if (file.base.seek64(file.host(), 0, at) != 0) return "seek failed";
  std::string out(count, '\0');
  uint32_t got = 0;
  if (file.base.read(file.host(), out.data(), count, &got) != 0) return "read failed";
  out.resize(got);
  int64_t position = 0;
  file.base.tell64(file.host(), &position);
  if (position != at + got) return "position not moved by the bytes read";
  return out;
}

std::string Expected(const std::string &bytes, int64_t at, uint32_t count, int64_t end) {
  if (at >= end) return "";
  return bytes.substr(size_t(at), size_t(std::min<int64_t>(count, end - at)));
}

TEST(HostFile, ReadsGiveTheFileBytesThroughTheSharedCache) {
  // More blocks than the cache holds, and a short last block.
  const int64_t size = BlockCache::kBlock * int64_t(BlockCache::kSlots + 3) + 1234;
  std::mt19937 random(42);
  std::string bytes(size_t(size), '\0');
  for (char &c : bytes) c = char(random());
  TempDir dir;
  WriteFile(dir / "f.bin", bytes);
  InputFile input(dir / "f.bin");

  DiskHostFile files[] = {DiskHostFile(input), DiskHostFile(input), DiskHostFile(input, size / 2 + 17)};
  const int64_t ends[] = {size, size, size / 2 + 17};
  const struct {
    int64_t at;
    uint32_t count;
  } fixed[] = {
      {0, 2048},                                // the open's first read
      {BlockCache::kBlock - 5, 10},             // across a block boundary
      {0, uint32_t(BlockCache::kBlock * 3)},    // several blocks in one read
      {size - 100, 4096},                       // past the end of the file
      {size, 16},                               // at the end
      {size + 5000, 16},                        // beyond it
      {size / 2, 64},                           // across the limit of the third file
  };
  for (const auto &f : fixed)
    for (size_t i = 0; i < std::size(files); ++i)
      EXPECT_EQ(ReadThrough(files[i], f.at, f.count), Expected(bytes, f.at, f.count, ends[i]))
          << "file " << i << " at " << f.at << ", " << f.count << " bytes";
  // The files in turn, at random places, as resumes and their probes read.
  for (int n = 0; n < 2000; ++n) {
    const size_t i = random() % std::size(files);
    const int64_t at = int64_t(random() % uint64_t(size + 100));
    const uint32_t count = uint32_t(1 + random() % 5000);
    ASSERT_EQ(ReadThrough(files[i], at, count), Expected(bytes, at, count, ends[i]))
        << "file " << i << " at " << at << ", " << count << " bytes";
  }
}

}  // namespace
}  // namespace dxtest
