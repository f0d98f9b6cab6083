// Runs conversions in child processes, a few at a time, each with a time
// limit, so that one bad document can neither crash nor stall the others.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dxconv {

struct Job {
  std::string name;                            // the input as the user named it
  std::filesystem::path input;
  std::optional<std::filesystem::path> output;  // empty: standard output
  bool found = false;                           // found by -r, not named
};

struct BatchOptions {
  unsigned jobs = 1;
  unsigned timeout = 0;  // seconds; 0: none
  bool progress = false;
};

// Converts one job in the child; returns the failure line, or nothing.
using JobFunction = std::function<std::optional<std::string>(const Job &)>;

// Runs every job; each failure is reported as one line on standard error.
// Returns the number of jobs that failed.
size_t RunBatch(const std::vector<Job> &jobs, const BatchOptions &options, const JobFunction &convert);

}  // namespace dxconv
