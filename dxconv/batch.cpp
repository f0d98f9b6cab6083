#include "dxconv/batch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "dxconv/message.h"
#include "dxconv/output_file.h"

namespace dxconv {
namespace {

using Clock = std::chrono::steady_clock;

// The signals that end a batch, and whether each was ignored when it began
// (nohup ignores SIGHUP, a shell ignores SIGINT in a background job): an
// ignored one stays ignored, in dxconv and in its children.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int signal) { interrupted = signal; }

// How a child ends.
enum : int { kChildConverted = 0, kChildFailed = 1, kChildWarned = 2, kChildOrphaned = 3 };

// A child keeps its own time limit (it sets an alarm); the parent's
// deadline, this much later, is for a child that could not keep it.
constexpr auto kParentGrace = std::chrono::seconds(2);

// The temporary file a child is writing, for its signal handler.
char childTemporary[4096];

// A child stopped by a signal removes what it was writing, then dies of it.
void OnChildSignal(int signal) {
  if (childTemporary[0]) ::unlink(childTemporary);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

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
    last_ = OneLine(name);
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

[[noreturn]] void RunInChild(const Job &job, int pipe, const JobFunction &convert, pid_t parent, unsigned timeout,
                             const std::vector<int> &stopSignals) {
  // Dies with the parent, even one killed outright; a parent that died
  // before this line is no longer the one that forked.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(kChildOrphaned);

  childTemporary[0] = '\0';
  if (job.output) {
    // A longer path could not be opened anyway.
    const std::string temporary = TemporaryPath(OutputTarget(*job.output), getpid()).string();
    if (temporary.size() < sizeof childTemporary)
      std::memcpy(childTemporary, temporary.c_str(), temporary.size() + 1);
  }
  struct sigaction action {};
  action.sa_handler = OnChildSignal;
  sigfillset(&action.sa_mask);
  for (int sig : stopSignals) sigaction(sig, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGALRM, &action, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // A write past the file size limit (ulimit -f) fails with EFBIG and is
  // reported as a full disk is.
  signal(SIGXFSZ, SIG_IGN);
  if (timeout) alarm(timeout);

  int status = kChildConverted;
  {
    const JobResult result = convert(job);
    if (!result.line.empty()) {
      [[maybe_unused]] ssize_t n = write(pipe, result.line.data(), result.line.size());
    }
    if (!result.converted)
      status = kChildFailed;
    else if (!result.line.empty())
      status = kChildWarned;
  }
  alarm(0);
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

// How a child ended: whether it counts as failed, whether its output is
// kept, and the line that says so.
struct Outcome {
  bool failed = false;
  bool kept = true;
  std::string line;  // empty: nothing to say
};

Outcome OutcomeOf(const Child &c, int status, unsigned timeout) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildConverted) return {};
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildWarned) return {true, true, c.message};
  if (c.timedOut || (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM))
    return {true, false, c.job->name + ": timed out after " + std::to_string(timeout) + " s"};
  // A reader of standard output that went away (dxconv | head) is no
  // failure worth a line, as with any filter in a pipeline.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE && !c.job->output) return {true, false, ""};
  if (WIFSIGNALED(status))
    return {true, false, c.job->name + ": the conversion crashed (" + strsignal(WTERMSIG(status)) + ")"};
  if (!c.message.empty()) return {true, false, c.message};
  return {true, false, c.job->name + ": the conversion failed"};
}

void RemoveTemporary(const Child &c) {
  if (c.job->output) ::unlink(TemporaryPath(OutputTarget(*c.job->output), c.pid).c_str());
}

}  // namespace

size_t RunBatch(const std::vector<Job> &jobs, const BatchOptions &options, const JobFunction &convert) {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  struct Saved {
    int signal;
    struct sigaction old;
  };
  std::vector<Saved> saved;
  std::vector<int> stopSignals;  // those not ignored
  for (int sig : kStopSignals) {
    Saved s{sig, {}};
    sigaction(sig, nullptr, &s.old);
    if (s.old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
    saved.push_back(s);
    stopSignals.push_back(sig);
  }
  const auto restore = [&] {
    for (const Saved &s : saved) sigaction(s.signal, &s.old, nullptr);
  };

  Progress progress(options.progress, jobs.size());
  std::vector<Child> running;
  size_t next = 0, failed = 0;
  const unsigned width = std::max(1u, options.jobs);
  const pid_t self = getpid();

  const auto finish = [&](Child &c, int status) {
    ::close(c.pipe);
    // A child that ended because the batch was interrupted is no failure
    // of its own: the one line said is "interrupted".
    if (interrupted) {
      RemoveTemporary(c);
      return;
    }
    Outcome outcome = OutcomeOf(c, status, options.timeout);
    if (outcome.kept && options.onSuccess) {
      if (std::optional<std::string> line = options.onSuccess(*c.job)) {
        if (!outcome.line.empty()) progress.Print("dxconv: " + OneLine(outcome.line));
        outcome = {true, false, *line};
      }
    }
    if (outcome.failed) ++failed;
    if (!outcome.line.empty()) progress.Print("dxconv: " + OneLine(outcome.line));
    if (!outcome.kept) RemoveTemporary(c);
    progress.Step(c.job->name);
  };

  while ((next < jobs.size() || !running.empty()) && !interrupted) {
    while (running.size() < width && next < jobs.size() && !interrupted) {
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
        RunInChild(job, fds[1], convert, self, options.timeout, stopSignals);
      }
      ::close(fds[1]);
      if (pid < 0) {
        ::close(fds[0]);
        ++failed;
        progress.Print("dxconv: " + job.name + ": cannot start a conversion: " + std::strerror(errno));
        continue;
      }
      const auto limit = options.timeout ? std::chrono::seconds(options.timeout) + kParentGrace
                                         : std::chrono::hours(24 * 365);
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
      RemoveTemporary(c);
      ::close(c.pipe);
    }
    const int signal = interrupted;
    progress.Close();
    Report("interrupted");
    restore();
    raise(signal);
    _exit(128 + signal);
  }
  restore();
  return failed;
}

}  // namespace dxconv
