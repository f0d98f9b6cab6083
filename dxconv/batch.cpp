#include "dxconv/batch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "dxconv/output_file.h"

namespace dxconv {
namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int signal) { interrupted = signal; }

// The bar on a terminal; lines printed through it go above it.
class Progress {
 public:
  Progress(bool enabled, size_t total) : enabled_(enabled), total_(total) { Draw(); }
  ~Progress() { Close(); }
  void Close() {
    Clear();
    enabled_ = false;
  }

  void Print(const std::string &line) {
    Clear();
    std::fprintf(stderr, "%s\n", line.c_str());
    Draw();
  }
  void Step(const std::string &name) {
    ++done_;
    last_ = name;
    Draw();
  }

 private:
  void Clear() {
    if (enabled_) std::fputs("\r\x1b[K", stderr);
  }
  void Draw() {
    if (!enabled_) return;
    constexpr size_t kWidth = 30;
    const size_t filled = total_ ? done_ * kWidth / total_ : kWidth;
    std::string bar(filled, '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "\r\x1b[K[%s] %zu/%zu %s", bar.c_str(), done_, total_, last_.c_str());
    std::fflush(stderr);
  }

  bool enabled_;
  size_t total_, done_ = 0;
  std::string last_;
};

struct Child {
  const Job *job;
  pid_t pid;
  int pipe;
  std::string message;
  Clock::time_point deadline;
  bool eof = false;
  bool timedOut = false;
};

void RunInChild(const Job &job, int pipe, const JobFunction &convert) {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  int status = 0;
  {
    const std::optional<std::string> failure = convert(job);
    if (failure) {
      const std::string line = *failure;
      [[maybe_unused]] ssize_t n = write(pipe, line.data(), line.size());
      status = 1;
    }
  }
  ::close(pipe);
  std::fflush(stdout);
  _exit(status);
}

// Takes what the child has written on its pipe, once; eof is set when the
// pipe is closed (or fails).
void ReadMessage(Child &c) {
  char buf[512];
  const ssize_t n = read(c.pipe, buf, sizeof buf);
  if (n > 0)
    c.message.append(buf, size_t(n));
  else if (n == 0 || errno != EINTR)
    c.eof = true;
}

// The line that reports how a child ended, or nothing when it succeeded.
std::optional<std::string> Outcome(const Child &c, int status, unsigned timeout) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (c.timedOut) return c.job->name + ": timed out after " + std::to_string(timeout) + " s";
  // A reader of standard output that went away (dxconv | head) is no
  // failure worth a line, as with any filter in a pipeline.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE && !c.job->output) return std::string();
  if (WIFSIGNALED(status))
    return c.job->name + ": the conversion crashed (" + strsignal(WTERMSIG(status)) + ")";
  if (!c.message.empty()) return c.message;
  return c.job->name + ": the conversion failed";
}

}  // namespace

size_t RunBatch(const std::vector<Job> &jobs, const BatchOptions &options, const JobFunction &convert) {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  struct sigaction oldInt {}, oldTerm {};
  sigaction(SIGINT, &action, &oldInt);
  sigaction(SIGTERM, &action, &oldTerm);

  Progress progress(options.progress, jobs.size());
  std::vector<Child> running;
  size_t next = 0, failed = 0;
  const unsigned width = std::max(1u, options.jobs);

  const auto finish = [&](Child &c, int status) {
    auto line = Outcome(c, status, options.timeout);
    if (!line && options.onSuccess) line = options.onSuccess(*c.job);
    if (line) {
      ++failed;
      if (!line->empty()) progress.Print("dxconv: " + *line);
      if (c.job->output) ::unlink(TemporaryPath(OutputTarget(*c.job->output), c.pid).c_str());
    }
    ::close(c.pipe);
    progress.Step(c.job->name);
  };

  while ((next < jobs.size() || !running.empty()) && !interrupted) {
    while (running.size() < width && next < jobs.size()) {
      const Job &job = jobs[next++];
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
        ++failed;
        progress.Print("dxconv: " + job.name + ": cannot start a conversion: " + std::strerror(errno));
        continue;
      }
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        ::close(fds[0]);
        for (const Child &sibling : running) ::close(sibling.pipe);
        RunInChild(job, fds[1], convert);
      }
      ::close(fds[1]);
      if (pid < 0) {
        ::close(fds[0]);
        ++failed;
        progress.Print("dxconv: " + job.name + ": cannot start a conversion: " + std::strerror(errno));
        continue;
      }
      const auto limit = options.timeout ? std::chrono::seconds(options.timeout) : std::chrono::hours(24 * 365);
      running.push_back({&job, pid, fds[0], {}, Clock::now() + limit});
    }
    if (running.empty()) continue;

    // Wait for a child to write or exit (its pipe closes), or for a deadline.
    const auto now = Clock::now();
    auto wait = std::chrono::milliseconds(500);
    std::vector<pollfd> polls;
    for (const Child &c : running) {
      polls.push_back({c.pipe, POLLIN, 0});
      if (!c.timedOut)
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now) +
                                  std::chrono::milliseconds(1));
    }
    poll(polls.data(), polls.size(), int(std::max<long>(0, wait.count())));
    for (size_t i = 0; i < running.size(); ++i) {
      if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadMessage(running[i]);
    }
    for (Child &c : running) {
      if (!c.timedOut && Clock::now() >= c.deadline) {
        kill(c.pid, SIGKILL);
        c.timedOut = true;
      }
    }
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      const pid_t done = waitpid(it->pid, &status, it->eof ? 0 : WNOHANG);
      if (done == it->pid) {
        // It may have written its message and exited since the poll.
        while (!it->eof) ReadMessage(*it);
        finish(*it, status);
        it = running.erase(it);
      } else {
        ++it;
      }
    }
  }

  if (interrupted) {
    for (Child &c : running) kill(c.pid, SIGKILL);
    for (Child &c : running) {
      waitpid(c.pid, nullptr, 0);
      if (c.job->output) ::unlink(TemporaryPath(OutputTarget(*c.job->output), c.pid).c_str());
      ::close(c.pipe);
    }
    const int signal = interrupted;
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    progress.Close();
    raise(signal);
    _exit(128 + signal);
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  return failed;
}

}  // namespace dxconv
