// --to json and --json-lines: records an indexer can take whole.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli_support.h"

namespace dxtest {
namespace {

using namespace dxconv;
namespace fs = std::filesystem;
using Json = nlohmann::json;

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t WordCount(const std::string &text) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// The record's text is the text output, and its counts are the text's and
// the trace's.
TEST(Json, RecordsOfTheExamplesAgreeWithTheOtherFormats) {
  const struct {
    const char *name;
    size_t pageBreaks;
    std::vector<std::string> attributes, alignments, tabTypes;
  } cases[] = {
      {"memo", 0, {"bold", "underline"}, {"left", "centred"}, {"left"}},
      {"report", 1, {"bold", "superscript", "subscript"}, {"left", "centred"}, {"left"}},
      {"table", 0, {"bold", "underline"}, {"left", "centred"}, {"right", "aligned"}},
  };
  for (const auto &c : cases) {
    const fs::path input = fs::path(DX_EXAMPLES_DIR) / (std::string(c.name) + ".dx");
    const std::string record = Convert(input, Format::kJson);
    ASSERT_EQ(Lines(record).size(), 1u) << record;
    const Json j = Json::parse(record);
    const std::string text = Convert(input, Format::kText);
    const std::string trace = Convert(input, Format::kTrace);
    EXPECT_EQ(j["source"], input.string());
    EXPECT_EQ(j["variant"], c.name == std::string("report") ? "DEC DX 3.0 and below" : "DEC DX 3.1");
    EXPECT_EQ(j["text"], text) << c.name;
    EXPECT_EQ(j["counts"]["words"], WordCount(text)) << c.name;
    size_t chars = 0;
    for (const std::string &line : Lines(trace)) chars += line.starts_with("SoChar(");
    EXPECT_EQ(j["counts"]["characters"], chars) << c.name;
    size_t breaks = 0;
    for (const std::string &line : Lines(trace)) breaks += line == "SoBreak(1, 0)";
    EXPECT_EQ(j["counts"]["paragraphs"], breaks) << c.name;
    EXPECT_EQ(j["counts"]["pageBreaks"], c.pageBreaks) << c.name;
    EXPECT_EQ(j["attributes"], c.attributes) << c.name;
    EXPECT_EQ(j["alignments"], c.alignments) << c.name;
    EXPECT_EQ(j["tabTypes"], c.tabTypes) << c.name;
  }
}

// Every code, every special character and break: the record parses, is
// one line, and holds the text output exactly.
TEST(Json, EveryCharacterIsEscapedAsTheLibraryDoes) {
  std::vector<Call> calls;
  for (uint32_t code = 0; code < 256; ++code) calls.push_back(CharCall(code));
  calls = calls + kTab + SpecialCall(SO_SPECIAL_LINE_MARK) + Chars("\"q\" \\b/") + kEnd + SpecialCall(SO_SPECIAL_PAGE) +
          kEnd + Chars("  two  words ") + kEnd + kDocEnd;
  const std::string record = Render(Format::kJson, calls);
  ASSERT_EQ(Lines(record).size(), 1u);
  const Json j = Json::parse(record);
  EXPECT_EQ(j["text"], Render(Format::kText, calls));
  EXPECT_EQ(j["counts"]["paragraphs"], 3u);
  EXPECT_EQ(j["counts"]["pageBreaks"], 1u);
  EXPECT_EQ(j["counts"]["characters"], 256u + 7u + 13u);
}

std::string BigDocument(int seed) {
  std::string body = "|N0D5C<B4?EO";
  for (int i = 0; i < 4000; ++i)
    body += "Document " + std::to_string(seed) + " paragraph " + std::to_string(i) +
            " with {#bold{\"} text|I and a tab, \"quoted\" \\ words.|J\r\n";
  return DxFile(Variant::kDx31, body);
}

// Several children write large records at once, one of the inputs fails:
// each line on standard output is one whole record of a converted input.
TEST(JsonLines, RecordsOfABatchNeverInterleave) {
  TempDir dir;
  std::vector<std::string> args{"--json-lines", "-j", "4"};
  std::set<std::string> want;
  for (int i = 0; i < 8; ++i) {
    const fs::path p = dir / ("doc" + std::to_string(i) + ".dx");
    WriteFile(p, BigDocument(i));
    args.push_back(p.string());
    want.insert(p.string());
  }
  WriteFile(dir / "empty.dx", "");
  args.push_back((dir / "empty.dx").string());
  const char *tmp = std::getenv("TMPDIR");
  const std::string saved = tmp ? tmp : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  const RunResult r = RunDxconv(args);
  tmp ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");

  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find((dir / "empty.dx").string() + ": "), std::string::npos) << r.err;
  std::set<std::string> got;
  for (const std::string &line : Lines(r.out)) {
    const Json j = Json::parse(line);  // throws on a torn or mixed line
    const std::string source = j["source"];
    EXPECT_TRUE(got.insert(source).second) << source << " twice";
    EXPECT_EQ(j["text"], Convert(source, Format::kText)) << source;
  }
  EXPECT_EQ(got, want);
  // The records went through a directory of their own, which is gone.
  for (const auto &e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().extension(), ".dx") << e.path() << " left behind";
}

// A child killed at its time limit after it wrote much of its record puts
// nothing of it on standard output; the others' records are all there.
TEST(JsonLines, ARecordCutShortNeverReachesTheOutput) {
  TempDir dir;
  WriteFile(dir / "partial.dx", FakeDocument('P'));
  WriteFile(dir / "crash.dx", FakeDocument('X'));
  WriteFile(dir / "fine.dx", FakeDocument('D'));
  const RunResult r = RunDxconv({"--filter", DX_FAKE_FILTER, "--timeout", "1", "-j", "3", "--json-lines",
                                 (dir / "partial.dx").string(), (dir / "crash.dx").string(),
                                 (dir / "fine.dx").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find((dir / "partial.dx").string() + ": timed out after 1 s"), std::string::npos) << r.err;
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out.substr(0, 200);
  EXPECT_EQ(Json::parse(r.out)["source"], (dir / "fine.dx").string());
}

// A reader that goes away ends dxconv as it ends any filter in a pipeline,
// by SIGPIPE, and the records not yet handed on go with it.  With SIGPIPE
// blocked it ends with one line that gives the reason, and exit status 1.
TEST(JsonLines, AReaderThatGoesAwayLeavesNoRecordsBehind) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "SIGPIPE blocked" : "SIGPIPE as it comes");
    TempDir dir;
    std::vector<std::string> args{"--json-lines", "-j", "2"};
    for (int i = 0; i < 6; ++i) {
      const fs::path p = dir / ("doc" + std::to_string(i) + ".dx");
      WriteFile(p, BigDocument(i));
      args.push_back(p.string());
    }
    const fs::path err = dir / "err.txt";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("TMPDIR", dir.path().c_str(), 1);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      freopen(err.c_str(), "w", stderr);
      if (blocked) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigprocmask(SIG_BLOCK, &set, nullptr);  // kept across exec
      }
      std::vector<char *> argv{const_cast<char *>(DXCONV_BIN)};
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(DXCONV_BIN, argv.data());
      _exit(127);
    }
    close(fds[1]);
    char first[4096];
    EXPECT_GT(read(fds[0], first, sizeof first), 0);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!blocked) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      const std::string text = ReadFile(err);
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      EXPECT_EQ(text.rfind("dxconv: " + dir.path().string() + "/doc", 0), 0u) << text;
      EXPECT_NE(text.find(".dx: cannot write its record to standard output: Broken pipe\n"), std::string::npos)
          << text;
    }
    // The children die with it; give them a moment to go.
    EXPECT_TRUE(WaitFor(
        [&] {
          for (const auto &e : fs::directory_iterator(dir.path()))
            if (e.path().extension() != ".dx" && e.path() != err) return false;
          return true;
        },
        std::chrono::seconds(5)));
  }
}

