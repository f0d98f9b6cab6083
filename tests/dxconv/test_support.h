// Helpers shared by the dxconv tests: running the binary, converting in
// process, building small DX documents, comparing outputs whole.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dxconv/call.h"
#include "dxconv/renderer.h"

namespace dxtest {

struct RunResult {
  int status;  // the exit status, or 128 + the signal
  std::string out, err;
};
// Runs the dxconv binary with `args`, standard input empty.
RunResult RunDxconv(const std::vector<std::string> &args);
RunResult RunProgram(const std::string &program, const std::vector<std::string> &args);
// The path of `name` on PATH, or empty when it is not there.
std::string ProgramOnPath(std::string_view name);

std::string ReadFile(const std::filesystem::path &path);
void WriteFile(const std::filesystem::path &path, std::string_view bytes);

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// `pattern` with every '@' replaced by `dir`: paths of a table of cases
// written before the test's directory exists.
std::string InDir(std::string pattern, const TempDir &dir);

enum class Variant { kDx30, kDx31 };
// A DX file: the 118-byte header and `body` (for DX 3.0 as one record; for
// DX 3.1 as it stands).
std::string DxFile(Variant variant, std::string_view body);

// Converts in process, through the real filter.
std::string Convert(const std::filesystem::path &path, dxconv::Format format, uint32_t stopEvery = 0);

// Renders the calls with one renderer, as the session would hand them on.
std::string Render(dxconv::Format format, const std::vector<dxconv::Call> &calls);

// Equal, or a message showing both from the first line that differs.
::testing::AssertionResult SameOutput(const std::string &expected, const std::string &actual);

// The calls that put the characters of `text` on the page.
std::vector<dxconv::Call> Chars(std::string_view text);

// Call lists written as sums: Chars("a") + kEnd + Chars("b").
std::vector<dxconv::Call> operator+(std::vector<dxconv::Call> a, const std::vector<dxconv::Call> &b);
std::vector<dxconv::Call> operator+(std::vector<dxconv::Call> a, const dxconv::Call &b);

// Calls the renderer tests use again and again.
extern const dxconv::Call kTab;     // SoSpecial(1)
extern const dxconv::Call kEnd;     // SoBreak(1, 0)
extern const dxconv::Call kDocEnd;  // SoBreak(2, 0)
dxconv::Call Attr(int32_t attribute, bool on);

}  // namespace dxtest
