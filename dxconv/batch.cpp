#include "dxconv/batch.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <utility>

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
enum : int { kChildConverted = 0, kChildFailed = 1, kChildWarned = 2, kChildOrphaned = 3, kChildSkipped = 4 };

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
  // A job found not to be one: the bar counts it no more.
  void Skip() {
    --total_;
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

// A worker converts document after document, so that a batch pays for a
// process once per worker rather than once per document (a fork copies the
// page tables of a parent whose plan grows with the batch).  Over its
// socket it is sent the number of each job, and answers each with a record:
// how the conversion ended, how long it took, and its line.  While many
// documents are left, a busy worker is also sent those it is to take next,
// so that it need not wait for this process between them.
struct Worker {
  // A document sent ahead, and the size of its input when it was sent.
  struct Ahead {
    const Job *job;
    uint64_t bytes;
  };

  pid_t pid;
  int socket;
  std::string received;        // the bytes of a record not complete yet
  const Job *job = nullptr;    // the document it converts; none: idle
  std::deque<Ahead> queued;    // sent to follow `job`, in order, not begun as far as this process knows
  Clock::time_point deadline;  // for `job`
  bool timedOut = false;       // killed for its document's time: it takes no other
  bool eof = false;            // its socket closed: it has ended

  bool Idle() const { return !job && queued.empty() && !timedOut && !eof; }
};

// A record: the status as a byte, the length of the line (4 bytes), the
// conversion's time in microseconds (4 bytes), and the line.
constexpr size_t kRecordHead = 9;

struct Record {
  int status;
  uint32_t micros;
  std::string line;
};

// How far ahead a busy worker is sent documents: about this much of its
// work, so that this process, which then need not hear of each document as
// it ends, can sleep for a while instead of being woken for each one.  A
// wake-up is paid for by the process that wakes the other, the worker, and
// on a virtual machine it costs several microseconds, a sizeable part of a
// small document's conversion.  No further than kMaxAhead documents (a
// worker's queue is handed on when it ends), and one until the workers
// have said how long a document takes them.  Nor beyond kAheadBytes of
// input after the first sent ahead, whatever the last documents took: at
// the end of the batch the other workers may be idle while one still has
// its queue to convert, which the sizes keep short when large documents
// follow small ones.
constexpr double kAheadMicros = 2000;
constexpr size_t kMaxAhead = 64;
constexpr uint64_t kAheadBytes = 256 * 1024;
// The longest this process sleeps without heeding the workers' reports,
// and the shortest sleep worth it: below, it is woken by each report.
constexpr auto kLongestNap = std::chrono::microseconds(1000);
constexpr auto kShortestNap = std::chrono::microseconds(50);

bool SendAll(int socket, const char *data, size_t size) {
  while (size) {
    const ssize_t n = send(socket, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Reads exactly `size` bytes; false at the end of the stream (the batch
// has no more for this worker, or dxconv has gone).
bool ReceiveAll(int socket, char *data, size_t size) {
  while (size) {
    const ssize_t n = recv(socket, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

[[noreturn]] void RunWorker(const std::vector<Job> &jobs, int socket, const JobFunction &convert, pid_t parent,
                            unsigned timeout, const std::vector<int> &stopSignals) {
  // Dies with the parent, even one killed outright; a parent that died
  // before this line is no longer the one that forked.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(kChildOrphaned);

  childTemporary[0] = '\0';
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

  uint64_t index = 0;
  while (ReceiveAll(socket, reinterpret_cast<char *>(&index), sizeof index)) {
    if (index >= jobs.size()) break;
    const Job &job = jobs[index];
    if (job.output) {
      // A longer path could not be opened anyway.
      const std::string temporary = TemporaryPath(OutputTarget(*job.output), getpid()).string();
      // The first byte goes last, so that a signal in between sees either
      // no name or the whole one.
      if (temporary.size() < sizeof childTemporary) {
        std::memcpy(childTemporary + 1, temporary.c_str() + 1, temporary.size());
        std::atomic_signal_fence(std::memory_order_seq_cst);
        childTemporary[0] = temporary[0];
      }
    }
    if (timeout) alarm(timeout);
    std::string record(kRecordHead, '\0');
    {
      const Clock::time_point began = Clock::now();
      const JobResult result = convert(job);
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
      record[0] = char(result.skipped      ? kChildSkipped
                       : !result.converted  ? kChildFailed
                       : !result.line.empty() ? kChildWarned
                                              : kChildConverted);
      const uint32_t length = uint32_t(result.line.size());
      const uint32_t took = uint32_t(std::clamp<int64_t>(micros, 0, UINT32_MAX));
      std::memcpy(&record[1], &length, sizeof length);
      std::memcpy(&record[5], &took, sizeof took);
      record += result.line;
    }
    alarm(0);
    std::fflush(stdout);
    childTemporary[0] = '\0';
    if (!SendAll(socket, record.data(), record.size())) break;
  }
  ::close(socket);
  std::fflush(stdout);
  _exit(kChildConverted);
}

// How a document ended: whether it counts as failed, whether its output is
// kept, and the line that says so.
struct Outcome {
  bool failed = false;
  bool kept = true;
  std::string line;  // empty: nothing to say
};

// A document its worker finished and reported.
Outcome OutcomeOf(const Job &job, int status, std::string line) {
  if (status == kChildConverted) return {};
  if (status == kChildWarned) return {true, true, std::move(line)};
  if (!line.empty()) return {true, false, std::move(line)};
  return {true, false, job.name + ": the conversion failed"};
}

// A document whose worker ended before reporting it, by the worker's
// status as waitpid gives it.
Outcome OutcomeOfEnded(const Worker &w, int status, unsigned timeout) {
  if (w.timedOut || (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM))
    return {true, false, w.job->name + ": timed out after " + std::to_string(timeout) + " s"};
  // A reader of standard output that went away (dxconv | head) is no
  // failure worth a line, as with any filter in a pipeline.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE && !w.job->output) return {true, false, ""};
  if (WIFSIGNALED(status))
    return {true, false, w.job->name + ": the conversion crashed (" + strsignal(WTERMSIG(status)) + ")"};
  return {true, false, w.job->name + ": the conversion failed"};
}

// What the worker `pid` may have begun to write for `job`.
void RemoveTemporary(const Job *job, pid_t pid) {
  if (job && job->output) ::unlink(TemporaryPath(OutputTarget(*job->output), pid).c_str());
}

// Takes all the worker has sent; eof is set when its socket is closed (or
// fails).
void Receive(Worker &w) {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(w.socket, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      w.received.append(buf, size_t(n));
      if (size_t(n) == sizeof buf) continue;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      w.eof = true;
    } else if (errno == EINTR) {
      continue;
    }
    return;
  }
}

// The next complete record of the worker, taken out of what it has sent.
std::optional<Record> TakeRecord(Worker &w) {
  if (w.received.size() < kRecordHead) return std::nullopt;
  uint32_t length = 0, micros = 0;
  std::memcpy(&length, &w.received[1], sizeof length);
  std::memcpy(&micros, &w.received[5], sizeof micros);
  if (w.received.size() - kRecordHead < length) return std::nullopt;
  Record record{int(static_cast<unsigned char>(w.received[0])), micros, w.received.substr(kRecordHead, length)};
  w.received.erase(0, kRecordHead + length);
  return record;
}

// The workers of the batch under way, for StopWorkers.
std::vector<Worker> *running = nullptr;

}  // namespace

void StopWorkers() {
  if (!running) return;
  for (Worker &w : *running)
    if (w.socket >= 0) kill(w.pid, SIGKILL);
  // Each is left as one that has ended, with nothing to report, should
  // the batch go on (with SIGPIPE blocked, the caller does not die).
  for (Worker &w : *running) {
    if (w.socket < 0) continue;
    waitpid(w.pid, nullptr, 0);
    RemoveTemporary(w.job, w.pid);
    for (const Worker::Ahead &a : w.queued) RemoveTemporary(a.job, w.pid);
    ::close(w.socket);
    w.socket = -1;
    w.job = nullptr;
    w.queued.clear();
    w.eof = true;
  }
}

BatchCounts RunBatch(const std::vector<Job> &jobs, const BatchOptions &options, const JobFunction &convert) {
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
  std::vector<Worker> workers;
  running = &workers;
  size_t next = 0, failed = 0, skipped = 0;
  // The documents of a tree go out taking N even stretches of the list in
  // turn, so that the N workers at work at any time are in different
  // stretches, and so in different directories: a file is made or renamed
  // in a directory under that directory's lock, and workers side by side in
  // one directory spend much of their time waiting for each other there.
  // Files named one by one go in the order they were named.
  const bool tree = std::all_of(jobs.begin(), jobs.end(), [](const Job &job) { return job.found; });
  const size_t lanes = tree ? std::max(1u, options.jobs) : 1;
  const size_t stretch = (jobs.size() + lanes - 1) / lanes;
  std::vector<size_t> order;
  order.reserve(jobs.size());
  for (size_t offset = 0; offset < stretch; ++offset)
    for (size_t k = 0; k < lanes; ++k)
      if (k * stretch + offset < jobs.size()) order.push_back(k * stretch + offset);
  // Jobs sent to a worker that ended before it began them: they go first.
  std::deque<const Job *> returned;
  const auto left = [&] { return returned.size() + (jobs.size() - next); };
  const auto take = [&] {
    if (returned.empty()) return &jobs[order[next++]];
    const Job *job = returned.front();
    returned.pop_front();
    return job;
  };
  // Sends `job` to the worker; a worker that cannot be sent to has ended.
  const auto send = [&](Worker &w, const Job *job) {
    const uint64_t index = uint64_t(job - jobs.data());
    if (SendAll(w.socket, reinterpret_cast<const char *>(&index), sizeof index)) return true;
    w.eof = true;
    returned.push_front(job);
    return false;
  };
  const pid_t self = getpid();
  const auto limit =
      options.timeout ? std::chrono::seconds(options.timeout) + kParentGrace : std::chrono::hours(24 * 365);

  const auto finish = [&](Worker &w, Outcome outcome) {
    const Job &job = *w.job;
    // A document that ended because the batch was interrupted is no
    // failure of its own: the one line said is "interrupted".
    if (interrupted) {
      RemoveTemporary(w.job, w.pid);
      w.job = nullptr;
      return;
    }
    if (outcome.kept && options.onSuccess) {
      if (std::optional<std::string> line = options.onSuccess(job)) {
        if (!outcome.line.empty()) progress.Print("dxconv: " + OneLine(outcome.line));
        outcome = {true, false, *line};
      }
    }
    if (outcome.failed) ++failed;
    if (!outcome.line.empty()) progress.Print("dxconv: " + OneLine(outcome.line));
    if (!outcome.kept) RemoveTemporary(w.job, w.pid);
    w.job = nullptr;
    progress.Step(job.name);
  };

  // Starts a new worker.  When none can be started, the pool goes on with
  // the workers it has; with none at all, the next job fails with the
  // reason.
  unsigned width = std::max(1u, options.jobs);
  const auto start = [&]() -> bool {
    int fds[2];
    pid_t pid = -1;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      std::fflush(nullptr);
      pid = fork();
      if (pid == 0) {
        ::close(fds[0]);
        for (const Worker &sibling : workers) ::close(sibling.socket);
        RunWorker(jobs, fds[1], convert, self, options.timeout, stopSignals);
      }
      const int err = errno;
      ::close(fds[1]);
      if (pid < 0) ::close(fds[0]);
      errno = err;
    }
    if (pid < 0) {
      if (!workers.empty()) {
        width = unsigned(workers.size());
        return false;
      }
      ++failed;
      progress.Print("dxconv: " + take()->name + ": cannot start a conversion: " + std::strerror(errno));
      return false;
    }
    workers.push_back({pid, fds[0], {}, nullptr, {}, {}, false, false});
    return true;
  };

  const auto busy = [](const Worker &w) { return w.job || !w.queued.empty(); };
  // What a document takes a worker, on the average of the last few it
  // reported (0: none reported yet), and so how many to send ahead.
  double meanMicros = 0;
  Worker::Ahead sized{nullptr, 0};  // the last document whose size was read
  const auto ahead = [&]() -> size_t {
    if (meanMicros <= 0) return 1;
    return std::clamp<size_t>(size_t(kAheadMicros / std::max(meanMicros, 1.0)), 1, kMaxAhead);
  };
  while ((left() || std::any_of(workers.begin(), workers.end(), busy)) && !interrupted) {
    // Every idle worker takes the next document; a new worker is started
    // while there are documents left for it and fewer than N.
    for (size_t i = 0; left() && !interrupted;) {
      while (i < workers.size() && !workers[i].Idle()) ++i;
      if (i == workers.size()) {
        if (workers.size() >= width) break;
        if (!start()) continue;
      }
      Worker &w = workers[i];
      const Job *job = take();
      if (!send(w, job)) continue;  // it has ended: reaped below, and replaced
      w.job = job;
      w.deadline = Clock::now() + limit;
    }
    // Busy workers are sent documents ahead, as many as ahead() says; near
    // the end none is queued behind another while a worker could be idle.
    for (Worker &w : workers) {
      if (interrupted) break;
      if (!w.job || w.timedOut || w.eof) continue;
      uint64_t queuedBytes = 0;
      for (const Worker::Ahead &a : w.queued) queuedBytes += a.bytes;
      while (w.queued.size() < ahead() && left() >= workers.size()) {
        // The size of the next document, read before it is taken (one that
        // would go past the bytes stays for another worker) and kept for
        // the next look at it.
        const Job *coming = returned.empty() ? &jobs[order[next]] : returned.front();
        if (sized.job != coming) {
          struct stat st {};
          sized = {coming, ::stat(coming->input.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0};
        }
        const uint64_t bytes = sized.bytes;
        if (!w.queued.empty() && queuedBytes + bytes > kAheadBytes) break;
        const Job *job = take();
        if (!send(w, job)) break;
        w.queued.push_back({job, bytes});
        queuedBytes += bytes;
      }
    }
    if (workers.empty()) continue;

    // Wait for a deadline, or for a worker to end (its socket closes), and
    // for a worker's report when it has no document queued (it is about to
    // wait for this process).  While each has some, this process sleeps
    // for about half of the shortest queue's work, its reports left to
    // gather on their sockets, without a wake-up for each.
    const auto now = Clock::now();
    Clock::duration wait = std::chrono::milliseconds(500);
    Clock::duration nap = kLongestNap;
    bool prompt = false;
    for (const Worker &w : workers) {
      if (w.eof) wait = Clock::duration::zero();
      if (!w.job || w.timedOut) continue;
      wait = std::min(wait, w.deadline - now + std::chrono::milliseconds(1));
      if (w.queued.empty())
        prompt = true;
      else
        nap = std::min(nap, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(
                                double(w.queued.size()) * meanMicros / 2)));
    }
    if (nap < kShortestNap) prompt = true;
    if (!prompt) wait = std::min(wait, nap);
    std::vector<pollfd> polls;
    for (const Worker &w : workers) polls.push_back({w.socket, short(w.eof || !prompt ? 0 : POLLIN), 0});
    const auto waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wait, Clock::duration::zero()));
    const timespec timeout{time_t(waitNs.count() / 1000000000), long(waitNs.count() % 1000000000)};
    ppoll(polls.data(), polls.size(), &timeout, nullptr);
    for (size_t i = 0; i < workers.size(); ++i) {
      Worker &w = workers[i];
      if (!w.eof && (w.job || (polls[i].revents & (POLLIN | POLLHUP | POLLERR)))) Receive(w);
      while (w.job) {
        std::optional<Record> record = TakeRecord(w);
        if (!record) break;
        meanMicros = meanMicros > 0 ? meanMicros + (double(record->micros) - meanMicros) / 8 : double(record->micros);
        if (record->status == kChildSkipped && !interrupted) {
          ++skipped;
          progress.Skip();
          w.job = nullptr;
        } else {
          finish(w, OutcomeOf(*w.job, record->status, std::move(record->line)));
        }
        // It goes on with the next; one killed meanwhile hands its queue
        // back when it has ended.
        if (!w.queued.empty() && !w.timedOut) {
          w.job = w.queued.front().job;
          w.queued.pop_front();
          w.deadline = Clock::now() + limit;
        }
      }
    }
    for (Worker &w : workers) {
      if (w.job && !w.timedOut && Clock::now() >= w.deadline) {
        kill(w.pid, SIGKILL);
        w.timedOut = true;
      }
    }
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->eof) {
        ++it;
        continue;
      }
      int status = 0;
      if (it->socket >= 0) {
        waitpid(it->pid, &status, 0);
        ::close(it->socket);
      }
      if (it->job) finish(*it, OutcomeOfEnded(*it, status, options.timeout));
      // Its queue goes back in its order, ahead of the rest.
      for (auto q = it->queued.rbegin(); q != it->queued.rend(); ++q) {
        RemoveTemporary(q->job, it->pid);
        returned.push_front(q->job);
      }
      it = workers.erase(it);
    }
  }

  if (interrupted) {
    StopWorkers();
    running = nullptr;
    const int signal = interrupted;
    progress.Close();
    Report("interrupted");
    restore();
    raise(signal);
    _exit(128 + signal);
  }
  // Every document is done: each worker sees its socket close, and ends.
  for (Worker &w : workers) ::close(w.socket);
  for (Worker &w : workers) waitpid(w.pid, nullptr, 0);
  running = nullptr;
  restore();
  return {failed, skipped};
}

}  // namespace dxconv