// A record that cannot be written is one line naming its document, once:
// no second, vaguer line about standard output follows.
TEST(JsonLines, ARecordThatCannotBeWrittenIsOneLine) {
  const std::string memo = DX_EXAMPLES_DIR "/memo.dx", table = DX_EXAMPLES_DIR "/table.dx";
  const std::string full = ": cannot write its record to standard output: No space left on device\n";
  const RunResult one = RunDxconvTo("/dev/full", {"--json-lines", memo});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err, "dxconv: " + memo + full);
  const RunResult two = RunDxconvTo("/dev/full", {"--json-lines", "-j", "1", memo, table});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, "dxconv: " + memo + full + "dxconv: " + table + full +
                         "dxconv: 0 of 2 documents converted, 2 failed\n");
}

// A file name may be any bytes: the record still parses, a byte that is no
// UTF-8 becomes U+FFFD and a control character its escape.
TEST(Json, AnyFileNameMakesARecordThatParses) {
  TempDir dir;
  const fs::path odd = dir / "a\xff\x1b[2Jb.dx";
  WriteFile(odd, DxFile(Variant::kDx31, "x|J"));
  const RunResult r = RunDxconv({"--json-lines", odd.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("a\xEF\xBF\xBD\\u001b[2Jb.dx"), std::string::npos) << r.out;
  EXPECT_EQ(Json::parse(r.out)["source"], (dir / "a\xEF\xBF\xBD\x1B[2Jb.dx").string());
}

// Without --json-lines, several inputs and -o DIR give one record each.
TEST(Json, SeveralInputsIntoADirectoryGiveOneFileEach) {
  TempDir dir;
  const RunResult r = RunDxconv({"-t", "json", "-o", (dir / "out").string(), kMemo, kTable});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "out" / "memo.json"), Convert(kMemo, Format::kJson));
  EXPECT_EQ(ReadFile(dir / "out" / "table.json"), Convert(kTable, Format::kJson));
}

// -t json with it is no error, and one input is one line.
TEST(JsonLines, OneInputIsOneRecord) {
  const std::string input = DX_EXAMPLES_DIR "/memo.dx";
  const RunResult r = RunDxconv({"-t", "json", "--json-lines", input});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Convert(input, Format::kJson));
}

// The content detector's verdict rides along: a file of another format
// reads as DX 3.1 to the filter, and the record says what it is.
TEST(Json, RecordsCarryTheDetectorsVerdict) {
  TempDir dir;
  WriteFile(dir / "picture.dx", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  const Json png = Json::parse(Convert(dir / "picture.dx", Format::kJson));
  EXPECT_EQ(png["variant"], "DEC DX 3.1");
  EXPECT_EQ(png["detection"]["dx"], false);
  EXPECT_EQ(png["detection"]["kind"], "PNG image");
  EXPECT_FALSE(png["detection"]["reasons"].empty());
  const Json memo = Json::parse(Convert(DX_EXAMPLES_DIR "/memo.dx", Format::kJson));
  EXPECT_EQ(memo["detection"]["dx"], true);
  EXPECT_EQ(memo["detection"]["variant"], memo["variant"]);
}

}  // namespace
}  // namespace dxtest
