/*
 * Gives the tests their output as strings, from programs run as child processes and from the
 * converter called in-process. The in-process path builds a renderer over a FILE in memory, feeds
 * it a document through the filter or a list of calls made by hand, and takes the text once the
 * renderer is gone; one filter library and one character set serve the whole run. Child processes
 * write into a temporary directory that is deleted with the object that made it.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "dxconv/charset.h"
#include "dxconv/filter_library.h"
#include "dxconv/session.h"

namespace dxtest {
namespace fs = std::filesystem;

// Output goes to files, not pipes, so a program that writes a lot to both streams cannot block on
// a full pipe while waitpid waits.
RunResult RunProgram(const std::string &program, const std::vector<std::string> &args) {
  TempDir dir;
  const fs::path out = dir / "out", err = dir / "err";
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv failed. 127 is the shell's code for a command not found, and _exit
    // keeps the child from flushing stdio buffers copied from the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal is reported as a shell does: 11 gives 139.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {code, ReadFile(out), ReadFile(err)};
}

std::string ProgramOnPath(std::string_view name) {
  const char *path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    // substr with npos takes the rest, which is the last entry; the first executable match wins.
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return {};
}

RunResult RunDxconv(const std::vector<std::string> &args) { return RunProgram(DXCONV_BIN, args); }

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path &path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

TempDir::TempDir() {
  // mkdtemp fills in the last six characters.
  std::string tmpl = (fs::temp_directory_path() / ("dxconv-test-" + std::string(6, 'X'))).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string InDir(std::string pattern, const TempDir &dir) {
  const std::string d = dir.path().string();
  // Steps over the text just put in, so an @ in the directory's own name is not replaced again.
  for (size_t at = 0; (at = pattern.find('@', at)) != std::string::npos; at += d.size())
    pattern.replace(at, 1, d);
  return pattern;
}

std::string DxFile(Variant variant, std::string_view body) {
  std::string file(DX_BODY_START, '\0');
  file[0] = variant == Variant::kDx30 ? 't' : 'D';
  if (variant == Variant::kDx30) {
    // Body length in 16 bits, low byte first: 300 bytes give 0x2C 0x01. A body must stay under
    // 65536 bytes.
    file += char(body.size() & 0xFF);
    file += char(body.size() >> 8);
  }
  file += body;
  return file;
}

namespace {

const dxconv::FilterLibrary &Filter() {
  static const dxconv::FilterLibrary filter(DX_FILTER_LIB);
  return filter;
}

const dxconv::Charset &Cp437() {
  static const dxconv::Charset charset;
  return charset;
}

// A FILE that collects what is written to it.
class MemoryFile {
 public:
  MemoryFile() : file_(open_memstream(&data_, &size_)) {}
  ~MemoryFile() {
    if (file_) std::fclose(file_);
    std::free(data_);
  }
  std::FILE *get() { return file_; }
  // data_ and size_ are settled by the close, so it must come first; the null then stops the
  // destructor from closing twice. Good for one call.
  std::string Take() {
    std::fclose(file_);
    file_ = nullptr;
    return std::string(data_, size_);
  }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  std::FILE *file_;
};

}  // namespace

std::string Convert(const fs::path &path, dxconv::Format format, uint32_t stopEvery) {
  MemoryFile out;
  {
    auto renderer = dxconv::MakeRenderer(format, out.get(), Cp437());
    dxconv::ConvertDocument(Filter(), path, *renderer, {stopEvery});
  }
  return out.Take();
}

std::string Render(dxconv::Format format, const std::vector<dxconv::Call> &calls) {
  MemoryFile out;
  {
    auto renderer = dxconv::MakeRenderer(format, out.get(), Cp437());
    renderer->Begin({"test.dx", "DEC DX 3.1", "test.dx"});
    for (const auto &c : calls) renderer->Put(c);
    renderer->End();
  }
  return out.Take();
}

::testing::AssertionResult SameOutput(const std::string &expected, const std::string &actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  // Goes back to the start of the line that differs. For "ab\ncd" and "ab\ncx", at is 4, the
  // newline is at 2, from is 3 and line is 2.
  const size_t lineStart = expected.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = lineStart == std::string::npos || at == 0 ? 0 : lineStart + 1;
  const size_t line = size_t(std::count(expected.begin(), expected.begin() + long(from), '\n')) + 1;
  constexpr size_t kShown = 600;
  return ::testing::AssertionFailure() << "outputs differ from line " << line << " (byte " << at << ")\n"
                                       << "--- expected from there:\n" << expected.substr(from, kShown)
                                       << "\n--- actual from there:\n" << actual.substr(from, kShown);
}

std::vector<dxconv::Call> Chars(std::string_view text) {
  std::vector<dxconv::Call> calls;
  // Unsigned, so codes from 0x80 up do not turn negative.
  for (unsigned char c : text) calls.push_back(dxconv::CharCall(c));
  return calls;
}

std::vector<dxconv::Call> operator+(std::vector<dxconv::Call> a, const std::vector<dxconv::Call> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<dxconv::Call> operator+(std::vector<dxconv::Call> a, const dxconv::Call &b) {
  a.push_back(b);
  return a;
}

const dxconv::Call kTab = dxconv::SpecialCall(SO_SPECIAL_TAB);
const dxconv::Call kEnd = dxconv::BreakCall(SO_BREAK_PARAGRAPH);
const dxconv::Call kDocEnd = dxconv::BreakCall(SO_BREAK_DOCUMENT);

dxconv::Call Attr(int32_t attribute, bool on) {
  return dxconv::CommandCall(SO_CMD_ATTRIBUTE, attribute, on);
}

}  // namespace dxtest
