// Every example in every format against its golden output, through the
// library and through the dxconv binary, straight and with a stop at every
// paragraph.  DX_UPDATE_GOLDEN=1 rewrites the golden files instead; review
// the difference before committing it.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "test_support.h"

namespace dxtest {
namespace {

namespace fs = std::filesystem;
using dxconv::Format;

struct FormatCase {
  Format format;
  const char *name;       // in the test's name
  const char *extension;  // of the golden file
  std::vector<std::string> options;  // that select it on the command line
};
const FormatCase kFormats[] = {
    {Format::kTrace, "trace", ".trace", {"-t", "trace"}},
    {Format::kText, "text", ".txt", {"-t", "text"}},
    {Format::kHtml, "html", ".html", {"-t", "html"}},
    {Format::kRtf, "rtf", ".rtf", {"-t", "rtf"}},
    {Format::kMarkdown, "md", ".md", {"-t", "md"}},
    {Format::kLayoutText, "layout", ".layout.txt", {"-t", "text", "--layout"}},
    {Format::kJson, "json", ".json", {"-t", "json"}},
    {Format::kFodt, "fodt", ".fodt", {"-t", "fodt"}},
};
constexpr const char *kExamples[] = {"memo", "report", "table"};

struct Golden {
  std::string example;
  FormatCase format;
};

std::vector<Golden> AllGoldens() {
  std::vector<Golden> all;
  for (const char *e : kExamples)
    for (const auto &f : kFormats) all.push_back({e, f});
  return all;
}

class GoldenTest : public ::testing::TestWithParam<Golden> {
 protected:
  fs::path Input() const { return fs::path(DX_EXAMPLES_DIR) / (GetParam().example + ".dx"); }
  fs::path GoldenPath() const {
    return fs::path(DX_GOLDEN_DIR) / (GetParam().example + GetParam().format.extension);
  }
  std::string Expected() const {
    if (!fs::exists(GoldenPath())) ADD_FAILURE() << "missing golden file " << GoldenPath();
    return ReadFile(GoldenPath());
  }
};

// A JSON record names its source as it was given: the golden files have
// the path from the top of the source tree.
std::string Portable(const Golden &g, std::string output) {
  if (g.format.format != Format::kJson) return output;
  const std::string given = "\"source\":\"" + (fs::path(DX_EXAMPLES_DIR) / (g.example + ".dx")).string() + "\"";
  if (const size_t at = output.find(given); at != std::string::npos)
    output.replace(at, given.size(), "\"source\":\"examples/" + g.example + ".dx\"");
  return output;
}

TEST_P(GoldenTest, LibraryOutputMatchesGolden) {
  const std::string actual = Portable(GetParam(), Convert(Input(), GetParam().format.format));
  if (std::getenv("DX_UPDATE_GOLDEN")) {
    WriteFile(GoldenPath(), actual);
    GTEST_SKIP() << "rewrote " << GoldenPath();
  }
  EXPECT_TRUE(SameOutput(Expected(), actual));
}

TEST_P(GoldenTest, StopAtEveryParagraphMatchesGolden) {
  EXPECT_TRUE(SameOutput(Expected(), Portable(GetParam(), Convert(Input(), GetParam().format.format, 1))));
}

TEST_P(GoldenTest, CommandLineOutputMatchesGolden) {
  std::vector<std::string> args = GetParam().format.options;
  args.push_back(Input().string());
  const RunResult r = RunDxconv(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(SameOutput(Expected(), Portable(GetParam(), r.out)));
}

INSTANTIATE_TEST_SUITE_P(Examples, GoldenTest, ::testing::ValuesIn(AllGoldens()),
                         [](const auto &info) { return info.param.example + "_" + info.param.format.name; });

// Other stop intervals and read-buffer sizes: stops fall between other
// paragraphs, and a one-kilobyte buffer refills and seeks back across its
// edges while rulers are read again.
TEST(GoldenVariations, StopIntervalsAndBufferSizesChangeNothing) {
  for (const char *example : kExamples) {
    const std::string input = (fs::path(DX_EXAMPLES_DIR) / (std::string(example) + ".dx")).string();
    const std::string expected = ReadFile(fs::path(DX_GOLDEN_DIR) / (std::string(example) + ".trace"));
    for (const char *stop : {"2", "3", "7"}) {
      const RunResult r = RunDxconv({"-t", "trace", "--stop-every", stop, "--buffer-kb", "1", input});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(SameOutput(expected, r.out)) << example << " --stop-every " << stop;
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// The peak resident memory of a dxconv run, its conversion child included
// (wait4 reports the peak of the whole tree it reaps), in kilobytes.
long PeakKb(const std::vector<std::string> &args) {
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    std::vector<char *> argv{const_cast<char *>(DXCONV_BIN)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(DXCONV_BIN, argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return usage.ru_maxrss;
}

// Every renderer streams: a document of some megabytes needs no more memory
// than a short one.  The OpenDocument formats cannot: libodfgen holds the
// whole document until its end (bench/odt.sh measures how much).
TEST(Streaming, MemoryDoesNotGrowWithTheDocument) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's quarantine holds freed memory";
  TempDir dir;
  std::string body = "|N0D5C<B4?EO";
  for (int i = 0; i < 20000; ++i)
    body += "Paragraph " + std::to_string(i) + " with {#bold{\"} text|I" + std::to_string(i * 3) +
            " and a tab, and more words to fill the line.|J\r\n";
  WriteFile(dir / "big.dx", DxFile(Variant::kDx31, body));
  WriteFile(dir / "small.dx", DxFile(Variant::kDx31, "|N0D5C<B4?EOa|I1|J"));
  for (const FormatCase &f : kFormats) {
    if (f.format == Format::kFodt) continue;
    const auto peak = [&](const char *name) {
      std::vector<std::string> args = f.options;
      args.insert(args.end(), {"-o", (dir / "out").string(), (dir / name).string()});
      return PeakKb(args);
    };
    const long small = peak("small.dx");
    const long big = peak("big.dx");
    EXPECT_LT(big - small, 1024) << f.name << ": " << small << " KB for a short document, " << big
                                 << " KB for " << body.size() / 1024 << " KB of body";
  }
}

}  // namespace
}  // namespace dxtest
