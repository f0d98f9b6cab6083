// The HostFile dxconv hands the filter: the six routines over a file
// descriptor it owns.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <filesystem>

#include "dxfilter/dxfilter.h"

namespace dxconv {

// The bytes of one file in blocks of 64 KiB, each read whole by one pread
// and kept for a while: the filter reads in small pieces (2 KiB by
// default), and a resume reads the start of the file (the open looks at
// its first byte), the last ruler and the stop position again; a few
// blocks kept serve all of these from memory.
class BlockCache {
 public:
  static constexpr int64_t kBlock = 64 * 1024;
  static constexpr size_t kSlots = 4;

  // Copies up to `count` bytes at `offset` from the file `fd`, fewer only
  // at its end; -1 on a read error.
  int64_t Read(int fd, char *out, uint64_t count, int64_t offset);

 private:
  struct Slot {
    int64_t index = -1;  // of the block held; -1 for none
    int64_t size = 0;    // its bytes (fewer than kBlock: the end of the file)
    uint64_t used = 0;   // when it was last used, for the choice of a slot to reuse
    std::unique_ptr<char[]> data;
  };
  // The slot that holds block `index`, read on a miss; null when it cannot
  // be read.
  const Slot *Block(int fd, int64_t index);

  std::array<Slot, kSlots> slots_;
  uint64_t clock_ = 0;
};

// Reads up to `count` bytes at `offset`, fewer only at the end of the
// file; -1 on an error, with errno set.
int64_t ReadAt(int fd, char *buffer, uint64_t count, int64_t offset);

// Opens `path` read-only; throws Failure with the reason (missing,
// unreadable, a directory, a pipe or a device).
class InputFile {
 public:
  explicit InputFile(const std::filesystem::path &path);
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  int fd() const { return fd_; }
  int64_t size() const { return size_; }
  // Whether the file's size or modification time is no longer what it was
  // when it was opened: someone wrote it while it was read, and what was
  // read may be part old and part new.
  bool Changed() const;
  // Shared by every HostFile over this file.
  BlockCache &cache() const { return cache_; }

 private:
  int fd_ = -1;
  int64_t size_ = 0;
  struct timespec mtime_ {};
  mutable BlockCache cache_;
};

// One HostFile over an InputFile.  The record begins with the HostFile, as
// the filter expects, and keeps its own file position; reads go through the
// InputFile's BlockCache, so several HostFiles share one descriptor and the
// bytes already read.
struct DiskHostFile {
  HostFile base;  // must stay first: the filter is given &base
  int fd;
  BlockCache *cache;
  int64_t position = 0;
  // Bytes at and past `limit` read as the end of the file; -1 for none.
  int64_t limit = -1;

  explicit DiskHostFile(const InputFile &file, int64_t limit = -1);
  HostFile *host() { return &base; }
};

}  // namespace dxconv
