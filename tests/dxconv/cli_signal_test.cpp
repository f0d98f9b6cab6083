// dxconv stopped from outside while a batch is under way (the stand-in
// filter stalls on some documents): by a signal it handles, by one it
// cannot, or frozen while a child's time runs out.  Nothing may outlive the
// command: no child, no temporary file, no output renamed into place late.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "cli_support.h"

namespace dxtest {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Two stalled conversions and a finished one, with a time limit far away.
struct StalledBatch {
  TempDir dir;
  fs::path out = dir / "out";
  std::vector<std::string> args;

  explicit StalledBatch(const std::string &format = "trace") {
    WriteFile(dir / "stall1.dx", FakeDocument('S'));
    WriteFile(dir / "stall2.dx", FakeDocument('S'));
    WriteFile(dir / "fine.dx", FakeDocument('D'));
    args = {"--filter", DX_FAKE_FILTER, "--timeout", "60", "-j", "3", "-t", format, "-o", out.string(),
            (dir / "stall1.dx").string(), (dir / "stall2.dx").string(), (dir / "fine.dx").string()};
  }
  // Both stalled conversions are writing their outputs, the fine one is done.
  bool Started() const { return fs::exists(out / "fine.trace") && Unfinished(out).size() == 2; }
};

TEST(Signals, AStopSignalEndsTheBatchInOneLineAndCleanly) {
  const struct {
    const char *name;
    int signal;
    bool group;  // to the whole process group (Ctrl-C, a closed terminal)
  } cases[] = {
      {"Ctrl-C", SIGINT, true},
      {"Ctrl-C again", SIGINT, true},
      {"Ctrl-C a third time", SIGINT, true},
      {"SIGINT to dxconv alone", SIGINT, false},
      {"SIGTERM to the group", SIGTERM, true},
      {"SIGTERM to dxconv alone", SIGTERM, false},
      {"a closed terminal", SIGHUP, true},
      {"SIGHUP to dxconv alone", SIGHUP, false},
  };
  for (const auto &c : cases) {
    StalledBatch batch;
    Background run(batch.args);
    ASSERT_TRUE(WaitFor([&] { return batch.Started(); }, milliseconds(5000))) << c.name;
    kill(c.group ? -run.pid() : run.pid(), c.signal);
    const int status = run.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name << ": status " << status;
    EXPECT_EQ(run.err(), "dxconv: interrupted\n") << c.name;
    EXPECT_TRUE(LiveInGroup(run.pid()).empty()) << c.name;
    EXPECT_TRUE(Leftovers(batch.dir.path()).empty()) << c.name;
    EXPECT_EQ(ReadFile(batch.out / "fine.trace"), "SoSection(0, 0, 0)\nSoBreak(2, 0)\n") << c.name;
    EXPECT_FALSE(fs::exists(batch.out / "stall1.trace")) << c.name;
  }
}

// An output that replaces a file is written beside it under a temporary
// name (a new one has none): a stop signal removes that name, and the old
// file stays as it was.
TEST(Signals, AnInterruptedReplacementKeepsTheOldFile) {
  StalledBatch batch;
  fs::create_directories(batch.out);
  WriteFile(batch.out / "stall1.trace", "old\n");
  Background run(batch.args);
  ASSERT_TRUE(WaitFor([&] { return batch.Started(); }, milliseconds(5000)));
  EXPECT_EQ(Leftovers(batch.out).size(), 1u);
  kill(run.pid(), SIGTERM);
  const int status = run.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(LiveInGroup(run.pid()).empty());
  EXPECT_TRUE(Leftovers(batch.dir.path()).empty());
  EXPECT_EQ(ReadFile(batch.out / "stall1.trace"), "old\n");
  EXPECT_FALSE(fs::exists(batch.out / "stall2.trace"));
}

// nohup dxconv ...: SIGHUP was ignored when dxconv began, and stays so.
TEST(Signals, AnIgnoredHangupStaysIgnored) {
  TempDir dir;
  WriteFile(dir / "wait.dx", FakeDocument('W'));
  const fs::path out = dir / "wait.trace";
  signal(SIGHUP, SIG_IGN);
  Background run({"--filter", DX_FAKE_FILTER, "-t", "trace", "-o", out.string(), (dir / "wait.dx").string()});
  signal(SIGHUP, SIG_DFL);
  ASSERT_TRUE(WaitFor([&] { return !Unfinished(dir.path()).empty(); }, milliseconds(5000)));
  kill(-run.pid(), SIGHUP);
  const int status = run.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << run.err();
  EXPECT_EQ(ReadFile(out), "SoSection(0, 0, 0)\nSoBreak(2, 0)\n");
}

// dxconv killed outright: its children die with it and remove what they
// were writing; the one that would have finished a second later never
// renames its output into place.
TEST(Signals, AKilledParentLeavesNoChildNoTemporaryAndNoLateOutput) {
  StalledBatch batch;
  WriteFile(batch.dir / "late.dx", FakeDocument('W'));
  batch.args.push_back((batch.dir / "late.dx").string());
  batch.args[5] = "4";  // -j: every document at once
  Background run(batch.args);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(batch.out / "fine.trace") && Unfinished(batch.out).size() == 3; },
                      milliseconds(5000)));
  const auto killed = std::chrono::steady_clock::now();
  kill(run.pid(), SIGKILL);
  run.Wait();
  EXPECT_TRUE(WaitFor([&] { return LiveInGroup(run.pid()).empty(); }, milliseconds(3000)))
      << LiveInGroup(run.pid()).size() << " processes outlived dxconv";
  EXPECT_TRUE(Leftovers(batch.dir.path()).empty()) << Leftovers(batch.dir.path())[0];
  // Past the moment the late document would have been written.
  std::this_thread::sleep_until(killed + milliseconds(1500));
  EXPECT_FALSE(fs::exists(batch.out / "late.trace"));
  EXPECT_FALSE(fs::exists(batch.out / "stall1.trace"));
  EXPECT_TRUE(Leftovers(batch.dir.path()).empty());
}

// A child ends itself when its time is up, even while dxconv is frozen
// (SIGSTOP) and cannot stop it; dxconv reports it when it goes on.
TEST(Signals, AChildKeepsItsOwnTimeLimit) {
  TempDir dir;
  WriteFile(dir / "stall.dx", FakeDocument('S'));
  const fs::path out = dir / "out";
  Background run({"--filter", DX_FAKE_FILTER, "--timeout", "1", "-o", out.string(), (dir / "stall.dx").string()});
  ASSERT_TRUE(WaitFor([&] { return !Unfinished(dir.path()).empty(); }, milliseconds(5000)));
  kill(run.pid(), SIGSTOP);
  const bool ended = WaitFor([&] { return LiveInGroup(run.pid()).size() == 1; }, milliseconds(3000));
  kill(run.pid(), SIGCONT);
  EXPECT_TRUE(ended) << "the stalled child ran on past its time";
  EXPECT_TRUE(Leftovers(dir.path()).empty());
  const int status = run.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(run.err(), "dxconv: " + (dir / "stall.dx").string() + ": timed out after 1 s\n");
}

}  // namespace
}  // namespace dxtest
