/*
 * Serves the filter's reads of a file on disk. An InputFile owns the descriptor and the cache;
 * each DiskHostFile over it adds its own position and limit. HostRead calls BlockCache::Read,
 * which copies block by block from the slots Block returns, and Block calls ReadAt on a miss. The
 * cache takes no lock, so HostFiles that share an InputFile must not read at the same time from
 * different threads.
 */
#include "dxconv/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "dxconv/error.h"

namespace dxconv {

InputFile::InputFile(const std::filesystem::path &path) {
  // Not blocking: a FIFO is refused below instead of waiting for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) throw Failure(ErrnoText("cannot open", errno));
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    // close may overwrite errno, so it is kept for the message. The failure paths close the
    // descriptor themselves because the destructor does not run when the constructor throws.
    const int err = errno;
    ::close(fd_);
    throw Failure(ErrnoText("cannot open", err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd_);
    throw Failure("is a directory");
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw Failure("not a regular file (the filter seeks in its input)");
  }
  size_ = st.st_size;
  mtime_ = st.st_mtim;
}

InputFile::~InputFile() { ::close(fd_); }

bool InputFile::Changed() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  return st.st_size != size_ || st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec;
}

int64_t ReadAt(int fd, char *buffer, uint64_t count, int64_t offset) {
  uint64_t done = 0;
  while (done < count) {
    const ssize_t n = pread(fd, buffer + done, count - done, off_t(offset + int64_t(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += uint64_t(n);
  }
  return int64_t(done);
}

// On a miss the least recently used slot is refilled; one not yet filled has used 0 and so goes
// first. The returned slot may be refilled by the next call, so its bytes must be copied before
// then.
const BlockCache::Slot *BlockCache::Block(int fd, int64_t index) {
  Slot *slot = &slots_[0];
  for (Slot &s : slots_) {
    if (s.index == index) {
      s.used = ++clock_;
      return &s;
    }
    if (s.used < slot->used) slot = &s;
  }
  if (!slot->data) slot->data.reset(new char[kBlock]);
  // Cleared before the read overwrites the data: after a failure the slot must not still pass for
  // its old block.
  slot->index = -1;
  const int64_t n = ReadAt(fd, slot->data.get(), kBlock, index * kBlock);
  if (n < 0) return nullptr;
  slot->index = index;
  slot->size = n;
  slot->used = ++clock_;
  return slot;
}

// A request may span blocks: 1000 bytes at offset 65000 take 536 from block 0 and 464 from the
// start of block 1.
int64_t BlockCache::Read(int fd, char *out, uint64_t count, int64_t offset) {
  uint64_t done = 0;
  while (done < count) {
    const int64_t at = offset + int64_t(done);
    const Slot *slot = Block(fd, at / kBlock);
    // A block that cannot be read whole may still give what was asked: the
    // error may lie beyond it.
    if (!slot) {
      const int64_t n = ReadAt(fd, out + done, count - done, at);
      return n < 0 ? -1 : int64_t(done) + n;
    }
    const int64_t from = at % kBlock;
    if (from >= slot->size) break;  // the end of the file
    const uint64_t n = std::min<uint64_t>(count - done, uint64_t(slot->size - from));
    std::memcpy(out + done, slot->data.get() + from, n);
    done += n;
    // A short block ends the file, so the next one is not tried.
    if (slot->size < kBlock) break;
  }
  return int64_t(done);
}

namespace {

DiskHostFile *Self(HostFile *f) { return reinterpret_cast<DiskHostFile *>(f); }

int32_t HostRead(HostFile *f, void *buffer, uint32_t count, uint32_t *got) {
  DiskHostFile *file = Self(f);
  uint64_t want = count;
  // With limit 1000 and position 900, a count of 512 becomes 100; a position past the limit gives
  // 0.
  if (file->limit >= 0) want = uint64_t(std::max<int64_t>(0, std::min<int64_t>(int64_t(want), file->limit - file->position)));
  const int64_t n = file->cache->Read(file->fd, static_cast<char *>(buffer), want, file->position);
  if (n < 0) return -1;
  file->position += n;
  *got = uint32_t(n);
  return 0;
}

int32_t Seek(DiskHostFile *file, int32_t origin, int64_t position) {
  int64_t base = 0;
  if (origin == 1) {
    base = file->position;
  } else if (origin == 2) {
    // The size is asked for at each seek, not taken from InputFile::size(), and the limit plays no
    // part in it.
    struct stat st {};
    if (fstat(file->fd, &st) != 0) return -1;
    base = st.st_size;
  } else if (origin != 0) {
    return -1;
  }
  if (position < -base) return -1;
  file->position = base + position;
  return 0;
}

int32_t HostSeek(HostFile *f, int32_t origin, int32_t position) { return Seek(Self(f), origin, position); }

int32_t HostTell(HostFile *f, int32_t *position) {
  const int64_t pos = Self(f)->position;
  // Fails rather than cut the value short; HostTell64 can still report it.
  if (pos > std::numeric_limits<int32_t>::max()) return -1;
  *position = int32_t(pos);
  return 0;
}

// Code 24 asks whether the 64-bit pair may be used: it may.
int32_t HostInfo(HostFile *, int32_t code, int32_t) { return code == HOST_FILE_INFO_CODE_64BIT ? 0 : -1; }

int32_t HostSeek64(HostFile *f, int32_t origin, int64_t position) { return Seek(Self(f), origin, position); }

int32_t HostTell64(HostFile *f, int64_t *position) {
  *position = Self(f)->position;
  return 0;
}

}  // namespace

// Holds the descriptor and the cache without owning them, so the InputFile must outlive this
// record.
DiskHostFile::DiskHostFile(const InputFile &file, int64_t limitAt)
    : base{}, fd(file.fd()), cache(&file.cache()), limit(limitAt) {
  base.read = HostRead;
  base.seek = HostSeek;
  base.tell = HostTell;
  base.info = HostInfo;
  base.seek64 = HostSeek64;
  base.tell64 = HostTell64;
}

}  // namespace dxconv
