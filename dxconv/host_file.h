// The HostFile dxconv hands the filter: the six routines over a file
// descriptor it owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "dxfilter/dxfilter.h"

namespace dxconv {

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

 private:
  int fd_ = -1;
  int64_t size_ = 0;
};

// One HostFile over an InputFile.  The record begins with the HostFile, as
// the filter expects, and keeps its own file position: reads use pread, so
// several HostFiles can share one descriptor.
//
// The filter reads in small pieces (2 KiB by default), a system call each.
// So a read that goes on from where the last one ended reads ahead by as
// much as has been read in a row, up to 64 KiB, and what follows is served
// from memory; the first read after a seek, as a resume makes, still costs
// only what it asks for.
struct DiskHostFile {
  HostFile base;  // must stay first: the filter is given &base
  int fd;
  int64_t position = 0;
  // Bytes at and past `limit` read as the end of the file; -1 for none.
  int64_t limit = -1;

  static constexpr uint64_t kMaxAhead = 64 * 1024;
  std::vector<char> ahead;  // the file's bytes from aheadStart on, never past the limit
  int64_t aheadStart = 0;
  int64_t lastEnd = -1;  // where the last read ended
  uint64_t inRow = 0;    // bytes read in a row up to there

  explicit DiskHostFile(const InputFile &file, int64_t limit = -1);
  HostFile *host() { return &base; }
};

}  // namespace dxconv
