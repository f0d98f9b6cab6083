// A batch runs in a pool of N worker processes, each converting document
// after document: a worker that crashes or runs out of time costs only its
// own document and is replaced, the documents after it come out as they
// would alone, and no worker outlives the batch.

#include <sys/wait.h>

#include <set>

#include "cli_support.h"

namespace dxtest {
namespace {

namespace fs = std::filesystem;

// The stand-in filter's 'I' documents write the id of the process that
// converted them.
pid_t ConvertedBy(const fs::path &output) {
  const std::string text = ReadFile(output);
  return text.empty() ? -1 : pid_t(std::atol(text.c_str()));
}

// -j 1 over five documents, the third one bad: the first two share a
// worker, the bad one is reported as it always was, and a new worker
// converts the last two.
TEST(Pool, ABadDocumentCostsOnlyItselfAndItsWorkerIsReplaced) {
  const struct {
    const char *name;
    char bad;             // the stand-in filter's mode for the third document
    std::string failure;  // what is said of it, after its name
  } cases[] = {
      {"a crash", 'X', ": the conversion crashed (Segmentation fault)"},
      {"a stall past its time", 'S', ": timed out after 1 s"},
      {"a stall half-way through its output", 'P', ": timed out after 1 s"},
  };
  for (const auto &c : cases) {
    TempDir dir;
    const fs::path out = dir / "out";
    std::vector<std::string> args = {"--filter", DX_FAKE_FILTER, "--timeout", "1", "-j", "1", "-o", out.string()};
    for (const char *name : {"a", "b", "c", "d", "e"}) {
      WriteFile(dir / (std::string(name) + ".dx"), FakeDocument(*name == 'c' ? c.bad : 'I'));
      args.push_back((dir / (std::string(name) + ".dx")).string());
    }
    Background run(args);
    const int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.name << ": status " << status;
    EXPECT_EQ(run.err(), "dxconv: " + (dir / "c.dx").string() + c.failure +
                             "\ndxconv: 4 of 5 documents converted, 1 failed\n")
        << c.name;
    EXPECT_TRUE(LiveInGroup(run.pid()).empty()) << c.name << ": a worker outlived the batch";
    EXPECT_FALSE(fs::exists(out / "c.txt")) << c.name;
    EXPECT_TRUE(Leftovers(dir.path()).empty()) << c.name;

    const pid_t a = ConvertedBy(out / "a.txt"), b = ConvertedBy(out / "b.txt");
    const pid_t d = ConvertedBy(out / "d.txt"), e = ConvertedBy(out / "e.txt");
    EXPECT_GT(a, 0) << c.name;
    EXPECT_EQ(a, b) << c.name << ": one worker converts document after document";
    EXPECT_EQ(d, e) << c.name;
    EXPECT_GT(d, 0) << c.name;
    EXPECT_NE(a, d) << c.name << ": the worker that died was replaced";
    EXPECT_NE(a, run.pid()) << c.name;
  }
}

// Several workers, one document stalled in the middle: it times out on its
// own while the other workers convert the rest, each output whole.
TEST(Pool, AStallInTheMiddleHoldsUpNoOtherDocument) {
  TempDir dir;
  const fs::path out = dir / "out";
  std::vector<std::string> args = {"--filter", DX_FAKE_FILTER, "--timeout", "1", "-j", "3", "-o", out.string()};
  constexpr int kDocuments = 24, kStalled = 7;
  for (int i = 0; i < kDocuments; ++i) {
    const fs::path in = dir / ("d" + std::to_string(i) + ".dx");
    WriteFile(in, FakeDocument(i == kStalled ? 'S' : 'I'));
    args.push_back(in.string());
  }
  Background run(args);
  const int status = run.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string stalled = (dir / ("d" + std::to_string(kStalled) + ".dx")).string();
  EXPECT_EQ(run.err(), "dxconv: " + stalled + ": timed out after 1 s\ndxconv: 23 of 24 documents converted, 1 failed\n");
  std::set<pid_t> workers;
  for (int i = 0; i < kDocuments; ++i) {
    const fs::path output = out / ("d" + std::to_string(i) + ".txt");
    if (i == kStalled) {
      EXPECT_FALSE(fs::exists(output));
      continue;
    }
    const pid_t pid = ConvertedBy(output);
    EXPECT_GT(pid, 0) << output;
    EXPECT_EQ(ReadFile(output), std::to_string(pid) + "\n") << output;
    workers.insert(pid);
  }
  // Three workers, and perhaps one in place of the stalled one.
  EXPECT_LE(workers.size(), 4u);
  EXPECT_TRUE(LiveInGroup(run.pid()).empty()) << "a worker outlived the batch";
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// A worker is sent its next document before it has finished the one it
// converts; a stop signal then still ends everything at once, the queued
// document never converted, and the finished ones kept.
TEST(Pool, AStopSignalEndsWorkersThatHaveTheirNextDocument) {
  TempDir dir;
  const fs::path out = dir / "out";
  std::vector<std::string> args = {"--filter", DX_FAKE_FILTER, "-t", "trace", "-j", "2", "-o", out.string()};
  for (const char *name : {"a", "stall1", "stall2", "b", "c", "d", "e"}) {
    WriteFile(dir / (std::string(name) + ".dx"), FakeDocument(name[0] == 's' ? 'S' : 'D'));
    args.push_back((dir / (std::string(name) + ".dx")).string());
  }
  Background run(args);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out / "a.trace") && Unfinished(out).size() == 2; },
                      std::chrono::milliseconds(5000)));
  kill(run.pid(), SIGTERM);
  const int status = run.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(run.err(), "dxconv: interrupted\n");
  EXPECT_TRUE(LiveInGroup(run.pid()).empty());
  EXPECT_TRUE(Leftovers(dir.path()).empty());
  EXPECT_EQ(ReadFile(out / "a.trace"), "SoSection(0, 0, 0)\nSoBreak(2, 0)\n");
  for (const char *name : {"stall1", "stall2", "b", "c", "d", "e"})
    EXPECT_FALSE(fs::exists(out / (std::string(name) + ".trace"))) << name;
}

