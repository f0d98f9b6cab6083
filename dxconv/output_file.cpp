#include "dxconv/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dxconv {

std::filesystem::path TemporaryPath(const std::filesystem::path &path, pid_t pid) {
  std::string name = ".";
  name += path.filename().string();
  name += '.';
  name += std::to_string(pid);
  name += ".dxconv-tmp";
  return path.parent_path() / name;
}

std::filesystem::path OutputTarget(const std::filesystem::path &path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

OutputFile::OutputFile(std::filesystem::path path) : path_(std::move(path)) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A device or a pipe (-o /dev/null) is written in place, since renaming
  // over it would put a file there.
  const fs::path target = OutputTarget(path_);
  const fs::file_status status = fs::status(target, ec);
  if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
    direct_ = true;
    temporary_ = target;
  } else {
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    final_ = target;
    temporary_ = TemporaryPath(target, getpid());
  }
  const int flags = direct_ ? O_WRONLY | O_TRUNC | O_CLOEXEC : O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  const int fd = ::open(temporary_.c_str(), flags, 0666);
  if (fd < 0) throw OutputFailure(ErrnoText(path_.string() + ": cannot write", errno));
  stream_ = fdopen(fd, "w");
  if (!stream_) {
    const int err = errno;
    ::close(fd);
    if (!direct_) ::unlink(temporary_.c_str());
    throw OutputFailure(ErrnoText(path_.string() + ": cannot write", err));
  }
}

OutputFile::~OutputFile() {
  if (stream_) std::fclose(stream_);
  if (!committed_ && !direct_) ::unlink(temporary_.c_str());
}

void OutputFile::Commit() {
  const bool failed = std::fflush(stream_) != 0 || std::ferror(stream_);
  const int err = errno;
  const bool closeFailed = std::fclose(stream_) != 0;
  const int closeErr = errno;
  stream_ = nullptr;
  if (failed || closeFailed)
    throw OutputFailure(ErrnoText(path_.string() + ": cannot write", failed ? err : closeErr));
  if (!direct_ && ::rename(temporary_.c_str(), final_.c_str()) != 0)
    throw OutputFailure(ErrnoText(path_.string() + ": cannot write", errno));
  committed_ = true;
}

void FlushStream(std::FILE *stream, const std::string &name) {
  if (std::fflush(stream) != 0 || std::ferror(stream))
    throw OutputFailure(ErrnoText(name + ": cannot write", errno));
}

}  // namespace dxconv
