// The command line: usage, the failures a user meets (each one line naming
// the file, exit status 1), batches that carry on past bad documents, and
// outputs that appear whole or not at all.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli_support.h"

namespace dxtest {
namespace {

namespace fs = std::filesystem;

// Second line of the usage errors, kept apart so that a row of the table spells out only what
// differs.
const std::string kTry = "Try 'dxconv --help' for more information.\n";

std::string Golden(const std::string &name) { return ReadFile(fs::path(DX_GOLDEN_DIR) / name); }

// Each row is a command line that must end with status 2, the exact message and an empty standard
// output. The rows also pin how options are read: in "-rq" the r is accepted and only the q
// reported, "-zz" is reported once as '-z', and "-rt" at the end lacks the value of its t. Options
// are still recognised after a file name, and control characters in an argument come back escaped,
// so that ESC shows as \033 and a newline cannot split the message.
TEST(CommandLine, UsageErrorsExitWithTwo) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "dxconv: no input files\n" + kTry},
      {{"--bogus", kMemo}, "dxconv: unknown option '--bogus'\n" + kTry},
      {{"--bogus=1", kMemo}, "dxconv: unknown option '--bogus'\n" + kTry},
      {{"--help=yes"}, "dxconv: option '--help' takes no value\n" + kTry},
      {{"--recursive", "-zz", kMemo}, "dxconv: unknown option '-z'\n" + kTry},
      {{kMemo, "-dash.dx"}, "dxconv: unknown option '-d'\n" + kTry},
      {{"-rq", kMemo}, "dxconv: unknown option '-q'\n" + kTry},
      {{kMemo, "--to"}, "dxconv: option '--to' needs a value\n" + kTry},
      {{kMemo, "-rt"}, "dxconv: option '-t' needs a value\n" + kTry},
      {{"--a\nb\x1b[2J", kMemo}, "dxconv: unknown option '--a\\nb\\033[2J'\n" + kTry},
      {{"-o", "/dev/null", kMemo, kTable},
       "dxconv: several inputs need a directory for -o, and /dev/null is not one\n" + kTry},
      {{"-o", kTable, kMemo, kTable}, "dxconv: several inputs need a directory for -o, and " + kTable + " is not one\n" + kTry},
      {{"-t", "pdf", kMemo},
       "dxconv: unknown format 'pdf' (expected text, html, rtf, md, markdown, json, odt, fodt or trace)\n" + kTry},
      {{"--layout", "-t", "md", kMemo}, "dxconv: --layout goes with the text format\n" + kTry},
      {{"--layout", "--json-lines", kMemo}, "dxconv: --layout goes with the text format\n" + kTry},
      {{"--json-lines", "-t", "html", kMemo}, "dxconv: --json-lines writes the json format\n" + kTry},
      {{"--json-lines", "-o", "x", kMemo}, "dxconv: --json-lines writes to standard output, not to -o\n" + kTry},
      {{kMemo, "-t"}, "dxconv: option '-t' needs a value\n" + kTry},
      {{"-j", "0", kMemo}, "dxconv: invalid value '0' for --jobs (expected 1 to 1024)\n" + kTry},
      {{"--stop-every", "x", kMemo}, "dxconv: invalid value 'x' for --stop-every (expected 1 to 4294967295)\n" + kTry},
      {{"--buffer-kb", "0", kMemo}, "dxconv: invalid value '0' for --buffer-kb (expected 1 to 65536)\n" + kTry},
      {{"-o", "-", kMemo, kTable}, "dxconv: standard output (-o -) takes one input\n" + kTry},
      {{"--charset", "NO-SUCH-SET", kMemo}, "dxconv: unknown character set NO-SUCH-SET (see iconv -l)\n" + kTry},
  };
  for (const auto &c : cases) {
    const RunResult r = RunDxconv(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Only the beginnings are compared, so a new option or another version number does not break the
// test.
TEST(CommandLine, HelpAndVersion) {
  const RunResult help = RunDxconv({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: dxconv [OPTION]... FILE...\n")) << help.out;
  const RunResult version = RunDxconv({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("dxconv ")) << version.out;
}

// The header size is tried from both sides: 117 bytes are refused, while a file made of the header
// alone converts with status 0.
TEST(CommandLine, FailuresNameTheFileInOneLine) {
  TempDir dir;
  WriteFile(dir / "empty.dx", "");
  WriteFile(dir / "t.dx", "t");
  // Cut to DX_BODY_START - 1 bytes, one short of a whole header, which is the 117 in the expected
  // message.
  WriteFile(dir / "header.dx", DxFile(Variant::kDx31, "").substr(0, DX_BODY_START - 1));
  WriteFile(dir / "plain", "x");
  fs::create_directory(dir / "folder");
  // Nothing ever writes to this fifo, so a plain blocking open for reading would hang the test;
  // the refusal has to come without waiting for a writer.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string d = dir.path().string();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{d + "/missing.dx"}, "dxconv: " + d + "/missing.dx: cannot open: No such file or directory\n"},
      {{d + "/empty.dx"}, "dxconv: " + d + "/empty.dx: empty file\n"},
      {{d + "/folder"}, "dxconv: " + d + "/folder: is a directory (use -r to convert the documents in it)\n"},
      {{d + "/fifo"}, "dxconv: " + d + "/fifo: not a regular file (the filter seeks in its input)\n"},
      {{"-o", d + "/plain/out.txt", kMemo}, "dxconv: " + d + "/plain/out.txt: cannot write: Not a directory\n"},
      {{d + "/t.dx"}, "dxconv: " + d + "/t.dx: too short for a DX document (1 byte, less than the 118-byte header)\n"},
      {{"-o", d + "/out.txt", d + "/header.dx"},
       "dxconv: " + d + "/header.dx: too short for a DX document (117 bytes, less than the 118-byte header)\n"},
      // An index or a range of paragraphs is refused as the conversion is.
      {{"--index", d + "/t.dx"}, "dxconv: " + d + "/t.dx: too short for a DX document (1 byte, less than the 118-byte header)\n"},
      {{"--paragraphs", "1", d + "/t.dx"},
       "dxconv: " + d + "/t.dx: too short for a DX document (1 byte, less than the 118-byte header)\n"},
  };
  for (const auto &c : cases) {
    const RunResult r = RunDxconv(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The --index row above worked on t.dx; a refused document must not leave an index file beside
  // it.
  EXPECT_FALSE(fs::exists(dir / "t.dx.dxidx"));
  // The header alone is a document with nothing in it.
  WriteFile(dir / "bare.dx", DxFile(Variant::kDx31, ""));
  const RunResult bare = RunDxconv({d + "/bare.dx"});
  EXPECT_EQ(bare.status, 0) << bare.err;
  // Other text on standard error is tolerated here; what matters is that the size check lets
  // exactly one header through.
  EXPECT_EQ(bare.err.find("too short"), std::string::npos) << bare.err;
}

// Loading fails in two ways, with no file at all and with a file that is no library. The reason
// after the last colon comes from the system and varies, so the test compares the start of the
// message and then counts newlines to hold it to a single line.
TEST(CommandLine, FilterThatCannotBeLoaded) {
  TempDir dir;
  WriteFile(dir / "notalib.so", "not a library");
  for (const std::string &lib : {(dir / "absent.so").string(), (dir / "notalib.so").string()}) {
    const RunResult r = RunDxconv({"--filter", lib, kMemo});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("dxconv: cannot load the filter " + lib + ": ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A filter named without a directory is the file of that name in the
// working directory, not a library of that name wherever the loader looks:
// here the stand-in filter under the real one's name, which libdxconv's own
// directory also holds.
TEST(CommandLine, FilterNamedWithoutADirectoryIsTheWorkingDirectorysFile) {
  TempDir dir;
  fs::copy_file(DX_FAKE_FILTER, dir / "libdxfilter.so");
  WriteFile(dir / "b.dx", FakeDocument('B'));
  const RunResult r =
      RunProgram("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" --filter libdxfilter.so b.dx", dir.path().string(),
                             DXCONV_BIN});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "none\n");  // the stand-in's answer: no option 112 was set
}

// The -o is there on purpose: identifying must ignore it and not even create the directory. A body
// of one character is enough for only a "likely" verdict on old.dx, where memo.dx gets "sure".
TEST(CommandLine, IdentifyNamesTheVariantAndConvertsNothing) {
  TempDir dir;
  WriteFile(dir / "old.dx", DxFile(Variant::kDx30, "x"));
  const RunResult r = RunDxconv({"--identify", "-o", (dir / "out").string(), kMemo, (dir / "old.dx").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kMemo + ": DEC DX 3.1 (sure)\n" + (dir / "old.dx").string() + ": DEC DX 3.0 and below (likely)\n");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A file that is not DX is said so on standard output, and the exit status
// says that not every file was DX; only a file that cannot be read is an
// error line.
TEST(CommandLine, IdentifyTellsOtherFilesApart) {
  TempDir dir;
  WriteFile(dir / "empty.dx", "");
  WriteFile(dir / "spectrum.dx", "##TITLE=Water\n##JCAMP-DX=4.24\n##END=\n");
  const std::string d = dir.path().string();
  // The verdicts on standard output follow the order of the arguments. The empty file gets a
  // verdict here, although converting it is an error; missing.dx alone goes to standard error.
  const RunResult r = RunDxconv({"--identify", kMemo, d + "/spectrum.dx", d + "/empty.dx", d + "/missing.dx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kMemo + ": DEC DX 3.1 (sure)\n" + d + "/spectrum.dx: not a DX document (JCAMP-DX spectrum)\n" + d +
                       "/empty.dx: not a DX document (empty file)\n");
  EXPECT_EQ(r.err, "dxconv: " + d + "/missing.dx: cannot open: No such file or directory\n");

  // With --verbose the verdict line stays the same and the evidence for it follows in lines
  // indented by two spaces.
  const RunResult v = RunDxconv({"--identify", "--verbose", kMemo});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_TRUE(v.out.starts_with(kMemo + ": DEC DX 3.1 (sure)\n  byte 0 is not 't'")) << v.out;
  EXPECT_NE(v.out.find("\n  markup the editor writes: "), std::string::npos) << v.out;
}

// -r converts what looks like DX and counts the rest as skipped; --force
// converts them too; a file named on the command line is converted with a
// warning.
TEST(CommandLine, RecursiveSkipsFilesThatAreNotDx) {
  TempDir dir;
  fs::create_directories(dir / "tree/sub");
  fs::copy_file(kMemo, dir / "tree/memo.dx");
  // Longer than a DX header, so that --force has it converted.
  WriteFile(dir / "tree/sub/spectrum.dx",
            "##TITLE=Water\n##JCAMP-DX=4.24\n##ORIGIN=a sample long enough to hold a DX header\n"
            "##OWNER=public domain\n##DATA TYPE=INFRARED SPECTRUM\n##END=\n");
  // The 8-byte PNG signature and 200 zero bytes make 208 bytes, so this file too is longer than
  // the 118-byte header and is skipped for its content, not its size.
  WriteFile(dir / "tree/sub/image.dx", "\x89PNG\r\n\x1a\n" + std::string(200, '\0'));
  const std::string out = (dir / "out").string();

  const RunResult r = RunDxconv({"-r", "-o", out, (dir / "tree").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Skipped files count neither as documents nor as failures: memo.dx is the "1 of 1", the
  // spectrum and the image are the 2 skipped, and the status stays 0. With --force below, the same
  // tree gives 3 of 3.
  EXPECT_EQ(r.err, "dxconv: 1 of 1 documents converted, 0 failed, 2 skipped as not DX (--force converts them)\n");
  EXPECT_TRUE(fs::exists(dir / "out/memo.txt"));
  EXPECT_FALSE(fs::exists(dir / "out/sub/spectrum.txt"));

  const RunResult forced = RunDxconv({"-r", "--force", "-o", out, (dir / "tree").string()});
  EXPECT_EQ(forced.status, 0) << forced.err;
  // Searched for rather than compared whole, since other lines may come before the summary.
  EXPECT_NE(forced.err.find("dxconv: 3 of 3 documents converted, 0 failed\n"), std::string::npos) << forced.err;
  EXPECT_TRUE(fs::exists(dir / "out/sub/spectrum.txt"));

  const std::string named = (dir / "tree/sub/spectrum.dx").string();
  const RunResult one = RunDxconv({named});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err, "dxconv: warning: " + named +
                         ": not a DX document (JCAMP-DX spectrum); converting it all the same\n");
}

TEST(CommandLine, OneInputToAFileLeavesTheInputAlone) {
  TempDir dir;
  fs::copy_file(kMemo, dir / "memo.dx");
  const std::string before = ReadFile(dir / "memo.dx");
  const RunResult r = RunDxconv({"-t", "html", "-o", (dir / "memo.html").string(), (dir / "memo.dx").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // A single conversion that succeeds prints nothing, not even the summary line that batches end
  // with.
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(SameOutput(Golden("memo.html"), ReadFile(dir / "memo.html")));
  EXPECT_EQ(ReadFile(dir / "memo.dx"), before);
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// Three meanings of -o for one input: an existing directory receives memo.txt, a name with a final
// slash is taken for a directory and created, and "-" is standard output.
TEST(CommandLine, OneInputIntoADirectoryOrToStandardOutput) {
  TempDir dir;
  fs::create_directory(dir / "existing");
  const struct {
    std::string output;  // the -o argument
    std::string written;  // where the text lands; empty: standard output
  } cases[] = {
      {(dir / "existing").string(), (dir / "existing/memo.txt").string()},
      {(dir / "new").string() + "/", (dir / "new/memo.txt").string()},
      {"-", ""},
  };
  for (const auto &c : cases) {
    const RunResult r = RunDxconv({"-o", c.output, kMemo});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SameOutput(Golden("memo.txt"), c.written.empty() ? r.out : ReadFile(c.written))) << c.output;
  }
}

// A link is followed and stays a link; a device is written in place, never
// replaced by a file (the link keeps the test away from the real device if
// that ever breaks).
TEST(CommandLine, OutputThroughALinkOrToADevice) {
  TempDir dir;
  // The link is made before its target, which create_symlink allows. The target then gets old
  // content, so that the comparison below fails if the text went anywhere but through the link.
  fs::create_symlink(dir / "real.txt", dir / "link.txt");
  WriteFile(dir / "real.txt", "old");
  const RunResult toLink = RunDxconv({"-o", (dir / "link.txt").string(), kMemo});
  EXPECT_EQ(toLink.status, 0) << toLink.err;
  // Renaming a finished temporary file onto the link's own name would leave a regular file here
  // and "old" in real.txt.
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_TRUE(SameOutput(Golden("memo.txt"), ReadFile(dir / "real.txt")));

  fs::create_symlink("/dev/null", dir / "sink");
  const RunResult toDevice = RunDxconv({"-o", (dir / "sink").string(), kMemo});
  EXPECT_EQ(toDevice.status, 0) << toDevice.err;
  EXPECT_TRUE(fs::is_symlink(dir / "sink"));
  // is_symlink above looks at the link itself; this looks at what it leads to, which must still be
  // a device.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// Bad and good documents are mixed, with a good one last, so that stopping at the first failure
// would lose table.rtf. Two jobs run at once, so the error lines are searched for in no fixed
// order; only the summary has a fixed place, at the end.
TEST(CommandLine, BatchWithAMissingAndAnEmptyFileConvertsTheRest) {
  TempDir dir;
  WriteFile(dir / "empty.dx", "");
  const fs::path out = dir / "out";
  const RunResult r = RunDxconv({"-t", "rtf", "-j", "2", "-o", out.string(), kMemo, (dir / "missing.dx").string(),
                                 (dir / "empty.dx").string(), kTable});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(SameOutput(Golden("memo.rtf"), ReadFile(out / "memo.rtf")));
  EXPECT_TRUE(SameOutput(Golden("table.rtf"), ReadFile(out / "table.rtf")));
  // A failed input must not leave an output under its final name, not even an empty one.
  EXPECT_FALSE(fs::exists(out / "missing.rtf"));
  EXPECT_FALSE(fs::exists(out / "empty.rtf"));
  EXPECT_NE(r.err.find("dxconv: " + (dir / "missing.dx").string() + ": cannot open: No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("dxconv: " + (dir / "empty.dx").string() + ": empty file\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("dxconv: 2 of 4 documents converted, 2 failed\n")) << r.err;
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// However the directory is spelled, the tree is mirrored as it is under it;
// only names with the extension .dx, in any case, are documents (a file
// named ".dx" alone has no extension).
TEST(CommandLine, RecursiveBatchMirrorsTheTree) {
  TempDir dir;
  fs::create_directories(dir / "in/sub");
  fs::copy_file(kMemo, dir / "in/a.dx");
  fs::copy_file(kTable, dir / "in/sub/b.DX");
  WriteFile(dir / "in/notes.txt", "not a document");
  fs::copy_file(kMemo, dir / "in/.dx");
  fs::copy_file(kMemo, dir / "in/c.dxx");
  const std::string in = (dir / "in").string();
  // All five spellings name one directory. Cutting the argument's text off the front of each path
  // found would go wrong for some of them, for example with the doubled slash or the "sub/..", and
  // put outputs in the wrong place.
  for (const std::string &spelled : {in, in + "/", in + "//", dir.path().string() + "/./in",
                                     (dir / "in/sub/../").string()}) {
    SCOPED_TRACE(spelled);
    // Without this, files from the previous spelling would satisfy the checks even if this run
    // wrote nothing.
    fs::remove_all(dir / "out");
    const RunResult r = RunDxconv({"-r", "-o", (dir / "out").string(), spelled});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "dxconv: 2 of 2 documents converted, 0 failed\n");
    EXPECT_TRUE(SameOutput(Golden("memo.txt"), ReadFile(dir / "out/a.txt")));
    EXPECT_TRUE(SameOutput(Golden("table.txt"), ReadFile(dir / "out/sub/b.txt")));
    // The two comparisons above do not show what else was written. Each regular file adds 1, and a
    // total of 2 (a.txt and sub/b.txt) proves that notes.txt, .dx and c.dxx produced nothing.
    size_t outputs = 0;
    for (const auto &entry : fs::recursive_directory_iterator(dir / "out")) outputs += entry.is_regular_file();
    EXPECT_EQ(outputs, 2u);
  }
}

TEST(CommandLine, SeveralInputsWithoutOutputGoBesideThemselves) {
  TempDir dir;
  fs::copy_file(kMemo, dir / "memo.dx");
  // A DX document by content, but named so that its text output, notes.txt beside it, is the file
  // itself. The refusal concerns this input alone: memo.dx is still converted.
  WriteFile(dir / "notes.txt", DxFile(Variant::kDx31, "x|J"));
  const RunResult r = RunDxconv({(dir / "memo.dx").string(), (dir / "notes.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(SameOutput(Golden("memo.txt"), ReadFile(dir / "memo.txt")));
  EXPECT_TRUE(r.err.starts_with("dxconv: " + (dir / "notes.txt").string() + ": the output " +
                                (dir / "notes.txt").string() + " would overwrite the input\n"))
      << r.err;
  // The input must survive byte for byte; a status of 1 would not show whether it had been
  // truncated first.
  EXPECT_EQ(ReadFile(dir / "notes.txt"), DxFile(Variant::kDx31, "x|J"));
}

// No output is written over any input, whichever input it is the output
// of, however the input is named (a hard link, a ./ form): the clash is
// refused before anything is written, in one line naming both files.
TEST(CommandLine, AnOutputNeverOverwritesAnotherInput) {
  const std::string doc = DxFile(Variant::kDx31, "x|J");
  const struct {
    const char *name;
    std::vector<std::string> args;  // "@" stands for the test's directory
    std::vector<std::string> inputs;  // files made as DX documents first
    std::vector<std::string> links;   // "LINK=TARGET": hard links made after them
    std::vector<std::string> err;     // lines expected, in any order
  } cases[] = {
      {"beside itself",
       {"@/n.dx", "@/n.txt"},
       {"n.dx", "n.txt"},
       {},
       {"dxconv: @/n.dx: the output @/n.txt would overwrite the input @/n.txt",
        "dxconv: @/n.txt: the output @/n.txt would overwrite the input"}},
      {"into the output directory",
       {"-o", "@/out", "@/n.dx", "@/out/n.txt"},
       {"n.dx", "out/n.txt"},
       {},
       {"dxconv: @/n.dx: the output @/out/n.txt would overwrite the input @/out/n.txt",
        "dxconv: @/out/n.txt: the output @/out/n.txt would overwrite the input"}},
      {"through a hard link",
       {"@/n.dx", "@/h.dx"},
       {"n.dx", "h.dx"},
       {"n.txt=h.dx"},
       {"dxconv: @/n.dx: the output @/n.txt would overwrite the input @/h.dx"}},
      {"named with ./",
       {"-o", "@/./out/", "@/n.dx", "@/out/../out/n.txt"},
       {"n.dx", "out/n.txt"},
       {},
       {"dxconv: @/n.dx: the output @/./out/n.txt would overwrite the input @/out/../out/n.txt",
        "dxconv: @/out/../out/n.txt: the output @/./out/n.txt would overwrite the input"}},
  };
  // Each case gets a fresh directory, since the cases reuse names such as n.dx and would otherwise
  // see each other's outputs.
  for (const auto &c : cases) {
    TempDir dir;
    const auto expand = [&](std::string a) { return InDir(std::move(a), dir); };
    for (const std::string &in : c.inputs) {
      // Makes "out" for inputs such as out/n.txt; for n.dx the parent already exists and the call
      // does nothing.
      fs::create_directories((dir / in).parent_path());
      WriteFile(dir / in, doc);
    }
    // "n.txt=h.dx" makes n.txt a second name of the file h.dx. The output of n.dx is then n.txt,
    // which matches no input by name yet is the input h.dx, so comparing paths as text would miss
    // the clash.
    for (const std::string &link : c.links)
      fs::create_hard_link(dir / link.substr(link.find('=') + 1), dir / link.substr(0, link.find('=')));
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(expand(a));
    const RunResult r = RunDxconv(args);
    EXPECT_EQ(r.status, 1) << c.name;
    for (const std::string &line : c.err)
      EXPECT_NE(r.err.find(expand(line) + "\n"), std::string::npos)
          << c.name << ": missing " << line << "\n" << r.err;
    // Counting the refusals catches any that were not expected. In the hard link case h.dx would
    // go to h.txt, which is free, so exactly one line may speak of overwriting.
    size_t refusals = 0;
    for (size_t at = 0; (at = r.err.find("would overwrite", at)) != std::string::npos; ++at) ++refusals;
    EXPECT_EQ(refusals, c.err.size()) << c.name << "\n" << r.err;
    // All inputs hold the same bytes, so one comparison covers those that clash and those that do
    // not.
    for (const std::string &in : c.inputs) EXPECT_EQ(ReadFile(dir / in), doc) << c.name << ": " << in;
    EXPECT_TRUE(Leftovers(dir.path()).empty()) << c.name;
  }
}

// Through a stand-in filter that crashes on one document and stalls on
// another: each is reported, the others still converted, nothing half
// written left behind.
TEST(CommandLine, ACrashOrAStallDoesNotStopTheBatch) {
  TempDir dir;
  WriteFile(dir / "crash.dx", FakeDocument('X'));
  WriteFile(dir / "stall.dx", FakeDocument('S'));
  WriteFile(dir / "fine.dx", FakeDocument('D'));
  const fs::path out = dir / "out";
  // Three jobs let the three documents run side by side, and the timeout of 1 s ends the stalled
  // one, which would otherwise pause for ever.
  const RunResult r = RunDxconv({"--filter", DX_FAKE_FILTER, "--timeout", "1", "-j", "3", "-t", "trace", "-o",
                                 out.string(), (dir / "crash.dx").string(), (dir / "stall.dx").string(),
                                 (dir / "fine.dx").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("dxconv: " + (dir / "crash.dx").string() + ": the conversion crashed (Segmentation fault)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("dxconv: " + (dir / "stall.dx").string() + ": timed out after 1 s\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(out / "fine.trace"), "SoSection(0, 0, 0)\nSoBreak(2, 0)\n");
  EXPECT_FALSE(fs::exists(out / "crash.trace"));
  EXPECT_FALSE(fs::exists(out / "stall.trace"));
  // The [0] is evaluated only when the expectation fails, and then the list has at least one
  // entry.
  EXPECT_TRUE(Leftovers(dir.path()).empty()) << Leftovers(dir.path())[0];
}

// One worker, many small documents: it is sent dozens ahead of the one it
// converts.  When it crashes, and when it runs out of time, the documents it
// was sent and had not begun go to the worker that takes its place, and
// every one is converted.
TEST(CommandLine, TheDocumentsSentAheadToAWorkerThatDiesAreConvertedByTheNext) {
  TempDir dir;
  const fs::path out = dir / "out";
  std::vector<std::string> args = {"--filter", DX_FAKE_FILTER, "--timeout", "1", "-j", "1", "-t", "trace",
                                   "-o", out.string()};
  constexpr int kDocuments = 300;
  for (int i = 0; i < kDocuments; ++i) {
    const std::string name = "d" + std::to_string(1000 + i);
    WriteFile(dir / (name + ".dx"), FakeDocument(i == 100 ? 'X' : i == 200 ? 'S' : 'D'));
    args.push_back((dir / (name + ".dx")).string());
  }
  const RunResult r = RunDxconv(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dxconv: " + (dir / "d1100.dx").string() + ": the conversion crashed (Segmentation fault)\n" +
                       "dxconv: " + (dir / "d1200.dx").string() + ": timed out after 1 s\n" + "dxconv: " +
                       std::to_string(kDocuments - 2) + " of " + std::to_string(kDocuments) +
                       " documents converted, 2 failed\n");
  for (int i = 0; i < kDocuments; ++i) {
    const fs::path output = out / ("d" + std::to_string(1000 + i) + ".trace");
    if (i == 100 || i == 200)
      EXPECT_FALSE(fs::exists(output)) << output;
    else
      EXPECT_EQ(ReadFile(output), "SoSection(0, 0, 0)\nSoBreak(2, 0)\n") << output;
  }
  EXPECT_TRUE(Leftovers(dir.path()).empty()) << Leftovers(dir.path())[0];
}

// What the filter itself is told: the read-buffer size as host option 112,
// and the character set of the codes above 127.
TEST(CommandLine, BufferSizeReachesTheFilterAsOption112) {
  TempDir dir;
  WriteFile(dir / "b.dx", FakeDocument('B'));
  const std::string b = (dir / "b.dx").string();
  // Without --buffer-kb the host has no answer to option 112 and the filter sends "none". The
  // newline comes from dxconv's text output, as the filter sends only the characters.
  EXPECT_EQ(RunDxconv({"--filter", DX_FAKE_FILTER, b}).out, "none\n");
  const RunResult r = RunDxconv({"--filter", DX_FAKE_FILTER, "--buffer-kb", "7", b});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "7\n");
}

TEST(CommandLine, CharsetNamesTheCodesAbove127) {
  TempDir dir;
  // The | after \xE9 also ends the escape; a letter from a to f or a digit there would be read as
  // part of it.
  WriteFile(dir / "c.dx", DxFile(Variant::kDx31, "caf\xE9|J"));
  const std::string c = (dir / "c.dx").string();
  EXPECT_EQ(RunDxconv({c}).out, "caf\xCE\x98\n") << "code page 437: 0xE9 is a capital theta";
  // The same byte is é in ISO-8859-1, U+00E9, which is C3 A9 in UTF-8; by default it was U+0398,
  // CE 98.
  EXPECT_EQ(RunDxconv({"--charset", "ISO-8859-1", c}).out, "caf\xC3\xA9\n");
}

// Interrupted while a conversion is under way (the stand-in filter stalls):
// dxconv ends its children, removes what they were writing and dies of the
// signal it was given.
TEST(CommandLine, AnInterruptedRunLeavesNoPartialOutput) {
  TempDir dir;
  WriteFile(dir / "stall.dx", FakeDocument('S'));
  const fs::path out = dir / "out";
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stderr);
    // Two inputs make -o a directory, so the stalled output would be out/stall.txt. No --timeout
    // is given, which leaves the signal to end the run.
    execl(DXCONV_BIN, DXCONV_BIN, "--filter", DX_FAKE_FILTER, "-o", out.c_str(), (dir / "stall.dx").c_str(),
          kMemo.c_str(), nullptr);
    // Reached only if execl fails; _exit ends the child without running the test program's exit
    // handlers or flushing its copied buffers.
    _exit(127);
  }
  // Wait until the stalled conversion is writing its output.
  for (int i = 0; i < 500 && (!fs::exists(out) || Unfinished(out).empty()); ++i) usleep(10000);
  ASSERT_FALSE(Unfinished(out).empty()) << "the stalled conversion never started writing";
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit with a status such as 130 would not do: the parent must see a death by SIGINT itself,
  // as shells do when they decide whether to stop a script.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  // Looks for temporary files that have a name; a file opened without one disappears when the last
  // process holding it ends.
  EXPECT_TRUE(Leftovers(dir.path()).empty()) << Leftovers(dir.path())[0];
  EXPECT_FALSE(fs::exists(out / "stall.txt"));
}

// Every write to /dev/full fails with "no space left", though opening it works. Buffered output
// may meet that error only when it is flushed, so dxconv has to notice a late failure too and turn
// it into status 1.
TEST(CommandLine, StandardOutputThatCannotBeWritten) {
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/full", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(DXCONV_BIN, DXCONV_BIN, kMemo.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Checked first because WEXITSTATUS has a meaning only after a normal exit; a status of 127
  // below would say that dxconv was never started.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace dxtest
