// Runs conversions in a pool of worker processes, a few at a time, each
// with a time limit, so that one bad document can neither crash nor stall
// the others.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dxconv {

struct Job {
  std::string name;                            // the input as the user named it, quoted for messages
  std::filesystem::path input;
  std::optional<std::filesystem::path> output;  // empty: standard output
  bool found = false;                           // found by -r, not named
};

// What the conversion of one job tells the batch.
struct JobResult {
  bool converted = true;  // false: it failed, and nothing it wrote is kept
  std::string line;       // the failure, or a warning about an output that is kept
  bool skipped = false;   // not a DX document, left alone: neither converted nor failed
};

// Converts one job in the child.
using JobFunction = std::function<JobResult(const Job &)>;

struct BatchOptions {
  unsigned jobs = 1;
  unsigned timeout = 0;  // seconds; 0: none
  bool progress = false;
  // Run in this process for each job whose child converted it (--json-lines
  // hands its record on); a failure line it returns counts the job as
  // failed.
  std::function<std::optional<std::string>(const Job &)> onSuccess;
};

struct BatchCounts {
  size_t failed = 0;
  size_t skipped = 0;  // jobs whose function said skipped
};

// Runs every job; each failure or warning is reported as one line on
// standard error, and a job with either counts as failed.
//
// The jobs run in a pool of worker processes, at most options.jobs, each
// taking job after job; a worker that crashes or runs out of time costs
// only its job, and another takes its place.  They are started from this
// process as they are needed, so that the jobs are theirs to read.
//
// Each worker dies with dxconv (it is sent SIGTERM when its parent dies, and
// removes what it was writing) and keeps its own time limit, so that no
// conversion outlives the command.  On SIGINT, SIGTERM or SIGHUP the
// children are stopped, their temporary files removed, the finished outputs
// kept, "interrupted" reported, and dxconv dies of the same signal.
BatchCounts RunBatch(const std::vector<Job> &jobs, const BatchOptions &options, const JobFunction &convert);

// For this process about to die in the middle of a batch: kills the
// workers and removes what they were writing, so that none begins another
// job (a worker may have been sent its next one).
void StopWorkers();

}  // namespace dxconv
