// Where outputs go and how they are written: trees kept apart, names of any
// length, links followed, modes kept, size limits met, and every message
// one line whatever the names hold.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_support.h"
#include "dxconv/output_file.h"
#include "dxgen.h"

namespace dxtest {
namespace {

namespace fs = std::filesystem;

std::string Golden(const std::string &name) { return ReadFile(fs::path(DX_GOLDEN_DIR) / name); }

size_t Lines(const std::string &text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

// -r with several directories: each keeps its own tree under its own name,
// so that files of the same name do not collide.
TEST(Outputs, SeveralDirectoriesAreMirroredUnderTheirOwnNames) {
  TempDir dir;
  for (const char *tree : {"archive1", "archive2/"}) {
    fs::create_directories(dir / tree / "sub");
    fs::copy_file(kMemo, dir / tree / "a.dx");
    fs::copy_file(kTable, dir / tree / "sub/b.dx");
  }
  const RunResult r = RunDxconv({"-r", "-o", (dir / "out").string(), (dir / "archive1").string(),
                                 (dir / "archive2/").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "dxconv: 4 of 4 documents converted, 0 failed\n");
  for (const char *tree : {"archive1", "archive2"}) {
    EXPECT_TRUE(SameOutput(Golden("memo.txt"), ReadFile(dir / "out" / tree / "a.txt"))) << tree;
    EXPECT_TRUE(fs::exists(dir / "out" / tree / "sub/b.txt")) << tree;
  }
  EXPECT_FALSE(fs::exists(dir / "out/a.txt"));

  // Two directories of one name cannot both be mirrored: refused before
  // anything is written.
  fs::create_directories(dir / "x/docs");
  fs::create_directories(dir / "y/docs");
  fs::copy_file(kMemo, dir / "x/docs/a.dx");
  fs::copy_file(kMemo, dir / "y/docs/a.dx");
  const RunResult same = RunDxconv({"-r", "-o", (dir / "out2").string(), (dir / "x/docs").string(),
                                    (dir / "y/docs").string()});
  EXPECT_EQ(same.status, 2);
  EXPECT_EQ(same.err, "dxconv: the directories " + (dir / "x/docs").string() + " and " + (dir / "y/docs").string() +
                          " would both be mirrored in " + (dir / "out2/docs").string() +
                          "\nTry 'dxconv --help' for more information.\n");
  EXPECT_FALSE(fs::exists(dir / "out2"));
}

TEST(Outputs, ATreeWithoutDocumentsIsAFailure) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "notes/sub");
  WriteFile(dir / "notes/sub/readme.txt", "not a document");
  fs::create_directories(dir / "docs");
  fs::copy_file(kMemo, dir / "docs/memo.dx");
  const std::string d = dir.path().string();
  for (const std::string name : {"empty", "notes"}) {
    const RunResult r = RunDxconv({"-r", d + "/" + name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "dxconv: no DX documents found under " + d + "/" + name + "\n");
  }
  const RunResult mixed = RunDxconv({"-r", "-o", d + "/out", d + "/empty", d + "/docs"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_NE(mixed.err.find("dxconv: no DX documents found under " + d + "/empty\n"), std::string::npos) << mixed.err;
  EXPECT_TRUE(SameOutput(Golden("memo.txt"), ReadFile(dir / "out/docs/memo.txt")));
}

// Directories one inside the other under `top`, each named with 200 'd's,
// down to the first whose path is too long for the system to open.  As
// root reads every directory whatever its mode, that is the directory here
// that nobody can read.  Moved up a level at a time at the end, so that
// the test's directory can be removed by path.
class TooDeep {
 public:
  explicit TooDeep(const fs::path &top) : top_(::open(top.c_str(), O_RDONLY | O_DIRECTORY)) {
    const std::string name(200, 'd');
    int at = top_;
    path_ = top.string();
    while (path_.size() < PATH_MAX) {
      if (mkdirat(at, name.c_str(), 0755) != 0) break;
      const int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
      if (next < 0) break;
      levels_.push_back(next);
      path_ += "/" + name;
      at = next;
    }
  }
  ~TooDeep() {
    const std::string name(200, 'd');
    for (size_t i = levels_.size(); i-- > 1;) {
      renameat(levels_[i - 1], name.c_str(), top_, ("up" + std::to_string(i)).c_str());
      ::close(levels_[i]);
    }
    if (!levels_.empty()) ::close(levels_[0]);
    ::close(top_);
  }
  const std::string &path() const { return path_; }  // the one that cannot be opened

 private:
  int top_;
  std::vector<int> levels_;
  std::string path_;
};

// A directory of the tree that cannot be read is named, and the rest of
// the tree is converted all the same, before it and after it.
TEST(Outputs, ADirectoryThatCannotBeReadIsNamedAndTheRestConverted) {
  TempDir dir;
  for (const char *sub : {"tree/a", "tree/m", "tree/z"}) fs::create_directories(dir / sub);
  fs::copy_file(kMemo, dir / "tree/a/memo.dx");
  fs::copy_file(kTable, dir / "tree/z/table.dx");
  const TooDeep deep(dir / "tree/m");
  ASSERT_GE(deep.path().size(), size_t(PATH_MAX));
  const RunResult r = RunDxconv({"-r", "-o", (dir / "out").string(), (dir / "tree").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dxconv: " + deep.path() + ": cannot read the directory: File name too long\n"
                   "dxconv: 2 of 3 documents converted, 1 failed\n");
  EXPECT_TRUE(SameOutput(Golden("memo.txt"), ReadFile(dir / "out/a/memo.txt")));
  EXPECT_TRUE(SameOutput(Golden("table.txt"), ReadFile(dir / "out/z/table.txt")));
}

// The output name is as long as a name may be; the temporary one beside it,
// which an output that replaces a file is written under, must not be longer.
TEST(Outputs, ALongOutputNameStillHasALegalTemporaryName) {
  TempDir dir;
  const std::string stem(248, 'n');  // + ".html": 253 bytes
  fs::copy_file(kMemo, dir / (stem + ".dx"));
  WriteFile(dir / (stem + ".html"), "old");
  const RunResult r = RunDxconv({"-t", "html", "-o", dir.path().string() + "/", (dir / (stem + ".dx")).string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ReadFile(dir / (stem + ".html")), "old");
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// -o through a link: the file it names is written, also when it is not there
// yet, and the link stays a link; where the link leads nowhere writable,
// the output is refused and nothing replaces the link.
// A new output has no name in its directory until it is complete; a file
// that takes its name meanwhile is replaced by it, as a rename would have
// replaced it.
TEST(Outputs, AFileThatTakesTheNameMeanwhileIsReplaced) {
  TempDir dir;
  WriteFile(dir / "wait.dx", FakeDocument('W'));
  const fs::path out = dir / "wait.trace";
  Background run({"--filter", DX_FAKE_FILTER, "-t", "trace", "-o", out.string(), (dir / "wait.dx").string()});
  ASSERT_TRUE(WaitFor([&] { return !Unfinished(dir.path()).empty(); }, std::chrono::milliseconds(5000)));
  EXPECT_TRUE(Leftovers(dir.path()).empty());
  EXPECT_FALSE(fs::exists(out));
  WriteFile(out, "meanwhile\n");
  const int status = run.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << run.err();
  EXPECT_EQ(ReadFile(out), "SoSection(0, 0, 0)\nSoBreak(2, 0)\n");
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// Two outputs of one name open at once, in one thread, are written each
// under a temporary name of its own (a new file under none), and the one
// committed last stays.
TEST(Outputs, TwoOutputsOfOneNameOpenAtOnceAreBothWritten) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replacing a file" : "a new file");
    TempDir dir;
    const fs::path out = dir / "out.txt";
    if (replaced) WriteFile(out, "old");
    {
      dxconv::OutputFile first(out), second(out);
      std::fputs("first", first.stream());
      std::fputs("second", second.stream());
      first.Commit();
      EXPECT_EQ(ReadFile(out), "first");
      second.Commit();
    }
    EXPECT_EQ(ReadFile(out), "second");
    EXPECT_TRUE(Leftovers(dir.path()).empty());
  }
}

// An output that is one of dxconv's own descriptors is written to it where
// it stands: after what >> keeps of a file, which stays the same file, or
// into a pipe; a link to one stays a link.
TEST(Outputs, ADescriptorOfDxconvIsWrittenWhereItStands) {
  TempDir dir;
  const fs::path log = dir / "log.txt";
  fs::create_symlink("/dev/stdout", dir / "link");
  // $0 dxconv, $1 the document, $2 the log, $3 the link.
  const char *const commands[] = {
      "exec \"$0\" -o /dev/stdout \"$1\" >>\"$2\"",
      "exec \"$0\" -o /dev/stderr \"$1\" 2>>\"$2\"",
      "exec \"$0\" -o /dev/fd/3 \"$1\" 3>>\"$2\"",
      "exec \"$0\" -o /proc/self/fd/1 \"$1\" >>\"$2\"",
      "exec \"$0\" -o \"$3\" \"$1\" >>\"$2\"",
      "\"$0\" -o /dev/stdout \"$1\" | cat >>\"$2\"",
      "\"$0\" -o /dev/fd/1 \"$1\" | cat >>\"$2\"",
  };
  for (const char *command : commands) {
    WriteFile(log, "LINE1\nLINE2\n");
    struct stat before {};
    ASSERT_EQ(::stat(log.c_str(), &before), 0);
    const RunResult r = RunProgram("/bin/sh", {"-c", command, DXCONV_BIN, kTable, log.string(), (dir / "link").string()});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.err, "") << command;
    EXPECT_TRUE(SameOutput("LINE1\nLINE2\n" + Golden("table.txt"), ReadFile(log))) << command;
    struct stat after {};
    ASSERT_EQ(::stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << command;
  }
  EXPECT_EQ(fs::read_symlink(dir / "link"), "/dev/stdout");
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

TEST(Outputs, ALinkIsWrittenThroughAndStaysALink) {
  TempDir dir;
  fs::create_directories(dir / "real");
  const struct {
    const char *link;
    fs::path target;  // what the link says
    fs::path written;  // where the output lands; empty: refused
    std::string err;
  } cases[] = {
      {"dangling.txt", dir / "real/new.txt", dir / "real/new.txt", ""},
      {"relative.txt", "real/rel.txt", dir / "real/rel.txt", ""},
      {"chain.txt", "dangling.txt", dir / "real/new.txt", ""},
      {"nowhere.txt", dir / "missing/x.txt", "", ": cannot write: No such file or directory\n"},
      {"loop.txt", "loop.txt", "", ": cannot write: Too many levels of symbolic links\n"},
  };
  for (const auto &c : cases) {
    fs::create_symlink(c.target, dir / c.link);
    const RunResult r = RunDxconv({"-o", (dir / c.link).string(), kMemo});
    EXPECT_TRUE(fs::is_symlink(dir / c.link)) << c.link;
    EXPECT_EQ(fs::read_symlink(dir / c.link), c.target) << c.link;
    if (c.written.empty()) {
      EXPECT_EQ(r.status, 1) << c.link;
      EXPECT_EQ(r.err, "dxconv: " + (dir / c.link).string() + c.err);
    } else {
      EXPECT_EQ(r.status, 0) << c.link << ": " << r.err;
      EXPECT_TRUE(SameOutput(Golden("memo.txt"), ReadFile(c.written))) << c.link;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// A file that is replaced keeps its permissions; a new one gets the umask's.
// Beside its input, an output's name is in a directory that came with the
// documents: a link there (to another document, to a file of the user's, to
// nothing yet) is refused, the file it names left as it was, and the other
// documents converted.  Through -o the same link is the user's, and followed.
TEST(Outputs, ALinkBesideItsInputIsNeverWrittenThrough) {
  TempDir dir;
  const fs::path tree = dir / "tree", victim = dir / "victim";
  fs::create_directories(tree);
  fs::copy_file(kMemo, tree / "a.dx");
  fs::copy_file(kMemo, tree / "b.dx");
  fs::copy_file(kMemo, tree / "c.dx");
  fs::copy_file(kMemo, tree / "d.dx");
  WriteFile(victim, "precious\n");
  fs::create_symlink("b.dx", tree / "a.txt");             // another document
  fs::create_symlink(victim, tree / "c.txt");             // a file of the user's
  fs::create_symlink(dir / "planted", tree / "d.txt");   // nothing yet
  const std::string before = ReadFile(tree / "b.dx");
  for (const std::vector<std::string> &args : {std::vector<std::string>{"-r", tree.string()},
                                               {(tree / "a.dx").string(), (tree / "b.dx").string(),
                                                (tree / "c.dx").string(), (tree / "d.dx").string()}}) {
    const RunResult r = RunDxconv(args);
    EXPECT_EQ(r.status, 1);
    std::string said;
    for (const char *name : {"a", "c", "d"})
      said += "dxconv: " + (tree / name).string() + ".dx: the output " + (tree / name).string() +
              ".txt is a symbolic link, which an output beside its input never follows\n";
    EXPECT_EQ(r.err, said + "dxconv: 1 of 4 documents converted, 3 failed\n");
    EXPECT_EQ(ReadFile(tree / "b.dx"), before);
    EXPECT_EQ(ReadFile(victim), "precious\n");
    EXPECT_FALSE(fs::exists(dir / "planted"));
    EXPECT_TRUE(SameOutput(Golden("memo.txt"), ReadFile(tree / "b.txt")));
    fs::remove(tree / "b.txt");
  }
  const RunResult r = RunDxconv({"-o", (tree / "c.txt").string(), (tree / "c.dx").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SameOutput(Golden("memo.txt"), ReadFile(victim)));
}

TEST(Outputs, AReplacedFileKeepsItsMode) {
  TempDir dir;
  for (const fs::perms mode : {fs::perms(0444), fs::perms(0640), fs::perms(0600)}) {
    const fs::path out = dir / "out.txt";
    fs::remove(out);
    WriteFile(out, "old");
    fs::permissions(out, mode);
    const RunResult r = RunDxconv({"-o", out.string(), kMemo});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SameOutput(Golden("memo.txt"), ReadFile(out)));
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, mode) << int(mode);
  }
}

// The filter reads no byte past 2^31 - 2 (positions are 32-bit); dxconv
// knows the file's size, so a longer document is converted as far as the
// filter reads, with a warning, and counts as not converted whole.  The
// files are sparse past their first lines; the stand-in filter reads only
// their first byte.
TEST(Outputs, ADocumentPastTwoGigabytesIsConvertedWithAWarning) {
  TempDir dir;
  const struct {
    int64_t size;
    bool warned;
  } cases[] = {{0x7FFFFFFF, false}, {int64_t(0x7FFFFFFF) + 1, true}, {int64_t(3) << 30, true}};
  for (const auto &c : cases) {
    const fs::path in = dir / "big.dx", out = dir / "big.trace";
    std::string text = FakeDocument('D');
    while (text.size() < 128 * 1024) text += "Another line of the document.|J\r\n";
    WriteFile(in, text);
    fs::resize_file(in, uintmax_t(c.size));
    fs::remove(out);
    const RunResult r = RunDxconv({"--filter", DX_FAKE_FILTER, "-t", "trace", "-o", out.string(), in.string()});
    EXPECT_EQ(ReadFile(out), "SoSection(0, 0, 0)\nSoBreak(2, 0)\n") << c.size;
    if (c.warned) {
      EXPECT_EQ(r.status, 1) << c.size;
      EXPECT_EQ(r.err, "dxconv: " + in.string() + ": only the first 2147483647 bytes (2 GiB) of " +
                           std::to_string(c.size) + " were converted: the filter reads no further\n");
    } else {
      EXPECT_EQ(r.status, 0) << c.size;
      EXPECT_EQ(r.err, "");
    }
  }
}

// ulimit -f: the write fails with "File too large", reported like a full
// disk, instead of the conversion dying of SIGXFSZ.
TEST(Outputs, AFileSizeLimitIsAWriteError) {
  TempDir dir;
  const fs::path out = dir / "memo.txt";
  const RunResult toFile = RunDxconvTo("/dev/null", {"-o", out.string(), kMemo}, 100);
  EXPECT_EQ(toFile.status, 1);
  EXPECT_EQ(toFile.err, "dxconv: " + out.string() + ": cannot write: File too large\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(Leftovers(dir.path()).empty());

  const RunResult toStdout = RunDxconvTo(dir / "stdout.txt", {kMemo}, 100);
  EXPECT_EQ(toStdout.status, 1);
  EXPECT_EQ(toStdout.err, "dxconv: standard output: cannot write: File too large\n");
}

// A limit met in the middle of a later output block of a large document
// is the same write error, and leaves no part of the output behind.
TEST(Outputs, AFileSizeLimitPastTheFirstBlockIsAWriteError) {
  TempDir dir;
  const fs::path doc = dir / "big.dx", out = dir / "big.txt";
  WriteFile(doc, dxgen::GenerateString({dxgen::Variant::kDx31, dxgen::Mix::kPlain, 3 << 20, 2}));
  const RunResult r = RunDxconvTo("/dev/null", {"-o", out.string(), doc.string()}, (3 << 20) / 2);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dxconv: " + out.string() + ": cannot write: File too large\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{});
}

// /dev/stdin is converted as the file it stands for when that is a regular
// file, and refused, as a pipe is, when it is a pipe.
TEST(Outputs, StandardInputAsAnInputIsReadWhenItIsAFile) {
  TempDir dir;
  const fs::path doc = dir / "big.dx";
  WriteFile(doc, dxgen::GenerateString({dxgen::Variant::kDx31, dxgen::Mix::kPlain, 3 << 20, 3}));
  const RunResult want = RunDxconv({doc.string()});
  ASSERT_EQ(want.status, 0) << want.err;
  const std::string dxconv = DXCONV_BIN;
  const RunResult file = RunProgram("/bin/sh", {"-c", "exec \"$0\" /dev/stdin < \"$1\"", dxconv, doc.string()});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_TRUE(SameOutput(want.out, file.out));
  const RunResult pipe = RunProgram("/bin/sh", {"-c", "cat \"$1\" | exec \"$0\" /dev/stdin", dxconv, doc.string()});
  EXPECT_EQ(pipe.status, 1);
  EXPECT_EQ(pipe.err, "dxconv: /dev/stdin: not a regular file (the filter seeks in its input)\n");
  EXPECT_EQ(pipe.out, "");
}

// Whatever writes on standard output fails loudly when it cannot.
TEST(Outputs, StandardOutputThatCannotBeWrittenIsOneLineAndStatusOne) {
  const std::vector<std::vector<std::string>> commands = {
      {"--help"}, {"--version"}, {"--identify", kMemo}, {kMemo}, {"-t", "html", kMemo}};
  for (const auto &args : commands) {
    const RunResult r = RunDxconvTo("/dev/full", args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "dxconv: standard output: cannot write: No space left on device\n") << args[0];
  }
}

// Names with a newline, an escape or other control bytes are quoted with
// C-style escapes, so that each message stays one line and nothing reaches
// the terminal raw.
TEST(Outputs, NamesWithControlBytesAreQuotedInEveryMessage) {
  TempDir dir;
  const std::string d = dir.path().string();
  const std::string odd = "a\nb\x1b[2J\x7f\xc2\x9b\"\\";   // newline, ESC, DEL, C1 CSI, quote, backslash
  const std::string quoted = "\"" + d + "/a\\nb\\033[2J\\177\\302\\233\\\"\\\\";  // still open
  WriteFile(dir / (odd + "empty.dx"), "");
  WriteFile(dir / (odd + "short.dx"), "t");
  WriteFile(dir / (odd + "crash.dx"), FakeDocument('X'));
  fs::create_directories(dir / (odd + "tree"));
  WriteFile(dir / "plain", "x");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{d + "/" + odd + "missing.dx"}, "dxconv: " + quoted + "missing.dx\": cannot open: No such file or directory\n"},
      {{d + "/" + odd + "empty.dx"}, "dxconv: " + quoted + "empty.dx\": empty file\n"},
      {{d + "/" + odd + "short.dx"},
       "dxconv: " + quoted + "short.dx\": too short for a DX document (1 byte, less than the 118-byte header)\n"},
      {{"--filter", DX_FAKE_FILTER, "-o", d + "/out.trace", d + "/" + odd + "crash.dx"},
       "dxconv: " + quoted + "crash.dx\": the conversion crashed (Segmentation fault)\n"},
      {{"-r", d + "/" + odd + "tree"}, "dxconv: no DX documents found under " + quoted + "tree\"\n"},
      {{"-o", d + "/plain/" + odd + ".txt", kMemo},
       "dxconv: \"" + d + "/plain/a\\nb\\033[2J\\177\\302\\233\\\"\\\\.txt\": cannot write: Not a directory\n"},
  };
  for (const auto &c : cases) {
    const RunResult r = RunDxconv(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
  }
  // --identify writes one line per file on standard output too.
  WriteFile(dir / (odd + "memo.dx"), ReadFile(kMemo));
  const RunResult id = RunDxconv({"--identify", d + "/" + odd + "memo.dx"});
  EXPECT_EQ(id.status, 0) << id.err;
  EXPECT_EQ(id.out, quoted + "memo.dx\": DEC DX 3.1 (sure)\n");
}

// Two inputs whose outputs would be one file, however that file is named
// (through a linked directory, a hard link, dot segments): the second is
// refused before anything is written, and outputs that only look alike are
// both written.
TEST(Outputs, TwoInputsNeverShareAnOutput) {
  const struct {
    const char *name;
    std::vector<std::string> inputs;  // "@" stands for the test's directory
    std::vector<std::string> options;
    std::string refused;  // the input refused, and its output; empty: none
    std::string output;
    std::string written;  // what the first input wrote
  } cases[] = {
      {"one output directory", {"@/x/a.dx", "@/y/a.dx"}, {"-o", "@/out"}, "@/y/a.dx", "@/out/a.txt", "@/out/a.txt"},
      {"a linked directory", {"@/x/a.dx", "@/link/a.dx"}, {}, "@/link/a.dx", "@/link/a.txt", "@/x/a.txt"},
      {"a hard link to an output", {"@/x/a.dx", "@/y/b.dx"}, {}, "@/y/b.dx", "@/y/b.txt", "@/x/a.txt"},
      {"dot segments", {"@/x/a.dx", "@/y/../x/./a.dx"}, {}, "@/y/../x/./a.dx", "@/y/../x/./a.txt", "@/x/a.txt"},
      {"only alike", {"@/x/a.dx", "@/y/a.dx"}, {}, "", "", ""},
  };
  for (const auto &c : cases) {
    TempDir dir;
    const auto expand = [&](std::string a) { return InDir(std::move(a), dir); };
    fs::create_directories(dir / "x");
    fs::create_directories(dir / "y");
    fs::copy_file(kMemo, dir / "x/a.dx");
    fs::copy_file(kMemo, dir / "y/a.dx");
    fs::copy_file(kMemo, dir / "y/b.dx");
    fs::create_directory_symlink("x", dir / "link");
    WriteFile(dir / "x/a.txt", "old");
    fs::create_hard_link(dir / "x/a.txt", dir / "y/b.txt");
    if (std::string(c.name) != "a hard link to an output") {
      fs::remove(dir / "x/a.txt");
      fs::remove(dir / "y/b.txt");
    }
    std::vector<std::string> args;
    for (const std::string &a : c.options) args.push_back(expand(a));
    for (const std::string &a : c.inputs) args.push_back(expand(a));
    const RunResult r = RunDxconv(args);
    if (c.refused.empty()) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.err, "dxconv: 2 of 2 documents converted, 0 failed\n") << c.name;
      EXPECT_TRUE(fs::exists(dir / "x/a.txt") && fs::exists(dir / "y/a.txt")) << c.name;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "dxconv: " + expand(c.refused) + ": the output " + expand(c.output) +
                         " is already written for another input\ndxconv: 1 of 2 documents converted, 1 failed\n")
        << c.name;
    EXPECT_TRUE(SameOutput(Golden("memo.txt"), ReadFile(expand(c.written)))) << c.name;
  }
}

}  // namespace
}  // namespace dxtest