// Documents converted one after another in one worker come out byte for
// byte as each does converted alone, in every format, also after a
// document that failed.
TEST(Pool, OneWorkerWritesWhatEachDocumentWritesAlone) {
  TempDir dir;
  fs::copy_file(DX_EXAMPLES_DIR "/memo.dx", dir / "memo.dx");
  fs::copy_file(DX_EXAMPLES_DIR "/table.dx", dir / "table.dx");
  fs::copy_file(DX_EXAMPLES_DIR "/report.dx", dir / "report.dx");
  WriteFile(dir / "empty.dx", "");
  WriteFile(dir / "old.dx", DxFile(Variant::kDx30, "An old document.|JWith a second paragraph.|J"));
  WriteFile(dir / "accents.dx", DxFile(Variant::kDx31, "caf\xE9 cr\xE8me|J"));
  fs::copy_file(DX_EXAMPLES_DIR "/memo.dx", dir / "memo2.dx");
  const std::vector<std::string> order = {"memo", "table", "empty", "report", "old", "accents", "memo2"};

  const struct {
    std::vector<std::string> options;
    const char *extension;
  } formats[] = {
      {{"-t", "text"}, ".txt"},  {{"--layout"}, ".txt"},   {{"-t", "html"}, ".html"}, {{"-t", "rtf"}, ".rtf"},
      {{"-t", "md"}, ".md"},     {{"-t", "json"}, ".json"}, {{"-t", "fodt"}, ".fodt"}, {{"-t", "trace"}, ".trace"},
      {{"-t", "odt"}, ".odt"},   {{"-t", "trace", "--stop-every", "1"}, ".trace"},
  };
  for (const auto &f : formats) {
    const std::string label = f.options.back();
    const fs::path out = dir / "out";
    fs::remove_all(out);
    std::vector<std::string> args = f.options;
    args.insert(args.end(), {"-j", "1", "-o", out.string()});
    for (const std::string &name : order) args.push_back((dir / (name + ".dx")).string());
    const RunResult batch = RunDxconv(args);
    EXPECT_EQ(batch.status, 1) << label << ": " << batch.err;
    EXPECT_TRUE(batch.err.ends_with("dxconv: 6 of 7 documents converted, 1 failed\n")) << label << ": " << batch.err;
    for (const std::string &name : order) {
      if (name == "empty") continue;
      std::vector<std::string> alone = f.options;
      alone.push_back((dir / (name + ".dx")).string());
      const RunResult one = RunDxconv(alone);
      ASSERT_EQ(one.status, 0) << label << " " << name << ": " << one.err;
      EXPECT_TRUE(SameOutput(one.out, ReadFile(out / (name + f.extension)))) << label << " " << name;
    }
  }
}

// With -r the files that do not look like DX are skipped, counted as
// before whichever worker reads them; without a filter to convert with,
// they are still told apart from the documents that cannot be converted.
TEST(Pool, FilesFoundThatAreNotDxAreSkipped) {
  TempDir dir;
  const std::string spectrum =
      "##TITLE=Water\n##JCAMP-DX=4.24\n##ORIGIN=a sample long enough to hold a DX header\n"
      "##OWNER=public domain\n##DATA TYPE=INFRARED SPECTRUM\n##END=\n";
  fs::create_directories(dir / "tree");
  fs::create_directories(dir / "others");
  for (int i = 0; i < 11; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dx";
    if (i % 2)
      WriteFile(dir / "tree" / name, spectrum);
    else
      fs::copy_file(kMemo, dir / "tree" / name);
    WriteFile(dir / "others" / name, spectrum);
  }
  const std::string out = (dir / "out").string();
  const RunResult r = RunDxconv({"-r", "-j", "3", "-o", out, (dir / "tree").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "dxconv: 6 of 6 documents converted, 0 failed, 5 skipped as not DX (--force converts them)\n");
  for (int i = 0; i < 11; ++i) {
    const fs::path output = dir / "out" / ("f" + std::to_string(i) + ".txt");
    EXPECT_EQ(fs::exists(output), i % 2 == 0) << output;
  }
  const RunResult forced = RunDxconv({"-r", "--force", "-j", "3", "-o", out, (dir / "tree").string()});
  EXPECT_EQ(forced.status, 0) << forced.err;
  std::string warnings;
  for (int i = 1; i < 11; i += 2)
    warnings += "dxconv: warning: " + (dir / "tree" / ("f" + std::to_string(i) + ".dx")).string() +
                ": not a DX document (JCAMP-DX spectrum); converting it all the same\n";
  EXPECT_EQ(forced.err, warnings + "dxconv: 11 of 11 documents converted, 0 failed\n");

  const std::string missing = (dir / "missing.so").string();
  const RunResult none = RunDxconv({"--filter", missing, "-r", "-o", out, (dir / "others").string()});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err, "dxconv: 0 of 0 documents converted, 0 failed, 11 skipped as not DX (--force converts them)\n");
  const RunResult some = RunDxconv({"--filter", missing, "-r", "-o", out, (dir / "tree").string()});
  EXPECT_EQ(some.status, 1);
  EXPECT_TRUE(some.err.starts_with("dxconv: cannot load the filter " + missing + ": ")) << some.err;
  EXPECT_EQ(std::count(some.err.begin(), some.err.end(), '\n'), 1) << some.err;
}

}  // namespace
}  // namespace dxtest
