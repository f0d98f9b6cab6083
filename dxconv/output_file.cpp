#include "dxconv/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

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

// The longest file name most file systems take (NAME_MAX).
constexpr size_t kNameMax = 255;

// The hidden name beside `path` that `id` keeps apart from any other.
std::filesystem::path TemporaryBeside(const std::filesystem::path &path, const std::string &id) {
  // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) of the
  // same string built with operator+.
  std::string tail = ".";
  tail += id;
  tail += ".dxconv-tmp";
  std::string name = ".";
  name += path.filename().string();
  // A long output name is cut, so that the temporary one stays legal.
  if (name.size() + tail.size() > kNameMax) name.resize(kNameMax - tail.size());
  name += tail;
  return path.parent_path() / name;
}

// Whether this thread has an output open under the name of the process id
// alone (only a main thread ever has), and how many outputs the process
// has named otherwise.
thread_local bool plainNameTaken = false;
std::atomic<uint64_t> otherNames{0};

// The descriptor of this process that `link` is, or -1: a link in its
// directory of descriptors, however it is reached (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N, /proc/PID/fd/N with its own id).  What such a link
// says ("pipe:[N]", or the path the file had when it was opened) is no
// path to write.
int OwnDescriptor(const std::filesystem::path &link) {
  const std::string name = link.filename().string();
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return -1;
  std::error_code ec;
  const std::filesystem::path directory =
      std::filesystem::canonical(link.has_parent_path() ? link.parent_path() : ".", ec);
  if (ec) return -1;
  const std::string process = "/proc/" + std::to_string(getpid());
  if (directory != process + "/fd" && directory != process + "/task/" + std::to_string(gettid()) + "/fd") return -1;
  return std::stoi(name);
}

}  // namespace

bool SameFile(const std::filesystem::path &a, const std::filesystem::path &b) {
  struct stat x {}, y {};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

std::filesystem::path TemporaryPath(const std::filesystem::path &path, pid_t pid) {
  return TemporaryBeside(path, std::to_string(pid));
}

std::filesystem::path OutputTarget(const std::filesystem::path &path) {
  namespace fs = std::filesystem;
  // As many links in a row as Linux follows (a longer chain is left as a
  // link, and refused).
  constexpr int kMaxLinks = 40;
  fs::path target = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    std::error_code ec;
    if (!fs::is_symlink(target, ec) || OwnDescriptor(target) >= 0) break;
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
  int own = -1;  // the descriptor of this process the output is written to
  if (found && S_ISLNK(st.st_mode)) {
    target = OutputTarget(path_);
    own = OwnDescriptor(target);
    std::error_code ec;
    if (own < 0 && fs::is_symlink(target, ec)) throw OutputFailure(ErrnoText(name + ": cannot write", ELOOP));
    found = own < 0 && ::stat(target.c_str(), &st) == 0;
  }
  // A directory is refused before anything is converted, not by the rename
  // at the end (with a slash, the temporary file would go inside it).
  if (found && S_ISDIR(st.st_mode)) throw OutputFailure(ErrnoText(name + ": cannot write", EISDIR));
  // A name that ends in a slash names a directory, there or not: the
  // directory would be made, and the rename at the end fail on it.
  if (!found && path_.native().ends_with('/')) throw OutputFailure(ErrnoText(name + ": cannot write", EISDIR));
  // A device or a pipe (-o /dev/null), or a descriptor of this process
  // (-o /dev/stdout), is written in place, since renaming over it would
  // put a file there.
  if (own >= 0 || (found && !S_ISREG(st.st_mode))) {
    direct_ = true;
    temporary_ = target;
  } else {
    final_ = target;
    // Outputs open at once, on other threads or in the same one, never
    // share a temporary name.  One on a process's main thread while no
    // other is open there has the name of the process id alone, by which
    // dxconv and the Python package remove what a conversion they stopped
    // was writing; any other has the thread's id and a count as well.
    const pid_t pid = getpid();
    plainName_ = gettid() == pid && !plainNameTaken;
    temporary_ = plainName_ ? TemporaryPath(target, pid)
                            : TemporaryBeside(target, std::to_string(pid) + "-" + std::to_string(gettid()) + "-" +
                                                          std::to_string(++otherNames));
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
      // A directory that cannot be made says why; a name there that is no
      // directory (a link to nothing) is the open's to tell.
      if (ec && ec != std::errc::file_exists) {
        errno = ec.value();
        return -1;
      }
      fd = ::open(file, flags, 0666);
    }
    return fd;
  };
  // Written at the descriptor's offset (after what >> keeps), through a
  // descriptor of its own that Commit closes.
  int fd = own >= 0 ? ::fcntl(own, F_DUPFD_CLOEXEC, 0) : -1;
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
  if (fd < 0 && own < 0) {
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
  if (plainName_) plainNameTaken = true;
}

OutputFile::~OutputFile() {
  if (plainName_) plainNameTaken = false;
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
