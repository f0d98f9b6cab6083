// --json-lines: the records of a batch on standard output, one line each.
//
// The conversions run in worker processes at the same time, and a worker
// may be killed half-way through (its time limit), so no worker writes to
// standard output: each writes its record to a file of its own in a private
// directory, as it would into -o DIR, and this process copies a record to
// standard output only once its conversion has succeeded, one whole record at a
// time.  Lines can neither interleave nor tear; they come in the order the
// documents finish (the input order with -j 1).
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "dxconv/batch.h"

namespace dxconv {

class RecordSpool {
 public:
  // Creates the directory under the system's temporary directory; throws
  // Failure.  From then on this process ignores SIGPIPE until Deliver meets
  // a reader that has gone, and dies of it there.
  RecordSpool();
  // Removes it with whatever is left in it.
  ~RecordSpool();
  RecordSpool(const RecordSpool &) = delete;
  RecordSpool &operator=(const RecordSpool &) = delete;

  // Where the record of the job numbered `index` is written.
  std::filesystem::path PathFor(size_t index) const;
  // Copies the finished record of `job` to `out` and removes it; the
  // failure line, or nothing.
  std::optional<std::string> Deliver(const Job &job, std::FILE *out) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace dxconv
