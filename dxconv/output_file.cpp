#include "dxconv/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dxconv {

std::filesystem::path TemporaryPath(const std::filesystem::path &path, pid_t pid) {
  return path.parent_path() / ("." + path.filename().string() + "." + std::to_string(pid) + ".dxconv-tmp");
}

OutputFile::OutputFile(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  temporary_ = TemporaryPath(path_, getpid());
  const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw OutputFailure(ErrnoText(path_.string() + ": cannot write", errno));
  stream_ = fdopen(fd, "w");
  if (!stream_) {
    const int err = errno;
    ::close(fd);
    ::unlink(temporary_.c_str());
    throw OutputFailure(ErrnoText(path_.string() + ": cannot write", err));
  }
}

OutputFile::~OutputFile() {
  if (stream_) std::fclose(stream_);
  if (!committed_) ::unlink(temporary_.c_str());
}

void OutputFile::Commit() {
  const bool failed = std::fflush(stream_) != 0 || std::ferror(stream_);
  const int err = errno;
  const bool closeFailed = std::fclose(stream_) != 0;
  const int closeErr = errno;
  stream_ = nullptr;
  if (failed || closeFailed)
    throw OutputFailure(ErrnoText(path_.string() + ": cannot write", failed ? err : closeErr));
  if (::rename(temporary_.c_str(), path_.c_str()) != 0)
    throw OutputFailure(ErrnoText(path_.string() + ": cannot write", errno));
  committed_ = true;
}

void FlushStream(std::FILE *stream, const std::string &name) {
  if (std::fflush(stream) != 0 || std::ferror(stream))
    throw OutputFailure(ErrnoText(name + ": cannot write", errno));
}

}  // namespace dxconv
