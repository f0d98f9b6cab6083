#include "dxconv/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "dxconv/message.h"

namespace dxconv {
namespace {

// A file of no name is named by linking /proc/self/fd/N, which an
// unprivileged process may do; without /proc it could not be named at all,
// so a new output is then written under a temporary name.  Looked at once.
bool CanLinkUnnamed() {
  static std::atomic<int> known{0};  // 0 not looked at yet, 1 yes, 2 no
  int state = known.load(std::memory_order_relaxed);
  if (state == 0) {
    state = ::access("/proc/self/fd", X_OK) == 0 ? 1 : 2;
    known.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

}  // namespace

// The longest file name most file systems take (NAME_MAX).
constexpr size_t kNameMax = 255;

std::filesystem::path TemporaryPath(const std::filesystem::path &path, pid_t pid) {
  // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) of the
  // same string built with operator+.
  std::string tail = ".";
  tail += std::to_string(pid);
  tail += ".dxconv-tmp";
  std::string name = ".";
  name += path.filename().string();
  // A long output name is cut, so that the temporary one stays legal; the
  // process id keeps it apart from any other.
  if (name.size() + tail.size() > kNameMax) name.resize(kNameMax - tail.size());
  name += tail;
  return path.parent_path() / name;
}

std::filesystem::path OutputTarget(const std::filesystem::path &path) {
  namespace fs = std::filesystem;
  // As many links in a row as Linux follows (a longer chain is left as a
  // link, and refused).
  constexpr int kMaxLinks = 40;
  fs::path target = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    std::error_code ec;
    if (!fs::is_symlink(target, ec)) break;
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    // A link that names a file not there yet (dangling) is followed too.
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

OutputFile::OutputFile(std::filesystem::path path, OutputNamed named) : path_(std::move(path)) {
  namespace fs = std::filesystem;
  const std::string name = Quoted(path_.string());
  // One lstat answers for the usual output, a file or nothing yet (in a
  // batch every path looked up costs); only a link goes the longer way.
  struct stat st {};
  fs::path target = path_;
  bool found = ::lstat(path_.c_str(), &st) == 0;
  // What replaces the file is renamed or linked at the name itself, which
  // never follows a link put there after this look.
  if (named == OutputNamed::kByDxconv && found && S_ISLNK(st.st_mode))
    throw OutputFailure(name + ": cannot write: it is a symbolic link (not followed for a file dxconv names itself)");
  if (named == OutputNamed::kByDxconv && found && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    throw OutputFailure(name + ": cannot write: it is not a regular file");
  if (found && S_ISLNK(st.st_mode)) {
    target = OutputTarget(path_);
    std::error_code ec;
    if (fs::is_symlink(target, ec)) throw OutputFailure(ErrnoText(name + ": cannot write", ELOOP));
    found = ::stat(target.c_str(), &st) == 0;
  }
  // A device or a pipe (-o /dev/null) is written in place, since renaming
  // over it would put a file there.
  if (found && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    direct_ = true;
    temporary_ = target;
  } else {
    final_ = target;
    temporary_ = TemporaryPath(target, getpid());
    // A file that is replaced keeps its permissions (a read-only one stays
    // read-only); only the permission bits, never set-user-ID and the like.
    if (found && S_ISREG(st.st_mode)) mode_ = st.st_mode & 0777;
  }
  // The directories of the output as named are made when they are missing
  // (or another process has just made them); those a link points into are
  // not, and the second open says why that one fails.
  const auto openMakingDirectories = [&](const char *file, int flags) {
    int fd = ::open(file, flags, 0666);
    if (fd < 0 && errno == ENOENT && path_.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(path_.parent_path(), ec);
      fd = ::open(file, flags, 0666);
    }
    return fd;
  };
  int fd = -1;
  // A new file costs its directory one entry this way, made when the file
  // is complete, where a temporary name costs one made and one removed,
  // each under the directory's lock; and a conversion killed halfway
  // leaves nothing behind.  A file system that has no files of no name
  // (O_TMPFILE) says so here, and the output takes a temporary name.
  if (!found && !direct_ && CanLinkUnnamed()) {
    const fs::path directory = final_.has_parent_path() ? final_.parent_path() : fs::path(".");
    fd = openMakingDirectories(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC);
    unnamed_ = fd >= 0;
  }
  if (fd < 0) {
    const int flags = direct_ ? O_WRONLY | O_TRUNC | O_CLOEXEC : O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    fd = openMakingDirectories(temporary_.c_str(), flags);
  }
  if (fd < 0) throw OutputFailure(ErrnoText(name + ": cannot write", errno));
  stream_ = fdopen(fd, "w");
  if (!stream_) {
    const int err = errno;
    ::close(fd);
    if (!direct_ && !unnamed_) ::unlink(temporary_.c_str());
    throw OutputFailure(ErrnoText(name + ": cannot write", err));
  }
  Unbuffer(stream_);
}

OutputFile::~OutputFile() {
  if (stream_) std::fclose(stream_);
  if (!committed_ && !direct_ && !unnamed_) ::unlink(temporary_.c_str());
}

int OutputFile::LinkUnnamed(int fd) {
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, final_.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != EEXIST) return errno;
  // Another file took the name since it was looked up: it is replaced, as
  // it would have been by a rename, through a temporary name.
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  if (::rename(temporary_.c_str(), final_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary_.c_str());
    return err;
  }
  return 0;
}

void OutputFile::Commit() {
  const bool failed = std::fflush(stream_) != 0 || std::ferror(stream_);
  const int err = errno;
  // A file of no name is named while still open: until then it is in no
  // directory.
  const int linkErr = unnamed_ && !failed ? LinkUnnamed(fileno(stream_)) : 0;
  const bool closeFailed = std::fclose(stream_) != 0;
  const int closeErr = errno;
  stream_ = nullptr;
  const std::string name = Quoted(path_.string());
  if (failed || linkErr) throw OutputFailure(ErrnoText(name + ": cannot write", failed ? err : linkErr));
  if (closeFailed) {
    if (unnamed_) ::unlink(final_.c_str());  // linked, but its last bytes may not be there
    throw OutputFailure(ErrnoText(name + ": cannot write", closeErr));
  }
  if (!unnamed_) {
    if (mode_ && ::chmod(temporary_.c_str(), *mode_) != 0)
      throw OutputFailure(ErrnoText(name + ": cannot keep the mode of the file it replaces", errno));
    if (!direct_ && ::rename(temporary_.c_str(), final_.c_str()) != 0)
      throw OutputFailure(ErrnoText(name + ": cannot write", errno));
  }
  committed_ = true;
}

void Unbuffer(std::FILE *stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

void FlushStream(std::FILE *stream, const std::string &name) {
  if (std::fflush(stream) != 0 || std::ferror(stream))
    throw OutputFailure(ErrnoText(Quoted(name) + ": cannot write", errno));
}

}  // namespace dxconv
