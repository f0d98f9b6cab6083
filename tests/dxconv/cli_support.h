// Helpers for the command-line tests: documents for the stand-in filter,
// leftovers of unfinished outputs, and dxconv run in the background, in a
// process group of its own, to be signalled while it works.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace dxtest {

inline const std::string kMemo = DX_EXAMPLES_DIR "/memo.dx";
inline const std::string kTable = DX_EXAMPLES_DIR "/table.dx";

// A document for the stand-in filter, which acts on its first byte
// ('X' crash, 'S' stall, 'P' 300000 characters and a stall, 'W' a second's
// wait, 'B' option 112, 'I' the id of the process that converts it, else
// fine):
// a DX header and a line of text, so that dxconv takes it for a document.
std::string FakeDocument(char first);

// Temporary files left under `dir`: outputs never finished.
std::vector<std::string> Leftovers(const std::filesystem::path &dir);

// Outputs being written under `dir`: temporary files, and the files of no
// name in its directories (O_TMPFILE) that a live process holds open.
std::vector<std::string> Unfinished(const std::filesystem::path &dir);

// The processes of a process group that have not ended (zombies have).
std::vector<pid_t> LiveInGroup(pid_t group);

// Waits up to `limit` for `done`, checking every 10 ms.
bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit);

// dxconv started in the background, leader of its own process group, with
// standard error in a file; killed with its group if still alive at the end.
class Background {
 public:
  explicit Background(const std::vector<std::string> &args);
  ~Background();
  pid_t pid() const { return pid_; }
  // Waits for dxconv to end; returns its status as waitpid gives it.
  int Wait();
  std::string err() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs dxconv with standard output on `out` (a file or device) and the size
// of the files it may write limited to `fileLimit` bytes (0: no limit).
RunResult RunDxconvTo(const std::filesystem::path &out, const std::vector<std::string> &args,
                      uint64_t fileLimit = 0);

}  // namespace dxtest
