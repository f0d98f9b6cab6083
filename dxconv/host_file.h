// The HostFile dxconv hands the filter: the six routines over a file
// descriptor it owns.
#pragma once

#include <cstdint>
#include <filesystem>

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
struct DiskHostFile {
  HostFile base;  // must stay first: the filter is given &base
  int fd;
  int64_t position = 0;
  // Bytes at and past `limit` read as the end of the file; -1 for none.
  int64_t limit = -1;

  explicit DiskHostFile(const InputFile &file, int64_t limit = -1);
  HostFile *host() { return &base; }
};

}  // namespace dxconv
