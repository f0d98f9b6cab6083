// The command line: options, the plan of which input goes where, and the
// batch that converts each input in its own child process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dxconv/renderer.h"

namespace dxconv {

struct Options {
  Format format = Format::kText;
  std::string formatName = "text";  // the format as libdxconv names it
  std::optional<std::filesystem::path> output;
  bool recursive = false;
  bool identify = false;
  bool verbose = false;  // --identify with the reasons; --paragraphs, where it reads from
  bool force = false;    // -r converts files that do not look like DX
  bool jsonLines = false;   // every record to standard output, one line each
  unsigned jobs = 0;        // 0: the number of cores
  unsigned timeout = 60;    // seconds per document; 0: no limit
  uint32_t stopEvery = 0;   // paragraphs between stops and resumes
  uint32_t bufferKb = 0;    // 0: the filter's own default
  std::string charset = "IBM437";
  std::optional<std::filesystem::path> filter;
  bool index = false;       // write FILE.dxidx for each input instead of converting
  uint32_t indexEvery = 0;  // paragraphs between saved points; 0: the default
  bool reindex = false;     // with paragraphs: build the index when it is missing or stale
  std::string paragraphs;   // "A-B": write only these paragraphs of the one input
  std::optional<std::filesystem::path> indexFile;  // with paragraphs: the index, if not FILE.dxidx
  std::vector<std::string> inputs;
};

// Exit statuses.
enum : int { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

int Main(int argc, char **argv);

}  // namespace dxconv
