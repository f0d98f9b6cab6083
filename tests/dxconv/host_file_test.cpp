// The HostFile over a real file: every read gives the file's own bytes,
// wherever it starts and however long it is, also when several HostFiles
// over one file take turns and their blocks push each other out of the
// shared cache; a limit reads as the end of the file.  A file that is cut
// short or grows while it is read reads, in the blocks not yet held, as
// pread reads it: short at its new end, on into what was added.

#include "dxconv/host_file.h"

#include <unistd.h>

#include <fstream>
#include <random>

#include "test_support.h"

namespace dxtest {
namespace {

using dxconv::BlockCache;
using dxconv::DiskHostFile;
using dxconv::InputFile;
namespace fs = std::filesystem;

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

// Equal, or where and how they differ (the bytes are random: printing them
// whole would say nothing).
::testing::AssertionResult SameBytes(const std::string &got, const std::string &want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected, the first difference at byte " << i;
}

std::string Expected(const std::string &bytes, int64_t at, uint32_t count, int64_t end) {
  if (at >= end) return "";
  return bytes.substr(size_t(at), size_t(std::min<int64_t>(count, end - at)));
}

std::string RandomBytes(int64_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size_t(size), '\0');
  for (char &c : bytes) c = char(random());
  return bytes;
}

// The bytes of `path` now, as pread reads them.
std::string Now(const fs::path &path, int64_t at, uint32_t count) {
  const std::string bytes = ReadFile(path);
  return Expected(bytes, at, count, int64_t(bytes.size()));
}

// Every file has more blocks than the cache holds and a short last block.
constexpr int64_t kSizes[] = {BlockCache::kBlock * int64_t(BlockCache::kSlots + 3) + 1234,
                              BlockCache::kBlock * 21 + 1234};

// Reads of a file of `size` bytes through three host files that share its
// cache, one of them with a limit.
void CheckReads(int64_t size) {
  std::mt19937 random(42);
  const std::string bytes = RandomBytes(size, 42);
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
      EXPECT_TRUE(SameBytes(ReadThrough(files[i], f.at, f.count), Expected(bytes, f.at, f.count, ends[i])))
          << "file " << i << " at " << f.at << ", " << f.count << " bytes";
  // The files in turn, at random places, as resumes and their probes read.
  for (int n = 0; n < 2000; ++n) {
    const size_t i = random() % std::size(files);
    const int64_t at = int64_t(random() % uint64_t(size + 100));
    const uint32_t count = uint32_t(1 + random() % 5000);
    ASSERT_TRUE(SameBytes(ReadThrough(files[i], at, count), Expected(bytes, at, count, ends[i])))
        << "file " << i << " at " << at << ", " << count << " bytes";
  }
}

TEST(HostFile, ReadsGiveTheFileBytesThroughTheSharedCache) {
  for (const int64_t size : kSizes) {
    SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
    CheckReads(size);
  }
}

// A file cut short while it is read: a read after the cut from blocks not
// held gives what pread gives (a block held keeps the bytes it was read
// with, as before).
TEST(HostFile, AFileCutShortWhileItIsReadReadsShortAtItsNewEnd) {
  const int64_t size = kSizes[1], block = BlockCache::kBlock;
  const std::string bytes = RandomBytes(size, 7);
  const struct {
    const char *name;
    int64_t readBefore;  // a read of 16 bytes here before the cut; -1: none
    int64_t cut;         // the new size
    int64_t at;          // the reads after the cut
    uint32_t count;
  } cases[] = {
      {"at a block not read yet", -1, 20 * block, 20 * block - 10, 100},
      {"inside a block not read yet", -1, 9 * block + 100, 9 * block + 50, 200},
      {"at the start of a block past one held", 5 * block, 6 * block, 6 * block, 4096},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "f.bin";
    WriteFile(path, bytes);
    InputFile input(path);
    DiskHostFile file(input);
    ASSERT_TRUE(SameBytes(ReadThrough(file, 0, 2048), bytes.substr(0, 2048)));
    if (c.readBefore >= 0) {
      ASSERT_TRUE(SameBytes(ReadThrough(file, c.readBefore, 16), bytes.substr(size_t(c.readBefore), 16)));
    }
    ASSERT_EQ(truncate(path.c_str(), c.cut), 0);
    EXPECT_TRUE(SameBytes(ReadThrough(file, c.at, c.count), Now(path, c.at, c.count)));
    EXPECT_TRUE(SameBytes(ReadThrough(file, c.cut, 100), ""));
    // Another host file over the same input, as a resume opens one.
    DiskHostFile again(input);
    EXPECT_TRUE(SameBytes(ReadThrough(again, c.at, c.count), Now(path, c.at, c.count)));
  }
}

// A file that grows while it is read: the bytes added are read, in the
// block where the old end was and beyond it, as pread reads them.
TEST(HostFile, AFileThatGrowsWhileItIsReadReadsOnIntoWhatWasAdded) {
  const int64_t size = kSizes[1];
  const std::string bytes = RandomBytes(size, 9), more = RandomBytes(300000, 10);
  TempDir dir;
  const fs::path path = dir / "f.bin";
  WriteFile(path, bytes);
  InputFile input(path);
  DiskHostFile file(input);
  ASSERT_TRUE(SameBytes(ReadThrough(file, 0, 2048), bytes.substr(0, 2048)));
  std::ofstream(path, std::ios::binary | std::ios::app) << more;
  for (const int64_t at : {size - 10, size + 70000, size + 299990})
    EXPECT_TRUE(SameBytes(ReadThrough(file, at, 200), Now(path, at, 200))) << at;
}

}  // namespace
}  // namespace dxtest
