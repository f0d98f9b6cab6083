#include "dxconv/json_lines.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>

#include "dxconv/error.h"
#include "dxconv/message.h"

namespace dxconv {
namespace fs = std::filesystem;

RecordSpool::RecordSpool() {
  // A write to a reader that has gone is seen as EPIPE in Deliver.
  std::signal(SIGPIPE, SIG_IGN);
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp fills in the last six characters.
  std::string name = (base / "dxconv-records-").string() + std::string(6, 'X');
  if (!mkdtemp(name.data())) throw Failure(ErrnoText(base.string() + ": cannot create a directory for the records", errno));
  dir_ = name;
}

RecordSpool::~RecordSpool() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path RecordSpool::PathFor(size_t index) const { return dir_ / (std::to_string(index) + ".json"); }

std::optional<std::string> RecordSpool::Deliver(const Job &job, std::FILE *out) const {
  const fs::path &path = *job.output;
  const std::unique_ptr<std::FILE, int (*)(std::FILE *)> in(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!in) return ErrnoText(job.name + ": cannot read its record " + path.string(), errno);
  char block[64 * 1024];
  size_t n;
  // The reason is taken where the write fails: removing files changes errno.
  int writeError = 0;
  while ((n = std::fread(block, 1, sizeof block, in.get())) > 0) {
    if (std::fwrite(block, 1, n, out) != n) {
      writeError = errno ? errno : EIO;
      break;
    }
  }
  const bool readFailed = std::ferror(in.get());
  std::error_code ec;
  fs::remove(path, ec);
  if (readFailed) return job.name + ": cannot read its record " + path.string();
  if (!writeError && std::fflush(out) != 0) writeError = errno ? errno : EIO;
  if (!writeError && std::ferror(out)) writeError = EIO;
  if (writeError) {
    const std::string failure = ErrnoText(job.name + ": cannot write its record to standard output", writeError);
    // The reader went away (dxconv --json-lines | head): end as any filter
    // in a pipeline does, of SIGPIPE, but leave no records behind, and no
    // worker to write one after the directory is gone.  With SIGPIPE
    // blocked the signal does not end the process: then it ends with this
    // line, since no record can reach the reader any more.
    if (writeError == EPIPE) {
      StopWorkers();
      fs::remove_all(dir_, ec);
      std::signal(SIGPIPE, SIG_DFL);
      std::raise(SIGPIPE);
      Report(failure);
      std::fflush(stderr);
      _exit(1);
    }
    // This line reports the failure: what is left of the record is dropped
    // rather than written before the next one, and the stream is clear, so
    // that the end of the run does not report it a second time.
    __fpurge(out);
    std::clearerr(out);
    return failure;
  }
  return std::nullopt;
}

}  // namespace dxconv
