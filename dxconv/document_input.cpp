/*
 * Gives the session one interface over a file or a buffer. File and Memory build the input, ReadAt
 * and Detect look at its bytes directly, and Open makes a HostFile with its own position. For a
 * buffer, MemoryInput fills the HostFile's function slots with the Mem routines. Whether file_ is
 * set decides which kind is in use.
 */
#include "dxconv/document_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "dxconv/error.h"
#include "dxconv/host_file.h"

namespace dxconv {
namespace {

class DiskInput final : public OpenHostFile {
 public:
  DiskInput(const InputFile &file, int64_t limit) : file_(file, limit) {}
  HostFile *host() override { return file_.host(); }

 private:
  DiskHostFile file_;
};

// The six routines over a buffer: reads are copies, nothing can fail but a
// seek before the start.
struct MemoryHostFile {
  HostFile base;  // must stay first: the filter is given &base
  std::span<const unsigned char> bytes;
  int64_t limit;  // the readable end
  int64_t position = 0;
};

MemoryHostFile *Self(HostFile *f) { return reinterpret_cast<MemoryHostFile *>(f); }

int32_t MemRead(HostFile *f, void *buffer, uint32_t count, uint32_t *got) {
  MemoryHostFile *m = Self(f);
  // A seek may leave the position past the limit; the difference is then held at 0 and the read
  // succeeds with no bytes. With limit 100 and position 90, a count of 64 copies 10.
  const int64_t left = std::max<int64_t>(0, m->limit - m->position);
  const auto n = size_t(std::min<int64_t>(count, left));
  if (n) std::memcpy(buffer, m->bytes.data() + m->position, n);
  m->position += int64_t(n);
  *got = uint32_t(n);
  return 0;
}

// Origin 0 counts from the start, 1 from the position and 2 from the end of the whole buffer, not
// from the limit.
int32_t MemSeekTo(MemoryHostFile *m, int32_t origin, int64_t position) {
  int64_t base = 0;
  if (origin == 1)
    base = m->position;
  else if (origin == 2)
    base = int64_t(m->bytes.size());
  else if (origin != 0)
    return -1;
  // With base 100, -100 lands on 0 and -101 is refused with the position unmoved; a target past
  // the end is accepted.
  if (position < -base) return -1;
  m->position = base + position;
  return 0;
}

int32_t MemSeek(HostFile *f, int32_t origin, int32_t position) { return MemSeekTo(Self(f), origin, position); }
int32_t MemSeek64(HostFile *f, int32_t origin, int64_t position) { return MemSeekTo(Self(f), origin, position); }

int32_t MemTell(HostFile *f, int32_t *position) {
  if (Self(f)->position > std::numeric_limits<int32_t>::max()) return -1;
  *position = int32_t(Self(f)->position);
  return 0;
}

int32_t MemTell64(HostFile *f, int64_t *position) {
  *position = Self(f)->position;
  return 0;
}

int32_t MemInfo(HostFile *, int32_t code, int32_t) { return code == HOST_FILE_INFO_CODE_64BIT ? 0 : -1; }

class MemoryInput final : public OpenHostFile {
 public:
  MemoryInput(std::span<const unsigned char> bytes, int64_t limit) : file_{} {
    file_.base.read = MemRead;
    file_.base.seek = MemSeek;
    file_.base.tell = MemTell;
    file_.base.info = MemInfo;
    file_.base.seek64 = MemSeek64;
    file_.base.tell64 = MemTell64;
    file_.bytes = bytes;
    // A negative limit means the whole buffer, and one beyond its end is cut back, so MemRead
    // stays inside the bytes: 5000 over 1000 bytes becomes 1000.
    file_.limit = limit < 0 ? int64_t(bytes.size()) : std::min<int64_t>(limit, int64_t(bytes.size()));
  }
  HostFile *host() override { return &file_.base; }

 private:
  MemoryHostFile file_;
};

}  // namespace

DocumentInput DocumentInput::File(const std::filesystem::path &path) {
  DocumentInput input;
  input.file_ = std::make_unique<InputFile>(path);
  input.size_ = input.file_->size();
  input.title_ = path.filename().string();
  input.source_ = path.string();
  return input;
}

DocumentInput DocumentInput::Memory(std::span<const unsigned char> bytes, std::string name) {
  DocumentInput input;
  input.bytes_ = bytes;
  input.size_ = int64_t(bytes.size());
  input.title_ = std::filesystem::path(name).filename().string();
  input.source_ = std::move(name);
  return input;
}

// Defaulted here because the header only declares InputFile, and the unique_ptr needs the full
// type to delete it.
DocumentInput::DocumentInput(DocumentInput &&) noexcept = default;
DocumentInput &DocumentInput::operator=(DocumentInput &&) noexcept = default;
DocumentInput::~DocumentInput() = default;

bool DocumentInput::Changed() const { return file_ && file_->Changed(); }

size_t DocumentInput::ReadAt(int64_t offset, std::span<unsigned char> out) const {
  if (!file_) {
    if (offset >= size_) return 0;
    const size_t n = std::min<size_t>(out.size(), size_t(size_ - offset));
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
  }
  size_t done = 0;
  while (done < out.size()) {
    // pread may return less than asked, so it is repeated until the span is full or the file ends.
    // It bypasses the BlockCache.
    const ssize_t n = pread(file_->fd(), out.data() + done, out.size() - done, off_t(offset + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(ErrnoText("cannot read", errno));
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

// A disk HostFile borrows the descriptor and cache of the InputFile in file_, so it must not be
// used after this input is destroyed.
std::unique_ptr<OpenHostFile> DocumentInput::Open(int64_t limit) const {
  if (file_) return std::make_unique<DiskInput>(*file_, limit);
  return std::make_unique<MemoryInput>(bytes_, limit);
}

// Size 0 passes, so an empty file is not refused here.
void CheckDocumentLength(int64_t size) {
  if (size > 0 && size < DX_BODY_START)
    throw Failure("too short for a DX document (" + std::to_string(size) + (size == 1 ? " byte" : " bytes") +
                  ", less than the " + std::to_string(int(DX_BODY_START)) + "-byte header)");
}

Detection Detect(const DocumentInput &input) {
  std::vector<unsigned char> prefix(size_t(std::min<int64_t>(input.size(), int64_t(kDetectPrefix))));
  // Shrinks to what was read, which is less if the file was cut since it was opened.
  prefix.resize(input.ReadAt(0, prefix));
  return DetectDocument(prefix, uint64_t(input.size()));
}

}  // namespace dxconv
