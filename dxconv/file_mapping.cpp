#include "dxconv/file_mapping.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace dxconv {
namespace {

// The copy a thread is making from a mapping: where to go back to when the
// mapping faults, and which addresses are its own.
struct Guard {
  sigjmp_buf back;
  const char *begin;
  const char *end;
};
// Volatile, and fenced around the copy: to the compiler the handler's read
// of it is invisible, and the store before the copy would look dead.
thread_local Guard *volatile activeGuard = nullptr;

// The handler SIGBUS had before ours.  Written once, before ours is
// installed; only read afterwards.
struct sigaction previousBus {};
std::once_flag installed;

void OnBus(int signal, siginfo_t *info, void *context) {
  Guard *const guard = activeGuard;
  const char *at = static_cast<const char *>(info->si_addr);
  if (guard && info->si_code > 0 && at >= guard->begin && at < guard->end) siglongjmp(guard->back, 1);
  // Not a fault of ours: as the process would have had it without us.
  if (previousBus.sa_flags & SA_SIGINFO) {
    previousBus.sa_sigaction(signal, info, context);
    return;
  }
  if (previousBus.sa_handler == SIG_IGN && info->si_code <= 0) return;  // sent, and ignored
  if (previousBus.sa_handler != SIG_DFL && previousBus.sa_handler != SIG_IGN) {
    previousBus.sa_handler(signal);
    return;
  }
  // The default action: the process ends of SIGBUS, as it would have.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGBUS, &fallback, nullptr);
  raise(SIGBUS);
}

void Install() {
  struct sigaction action {};
  action.sa_sigaction = OnBus;
  // SA_NODEFER: the jump back leaves SIGBUS unblocked without saving and
  // restoring the signal mask at every copy.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previousBus);
}

// Whether SIGBUS is (still) guarded by OnBus.
bool Guarded() {
  std::call_once(installed, Install);
  struct sigaction current {};
  return sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
         current.sa_sigaction == OnBus;
}

}  // namespace

std::unique_ptr<FileMapping> FileMapping::Map(int fd, int64_t size) {
  if (size <= 0 || !Guarded()) return nullptr;
  void *data = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return nullptr;
  return std::unique_ptr<FileMapping>(new FileMapping(static_cast<const char *>(data), size));
}

FileMapping::~FileMapping() { munmap(const_cast<char *>(data_), size_t(size_)); }

bool FileMapping::Copy(char *out, int64_t offset, size_t count) const {
  Guard guard;
  guard.begin = data_;
  guard.end = data_ + size_;
  Guard *const outer = activeGuard;
  if (sigsetjmp(guard.back, 0) != 0) {
    activeGuard = outer;
    return false;
  }
  activeGuard = &guard;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(out, data_ + offset, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  activeGuard = outer;
  return true;
}

void FileMapping::Release(int64_t offset, int64_t count) const {
  madvise(const_cast<char *>(data_) + offset, size_t(count), MADV_DONTNEED);
}

}  // namespace dxconv
