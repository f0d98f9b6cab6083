// A regular file mapped read-only, so that the host file copies its bytes
// once, from the page cache into the filter's buffer, where a read(2) into
// a block of our own and a copy from there cost two copies.
//
// A mapped file can shrink under us (truncated by another process): its
// pages past the new end then fault with SIGBUS instead of reading short.
// Every copy from the mapping therefore runs under a guard: a SIGBUS inside
// the mapping during the copy makes Copy return false, and the caller reads
// that part with pread(2) as if the file had never been mapped.  The guard
// is a SIGBUS handler installed for the process the first time a file is
// mapped; it passes every other SIGBUS on to the handler it replaced (or to
// the default action).  A file is not mapped while some other handler has
// since taken SIGBUS over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dxconv {

class FileMapping {
 public:
  // Maps the first `size` bytes of `fd`; null when they cannot be mapped
  // (or SIGBUS is not ours to guard), and the file is then read as before.
  static std::unique_ptr<FileMapping> Map(int fd, int64_t size);
  ~FileMapping();
  FileMapping(const FileMapping &) = delete;
  FileMapping &operator=(const FileMapping &) = delete;

  int64_t size() const { return size_; }
  // Copies `count` bytes at `offset` (within the mapping) to `out`; false
  // when the file no longer holds them (it was truncated).
  bool Copy(char *out, int64_t offset, size_t count) const;
  // Gives back the pages of `count` bytes at `offset` (a multiple of the
  // page size): they stay in the page cache, but no longer count in this
  // process's resident size, which stays flat however long the file.
  void Release(int64_t offset, int64_t count) const;

 private:
  FileMapping(const char *data, int64_t size) : data_(data), size_(size) {}
  const char *data_;
  int64_t size_;
};

}  // namespace dxconv
