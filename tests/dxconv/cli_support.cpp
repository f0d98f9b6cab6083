/*
 * Runs dxconv as a child process and looks at what it leaves behind. A child is forked, has its
 * standard streams redirected and then becomes dxconv through Exec, while the parent collects its
 * status with waitpid and reads its error text from a file in a TempDir. The scans of directories
 * and of /proc work from outside: they show whether an output is still unfinished or a process
 * group still has live members, and WaitFor can poll such a condition.
 */
#include "cli_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "dxfilter/dxfilter.h"

namespace dxtest {
namespace fs = std::filesystem;

std::string FakeDocument(char first) {
  // The first byte and DX_BODY_START - 1 zero bytes fill the header exactly (1 + 117 = 118), so
  // the text starts where the body does.
  return first + std::string(DX_BODY_START - 1, '\0') + "Some text.|J\r\n";
}

std::vector<std::string> Leftovers(const fs::path &dir) {
  std::vector<std::string> left;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().find("dxconv-tmp") != std::string::npos) left.push_back(it->path());
  return left;
}

std::vector<std::string> Unfinished(const fs::path &dir) {
  std::vector<std::string> found = Leftovers(dir);
  std::error_code ec;
  // The links in /proc hold resolved paths, hence the canonical form; the final slash keeps /tmp/a
  // from matching /tmp/ab. A directory that does not exist yet fails here and yields just the
  // named leftovers.
  const std::string prefix = fs::canonical(dir, ec).string() + "/";
  if (ec) return found;
  // Such a file shows in /proc/PID/fd as "DIRECTORY/#INODE (deleted)".
  const std::string_view deleted = " (deleted)";
  for (const auto &process : fs::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdError;
    for (const auto &fd : fs::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      const std::string target = fs::read_symlink(fd.path(), linkError).string();
      if (linkError || !target.starts_with(prefix) || !target.ends_with(deleted)) continue;
      const std::string name = fs::path(target.substr(0, target.size() - deleted.size())).filename().string();
      if (name.starts_with('#')) found.push_back(target);
    }
  }
  return found;
}

std::vector<pid_t> LiveInGroup(pid_t group) {
  std::vector<pid_t> live;
  DIR *proc = opendir("/proc");
  if (!proc) return live;
  while (const dirent *e = readdir(proc)) {
    // atoi gives 0 for names such as "self", which drops every entry that is not a process.
    const pid_t pid = pid_t(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = ReadFile(fs::path("/proc") / e->d_name / "stat");
    // pid (name) state ppid pgrp ...; the name may hold anything, so the
    // fields are read after its last parenthesis.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // For "12 (a) b) S 1 12" the scan starts after the second parenthesis and reads S, 1 and 12.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') live.push_back(pid);
  }
  closedir(proc);
  return live;
}

bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The clock is read only after a failed check, so even a limit of 0 checks once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

[[noreturn]] void Exec(const std::vector<std::string> &args) {
  std::vector<char *> argv{const_cast<char *>(DXCONV_BIN)};
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(DXCONV_BIN, argv.data());
  _exit(127);
}

void Redirect(int fd, const fs::path &path, int flags) {
  const int f = open(path.c_str(), flags, 0644);
  dup2(f, fd);
  close(f);
}

}  // namespace

Background::Background(const std::vector<std::string> &args) {
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    Redirect(0, "/dev/null", O_RDONLY);
    Redirect(1, "/dev/null", O_WRONLY);
    Redirect(2, dir_ / "err", O_WRONLY | O_CREAT | O_TRUNC);
    Exec(args);
  }
  // Also here, so that the group exists before the test signals it.
  setpgid(pid_, pid_);
}

Background::~Background() {
  // After a failed fork pid_ is -1, and its negation would address process 1.
  if (pid_ <= 0) return;
  // The negative id reaches dxconv's children too, even when Wait has already collected dxconv
  // itself.
  kill(-pid_, SIGKILL);
  if (!reaped_) waitpid(pid_, nullptr, 0);
}

int Background::Wait() {
  int status = 0;
  waitpid(pid_, &status, 0);
  reaped_ = true;
  return status;
}

std::string Background::err() const { return ReadFile(dir_ / "err"); }

RunResult RunDxconvTo(const fs::path &out, const std::vector<std::string> &args, uint64_t fileLimit) {
  TempDir dir;
  const pid_t pid = fork();
  if (pid == 0) {
    Redirect(0, "/dev/null", O_RDONLY);
    Redirect(1, out, O_WRONLY | O_CREAT | O_TRUNC);
    Redirect(2, dir / "err", O_WRONLY | O_CREAT | O_TRUNC);
    if (fileLimit) {
      const rlimit limit{fileLimit, fileLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    Exec(args);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {code, "", ReadFile(dir / "err")};
}

}  // namespace dxtest
