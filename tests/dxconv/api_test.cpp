// libdxconv's C API: the same bytes as the dxconv command for every example
// and format, from a file and from memory, and each failure as a status and
// one line naming the file.
#include "dxfilter/dxconv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "api_support.h"
#include "dxgen.h"
#include "test_support.h"

namespace {
namespace fs = std::filesystem;
using dxtest::ReadFile;
using dxtest::RunDxconv;
using dxtest::TempDir;
using dxtest::ConverterPtr;
using dxtest::OpenConverter;
using dxtest::WriteFile;


// Copies by the given size rather than up to a NUL, so binary results such as odt survive whole.
// The buffer is released here with dxconv_free, so it must come from a successful conversion, be
// passed in once, and not be read through `data` afterwards.
std::string Take(char *data, size_t size) {
  std::string s(data, size);
  dxconv_free(data);
  return s;
}

// Its length also enters the file count that ends the first test, so a format added here is
// covered and counted without further change.
const char *const kFormats[] = {"text", "html", "rtf", "trace", "md", "json", "odt", "fodt"};

// Directory iteration has no set order, so the paths are sorted to give the same sequence on each
// run, and Examples()[0] means the same file as long as the directory is unchanged. The test on
// the extension also passes over index files, since that of memo.dx.dxidx is .dxidx. The directory
// is read again at each call.
std::vector<fs::path> Examples() {
  std::vector<fs::path> found;
  for (const auto &e : fs::directory_iterator(DX_EXAMPLES_DIR))
    if (e.path().extension() == ".dx") found.push_back(e.path());
  std::sort(found.begin(), found.end());
  return found;
}

// The command's output is the reference, and four routes through the library are held against it:
// file to memory, memory to memory, file to file and file to descriptor. One converter serves all
// examples and formats, so anything it carried over from one conversion into the next would show
// up as a difference.
TEST(Api, EveryExampleAndFormatAsTheCommandWritesIt) {
  const ConverterPtr c = OpenConverter();
  TempDir dir;
  // Without this an empty or wrong examples directory would make the loops below pass without
  // testing anything.
  ASSERT_GE(Examples().size(), 3u);
  for (const fs::path &example : Examples()) {
    const std::string bytes = ReadFile(example);
    for (const char *format : kFormats) {
      SCOPED_TRACE(example.string() + " " + format);
      const dxtest::RunResult want = RunDxconv({"-t", format, example.string()});
      ASSERT_EQ(want.status, 0) << want.err;

      char *data = nullptr;
      size_t size = 0;
      ASSERT_EQ(dxconv_convert_file_to_memory(c.get(), example.c_str(), format, &data, &size), DXCONV_OK)
          << dxconv_error_message(c.get());
      // The byte just past the result is a NUL that `size` does not count. It has to be read
      // before Take, which frees the buffer.
      EXPECT_EQ(data[size], '\0');
      EXPECT_TRUE(dxtest::SameOutput(want.out, Take(data, size)));

      // In memory, named as the file is: HTML and RTF carry the name as title.
      ASSERT_EQ(dxconv_convert_memory(c.get(), bytes.data(), bytes.size(), example.c_str(), format, &data, &size),
                DXCONV_OK)
          << dxconv_error_message(c.get());
      EXPECT_TRUE(dxtest::SameOutput(want.out, Take(data, size)));

      // Stem and format together name the output, for example memo.html, so each pair leaves a
      // file of its own. The count at the end relies on no two examples sharing a stem.
      const fs::path out = dir / (example.stem().string() + "." + format);
      ASSERT_EQ(dxconv_convert_file(c.get(), example.c_str(), out.c_str(), format), DXCONV_OK)
          << dxconv_error_message(c.get());
      EXPECT_TRUE(dxtest::SameOutput(want.out, ReadFile(out)));

      // One path reused for every pair and emptied by O_TRUNC each time, so it adds a single file
      // to the directory however many conversions go through it.
      const fs::path viaFd = dir / "fd.out";
      const int fd = ::open(viaFd.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(dxconv_convert_file_to_fd(c.get(), example.c_str(), fd, format), DXCONV_OK);
      EXPECT_EQ(::close(fd), 0);  // the descriptor stays the caller's
      EXPECT_TRUE(dxtest::SameOutput(want.out, ReadFile(viaFd)));
    }
  }
  // Nothing but the outputs was written: no temporary file is left behind.
  size_t files = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir.path())) ++files;
  // One file for each example and format, plus fd.out: three examples and eight formats give 3 * 8
  // + 1 = 25. A temporary file left behind would raise the number.
  EXPECT_EQ(files, Examples().size() * std::size(kFormats) + 1);
}

// A document of several megabytes is read through the host file's cache of
// blocks and written in many output blocks: every way of reading and
// writing it gives the bytes of its conversion from memory into memory,
// which goes through neither.
TEST(Api, ALargeDocumentIsTheSameEveryWayItIsReadAndWritten) {
  const ConverterPtr c = OpenConverter();
  TempDir dir;
  // One document of each variant, so that both ways of reading the file, DX 3.1 and DX 3.0, go
  // through the large case.
  const struct {
    const char *name;
    dxgen::Options options;
  } docs[] = {
      {"plain.dx", {dxgen::Variant::kDx31, dxgen::Mix::kPlain, 3 << 20, 4}},
      {"dense.dx", {dxgen::Variant::kDx30, dxgen::Mix::kDense, 3 << 20, 5}},
  };
  for (const auto &d : docs) {
    const fs::path path = dir / d.name;
    const std::string bytes = dxgen::GenerateString(d.options);
    WriteFile(path, bytes);
    for (const char *format : {"text", "html", "rtf"}) {
      SCOPED_TRACE(std::string(d.name) + " " + format);
      char *data = nullptr;
      size_t size = 0;
      ASSERT_EQ(dxconv_convert_memory(c.get(), bytes.data(), bytes.size(), path.c_str(), format, &data, &size),
                DXCONV_OK);
      const std::string want = Take(data, size);
      // 3 << 19 is 1,572,864 bytes. The floor keeps the test meaningful: a short result would
      // match on every route without ever crossing from one output block to the next.
      ASSERT_GT(want.size(), size_t(3) << 19);  // more than one output block

      ASSERT_EQ(dxconv_convert_file_to_memory(c.get(), path.c_str(), format, &data, &size), DXCONV_OK);
      EXPECT_TRUE(dxtest::SameOutput(want, Take(data, size)));
      // The same path is written again for each format, so from the second format on
      // dxconv_convert_file has to replace an existing file.
      const fs::path out = dir / "out";
      ASSERT_EQ(dxconv_convert_file(c.get(), path.c_str(), out.c_str(), format), DXCONV_OK);
      EXPECT_TRUE(dxtest::SameOutput(want, ReadFile(out)));
      // No O_CREAT, since the conversion just above made the file. O_TRUNC matters: the file
      // already holds the right bytes, and without emptying it a descriptor conversion that wrote
      // nothing would still pass the comparison.
      const int fd = ::open(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(dxconv_convert_file_to_fd(c.get(), path.c_str(), fd, format), DXCONV_OK);
      EXPECT_EQ(::close(fd), 0);
      EXPECT_TRUE(dxtest::SameOutput(want, ReadFile(out)));
      const dxtest::RunResult command = RunDxconv({"-t", format, path.string()});
      EXPECT_EQ(command.status, 0) << command.err;
      EXPECT_TRUE(dxtest::SameOutput(want, command.out));
    }
  }
}

TEST(Api, StopsAndResumesAsTheCommandDoes) {
  dxconv_options o;
  dxconv_options_init(&o);
  // Must stay equal to the value given to --stop-every below, since the two outputs are compared
  // as they stand.
  o.stop_every = 1;
  const ConverterPtr c = OpenConverter(&o);
  for (const fs::path &example : Examples()) {
    const dxtest::RunResult want = RunDxconv({"-t", "trace", "--stop-every", "1", example.string()});
    const std::string bytes = ReadFile(example);
    char *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(dxconv_convert_memory(c.get(), bytes.data(), bytes.size(), example.c_str(), "trace", &data, &size),
              DXCONV_OK);
    EXPECT_TRUE(dxtest::SameOutput(want.out, Take(data, size))) << example;
  }
}

TEST(Api, TheLayoutOptionIsTheCommandsLayout) {
  dxconv_options o;
  // Initialise first and set single fields after, or the call would overwrite what was set.
  dxconv_options_init(&o);
  o.layout = 1;
  const ConverterPtr c = OpenConverter(&o);
  for (const fs::path &example : Examples()) {
    // No -t is given, so this also relies on text being what the command writes by default; the
    // library is asked for "text" by name.
    const dxtest::RunResult want = RunDxconv({"--layout", example.string()});
    ASSERT_EQ(want.status, 0) << want.err;
    char *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(dxconv_convert_file_to_memory(c.get(), example.c_str(), "text", &data, &size), DXCONV_OK);
    EXPECT_TRUE(dxtest::SameOutput(want.out, Take(data, size))) << example;
  }
  char *data = nullptr;
  size_t size = 0;
  // Layout goes with text here: the same converter refuses HTML as a bad argument instead of
  // ignoring the option.
  EXPECT_EQ(dxconv_convert_file_to_memory(c.get(), Examples()[0].c_str(), "html", &data, &size),
            DXCONV_ERROR_ARGUMENT);
}

TEST(Api, IdentifiesFilesAndBuffers) {
  const ConverterPtr c = OpenConverter();
  TempDir dir;
  // The PNG signature followed by 200 zero bytes makes 208 bytes. That is more than the 118-byte
  // header, so the file is not turned away as too short and the detector has to judge its content.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, '\0');
  WriteFile(dir / "picture.dx", png);
  WriteFile(dir / "empty.dx", "");
  // `variant` is the detector's verdict and `filterVariant` what the filter would read the bytes
  // as. They agree for real documents and part for the picture, which has no DX variant yet is
  // read as DX 3.1. An empty file has neither, and is the one case that gives no reasons.
  const struct {
    fs::path path;
    dxconv_status status;
    int32_t isDx;
    const char *variant, *filterVariant, *otherFormat;
    bool reasons = true;  // the verdict says what it rests on
  } kCases[] = {
      {fs::path(DX_EXAMPLES_DIR) / "memo.dx", DXCONV_OK, 1, "DEC DX 3.1", "DEC DX 3.1", ""},
      {fs::path(DX_EXAMPLES_DIR) / "report.dx", DXCONV_OK, 1, "DEC DX 3.0 and below", "DEC DX 3.0 and below", ""},
      // The filter reads anything as DX 3.1; the detector knows better.
      {dir / "picture.dx", DXCONV_OK, 0, "", "DEC DX 3.1", "PNG image"},
      {dir / "empty.dx", DXCONV_ERROR_DOCUMENT, 0, "", "", "empty file", false},
  };
  for (const auto &k : kCases) {
    SCOPED_TRACE(k.path.string());
    const std::string bytes = ReadFile(k.path);
    // Both routes must give the same identity. The buffer is passed under the file's path, so even
    // the error message is expected to be identical.
    for (const bool inMemory : {false, true}) {
      dxconv_identity id{};
      // The record's size is filled in before the call, as in the options record, so the library
      // can tell which layout the caller was built with.
      id.size = sizeof id;
      const dxconv_status status =
          inMemory ? dxconv_identify_memory(c.get(), bytes.data(), bytes.size(), k.path.c_str(), &id)
                   : dxconv_identify_file(c.get(), k.path.c_str(), &id);
      ASSERT_EQ(status, k.status) << dxconv_error_message(c.get());
      EXPECT_EQ(id.is_dx, k.isDx);
      EXPECT_STREQ(id.variant, k.variant);
      EXPECT_STREQ(id.filter_variant, k.filterVariant);
      EXPECT_STREQ(id.other_format, k.otherFormat);
      EXPECT_EQ(id.reasons[0] != '\0', k.reasons);
      // Holds for the picture and the empty file too: confidence says how firm the verdict is, not
      // how likely the file is to be DX.
      EXPECT_GE(id.confidence, DXCONV_CONFIDENCE_SURE);
      if (k.status != DXCONV_OK) {
        EXPECT_EQ(dxconv_error_message(c.get()), k.path.string() + ": empty file");
      }
      // A conversion reports the variant the filter read, as identify does.
      char *data = nullptr;
      size_t n = 0;
      EXPECT_EQ(dxconv_convert_memory(c.get(), bytes.data(), bytes.size(), nullptr, "text", &data, &n), k.status);
      // Only a successful conversion hands over a buffer to free; `data` is not used after a
      // failure.
      if (k.status == DXCONV_OK) dxconv_free(data);
      // The variant is read from the converter, so it has to be asked for before another
      // conversion on it. The empty file comes after the picture and must report an empty string,
      // not the picture's DX 3.1.
      EXPECT_STREQ(dxconv_last_variant(c.get()), k.filterVariant);
    }
  }
}

TEST(Api, FailuresNameTheFile) {
  TempDir dir;
  const fs::path empty = dir / "empty.dx";
  WriteFile(empty, "");
  const fs::path header = dir / "header.dx";  // one byte short of a header
  WriteFile(header, std::string(117, 'x'));
  const fs::path doc = dir / "doc.dx";
  fs::copy_file(DX_EXAMPLES_DIR "/memo.dx", doc);
  fs::create_symlink("doc.dx", dir / "link.dx");
  fs::create_hard_link(doc, dir / "hard.dx");
  const std::string memo = fs::path(DX_EXAMPLES_DIR "/memo.dx").string();
  const fs::path missing = dir / "missing.dx";
  const fs::path blocked = dir / "file" / "out.txt";  // under a regular file
  WriteFile(dir / "file", "x");
  fs::create_directory(dir / "tree");
  const ConverterPtr c = OpenConverter();
  const struct Case {
    const char *name;
    std::function<dxconv_status()> call;
    dxconv_status code;
    std::string message;
  } kCases[] = {
      {"a missing input", [&] { return dxconv_convert_file(c.get(), missing.c_str(), (dir / "o").c_str(), "text"); },
       DXCONV_ERROR_INPUT, missing.string() + ": cannot open: No such file or directory"},
      {"a directory",
       [&] {
         dxconv_identity id{};
         id.size = sizeof id;
         return dxconv_identify_file(c.get(), dir.path().c_str(), &id);
       },
       DXCONV_ERROR_INPUT, dir.path().string() + ": is a directory"},
      {"no identity record", [&] { return dxconv_identify_file(c.get(), memo.c_str(), nullptr); },
       DXCONV_ERROR_ARGUMENT, "the identity record is null"},
      {"an empty file",
       [&] {
         char *d;
         size_t n;
         return dxconv_convert_file_to_memory(c.get(), empty.c_str(), "text", &d, &n);
       },
       DXCONV_ERROR_DOCUMENT, empty.string() + ": empty file"},
      {"an empty buffer",
       [&] {
         char *d;
         size_t n;
         return dxconv_convert_memory(c.get(), "", 0, nullptr, "html", &d, &n);
       },
       DXCONV_ERROR_DOCUMENT, "<memory>: empty file"},
      // The filter would read these as DX 3.0 documents with nothing in them.
      {"a file shorter than a header",
       [&] { return dxconv_convert_file(c.get(), header.c_str(), (dir / "o").c_str(), "text"); },
       DXCONV_ERROR_DOCUMENT,
       header.string() + ": too short for a DX document (117 bytes, less than the 118-byte header)"},
      {"a buffer shorter than a header",
       [&] {
         char *d;
         size_t n;
         return dxconv_convert_memory(c.get(), "garbage", 7, "g.dx", "text", &d, &n);
       },
       DXCONV_ERROR_DOCUMENT, "g.dx: too short for a DX document (7 bytes, less than the 118-byte header)"},
      {"the paragraphs of a file shorter than a header",
       [&] {
         dxconv_document *doc = nullptr;
         return dxconv_document_open(c.get(), header.c_str(), 0, &doc);
       },
       DXCONV_ERROR_DOCUMENT,
       header.string() + ": too short for a DX document (117 bytes, less than the 118-byte header)"},
      {"an unknown format", [&] { return dxconv_convert_file(c.get(), memo.c_str(), (dir / "o").c_str(), "docx"); },
       DXCONV_ERROR_ARGUMENT, "unknown format 'docx'"},
      // Every message is one line, whatever the caller passed in.
      {"a format name of two lines",
       [&] { return dxconv_convert_file(c.get(), memo.c_str(), (dir / "o").c_str(), "bad\nformat"); },
       DXCONV_ERROR_ARGUMENT, "unknown format 'bad\\nformat'"},
      {"an unwritable output", [&] { return dxconv_convert_file(c.get(), memo.c_str(), blocked.c_str(), "text"); },
       DXCONV_ERROR_OUTPUT, blocked.string() + ": cannot write: Not a directory"},
      // Refused before the input is opened, as every output that cannot be
      // written is; with a slash as without.
      {"a directory as output",
       [&] { return dxconv_convert_file(c.get(), missing.c_str(), (dir / "tree").c_str(), "text"); },
       DXCONV_ERROR_OUTPUT, (dir / "tree").string() + ": cannot write: Is a directory"},
      {"a directory as output, with a slash",
       [&] { return dxconv_convert_file(c.get(), missing.c_str(), (dir / "tree/").c_str(), "text"); },
       DXCONV_ERROR_OUTPUT, (dir / "tree/").string() + ": cannot write: Is a directory"},
      // A slash names a directory even where there is none yet: none made.
      {"a directory not there yet as output",
       [&] { return dxconv_convert_file(c.get(), memo.c_str(), (dir / "new/").c_str(), "text"); },
       DXCONV_ERROR_OUTPUT, (dir / "new/").string() + ": cannot write: Is a directory"},
      // The document would be replaced by its own conversion.
      {"the input as output", [&] { return dxconv_convert_file(c.get(), doc.c_str(), doc.c_str(), "text"); },
       DXCONV_ERROR_OUTPUT, doc.string() + ": the output " + doc.string() + " would overwrite the input"},
      {"a link to the input as output",
       [&] { return dxconv_convert_file(c.get(), doc.c_str(), (dir / "link.dx").c_str(), "html"); },
       DXCONV_ERROR_OUTPUT, doc.string() + ": the output " + (dir / "link.dx").string() + " would overwrite the input"},
      {"another name of the input as output",
       [&] { return dxconv_convert_file(c.get(), (dir / "link.dx").c_str(), (dir / "hard.dx").c_str(), "rtf"); },
       DXCONV_ERROR_OUTPUT,
       (dir / "link.dx").string() + ": the output " + (dir / "hard.dx").string() + " would overwrite the input"},
      {"a closed descriptor", [&] { return dxconv_convert_file_to_fd(c.get(), memo.c_str(), 1000, "text"); },
       DXCONV_ERROR_OUTPUT, "file descriptor 1000: cannot write: Bad file descriptor"},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.call(), k.code);
    EXPECT_EQ(dxconv_error_code(c.get()), k.code);
    EXPECT_EQ(dxconv_error_message(c.get()), k.message);
  }
  EXPECT_FALSE(fs::exists(dir / "o"));
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_TRUE(fs::is_empty(dir / "tree"));
  EXPECT_EQ(ReadFile(doc), ReadFile(DX_EXAMPLES_DIR "/memo.dx"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.dx"));
  EXPECT_EQ(fs::hard_link_count(doc), 2u);
  // A success clears the last failure.
  char *d = nullptr;
  size_t n = 0;
  ASSERT_EQ(dxconv_convert_file_to_memory(c.get(), memo.c_str(), "text", &d, &n), DXCONV_OK);
  dxconv_free(d);
  EXPECT_STREQ(dxconv_error_message(c.get()), "");
}

// The directories of an output are made when missing; one that cannot be
// made is named with its reason.  sysfs makes none for anybody, root
// included (or is read-only); a link to nothing is told as the open finds
// it.
TEST(Api, AnOutputDirectoryThatCannotBeMadeSaysWhy) {
  TempDir dir;
  const fs::path sys = "/sys/dxconv-test-" + std::to_string(getpid());
  const int refused = ::mkdir(sys.c_str(), 0755) == 0 ? 0 : errno;
  if (refused == 0) ::rmdir(sys.c_str());
  ASSERT_TRUE(refused != 0 && refused != ENOENT) << "sysfs made " << sys << " or is missing: " << refused;
  fs::create_symlink("nothing", dir / "nowhere");
  const std::string memo = DX_EXAMPLES_DIR "/memo.dx";
  const ConverterPtr c = OpenConverter();
  const struct {
    fs::path output;
    std::string reason;
  } cases[] = {
      {sys / "sub/x.txt", std::strerror(refused)},
      {dir / "nowhere/sub/x.txt", "No such file or directory"},
  };
  for (const auto &k : cases) {
    EXPECT_EQ(dxconv_convert_file(c.get(), memo.c_str(), k.output.c_str(), "text"), DXCONV_ERROR_OUTPUT) << k.output;
    EXPECT_EQ(dxconv_error_message(c.get()), k.output.string() + ": cannot write: " + k.reason);
  }
  EXPECT_FALSE(fs::exists(dir / "nothing"));
}

// An output path that is one of the caller's descriptors (/dev/fd/N,
// /proc/self/fd/N, /proc/PID/fd/N, /dev/stdout when that is N, or a link
// to one) is written to that descriptor where it stands: after what an
// appended file holds, which stays the same file, or into a pipe; the
// descriptor stays open.
TEST(Api, ADescriptorOfTheCallerIsWrittenWhereItStands) {
  TempDir dir;
  const std::string memo = DX_EXAMPLES_DIR "/memo.dx";
  const ConverterPtr c = OpenConverter();
  char *d = nullptr;
  size_t n = 0;
  ASSERT_EQ(dxconv_convert_file_to_memory(c.get(), memo.c_str(), "text", &d, &n), DXCONV_OK);
  const std::string text = Take(d, n);
  const fs::path log = dir / "log.txt";
  const std::vector<std::string> names = {"/dev/fd/@", "/proc/self/fd/@", "/proc/" + std::to_string(getpid()) + "/fd/@",
                                          "/proc/thread-self/fd/@", "link"};
  for (const bool piped : {false, true}) {
    for (const std::string &name : names) {
      SCOPED_TRACE(name + (piped ? " to a pipe" : " to a file"));
      WriteFile(log, "LINE1\nLINE2\n");
      struct stat before {};
      ASSERT_EQ(::stat(log.c_str(), &before), 0);
      int ends[2] = {-1, -1};
      if (piped) {
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      } else {
        ends[1] = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(ends[1], 0);
      }
      std::string path = name;
      if (const size_t at = path.find('@'); at != std::string::npos) path.replace(at, 1, std::to_string(ends[1]));
      fs::remove(dir / "link");
      fs::create_symlink("/dev/fd/" + std::to_string(ends[1]), dir / "link");
      if (name == "link") path = (dir / "link").string();
      EXPECT_EQ(dxconv_convert_file(c.get(), memo.c_str(), path.c_str(), "text"), DXCONV_OK) << dxconv_error_message(c.get());
      EXPECT_EQ(::fcntl(ends[1], F_GETFD), FD_CLOEXEC);
      ::close(ends[1]);
      if (piped) {
        std::string got;
        char buffer[4096];
        for (ssize_t k; (k = ::read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(k));
        ::close(ends[0]);
        EXPECT_EQ(got, text);
        EXPECT_EQ(ReadFile(log), "LINE1\nLINE2\n");
      } else {
        EXPECT_EQ(ReadFile(log), "LINE1\nLINE2\n" + text);
      }
      struct stat after {};
      ASSERT_EQ(::stat(log.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_TRUE(fs::is_symlink(dir / "link"));
    }
  }
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"link", "log.txt"}));
}

TEST(Api, OpenChecksTheOptionsRecord) {
  // Imitates a caller compiled against a later header, whose record has one more field after those
  // this library knows. Such a record is accepted while the extra field is zero. With it set to 1
  // the open is refused, since the caller would be asking for something the library cannot honour.
  struct Bigger {
    dxconv_options options;
    uint32_t later;
  };
  const struct Case {
    const char *name;
    uint32_t size;
    uint32_t later;
    const char *filter, *charset;
    dxconv_status code;
  } kCases[] = {
      {"the defaults", sizeof(dxconv_options), 0, nullptr, nullptr, DXCONV_OK},
      {"a record from a newer header, its new field unset", sizeof(Bigger), 0, nullptr, nullptr, DXCONV_OK},
      {"a record from a newer header asking for more", sizeof(Bigger), 1, nullptr, nullptr, DXCONV_ERROR_ARGUMENT},
      {"a record too small to be one", 2, 0, nullptr, nullptr, DXCONV_ERROR_ARGUMENT},
      {"a filter that is not there", sizeof(dxconv_options), 0, "/nonexistent/libdxfilter.so", nullptr,
       DXCONV_ERROR_FILTER},
      {"an unknown character set", sizeof(dxconv_options), 0, nullptr, "NO-SUCH-CHARSET", DXCONV_ERROR_CHARSET},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.name);
    Bigger b{};
    // Comes before the case's own values, which it would otherwise overwrite, the size among them.
    dxconv_options_init(&b.options);
    b.options.size = k.size;
    b.options.filter = k.filter;
    b.options.charset = k.charset;
    b.later = k.later;
    dxconv_converter *c = nullptr;
    EXPECT_EQ(dxconv_open(&b.options, &c), k.code);
    // A failed open still hands back a converter, because that is where its code and message are
    // kept. It therefore has to be closed on failure as on success.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(dxconv_error_code(c), k.code);
    if (k.code != DXCONV_OK) {
      EXPECT_STRNE(dxconv_error_message(c), "");
    }
    if (k.filter) {
      // The message must contain the path of the filter that could not be loaded, so a user can
      // see which one was tried.
      EXPECT_NE(std::string(dxconv_error_message(c)).find(k.filter), std::string::npos);
    }
    dxconv_close(c);
  }
}

// What dxconv -r skips, a converter with skip_not_dx does not convert: no
// output, a status of its own and what the file is.  A DX document and an
// empty file are converted or refused as without it.
TEST(Api, SkipNotDxLeavesAloneWhatDxconvSkips) {
  TempDir dir;
  const fs::path spectrum = dir / "spectrum.dx", memo = fs::path(DX_EXAMPLES_DIR "/memo.dx"), empty = dir / "e.dx";
  WriteFile(spectrum, "##TITLE=a spectrum\r\n##JCAMP-DX=4.24\r\n##XYDATA=(X++(Y..Y))\r\n450 1 2 3 4 5 6 7 8 9 10 11 12 13"
                      "\r\n460 1 2 3 4 5 6 7 8 9 10 11 12 13\r\n470 1 2 3 4 5 6 7 8 9 10 11 12 13\r\n##END=\r\n");
  WriteFile(empty, "");
  dxconv_options options;
  dxconv_options_init(&options);
  options.skip_not_dx = 1;
  const ConverterPtr skipping = OpenConverter(&options);
  const ConverterPtr plain = OpenConverter();
  const fs::path out = dir / "out.txt";
  EXPECT_EQ(dxconv_convert_file(skipping.get(), spectrum.c_str(), out.c_str(), "text"), DXCONV_NOT_DX);
  EXPECT_EQ(dxconv_error_message(skipping.get()), spectrum.string() + ": not a DX document (JCAMP-DX spectrum)");
  EXPECT_FALSE(fs::exists(out));
  // Left alone before its output is begun: no directory is made for it, as
  // dxconv -r makes none, and none is needed to say what it is.
  const fs::path deeper = dir / "sub" / "out.txt";
  EXPECT_EQ(dxconv_convert_file(skipping.get(), spectrum.c_str(), deeper.c_str(), "text"), DXCONV_NOT_DX);
  EXPECT_FALSE(fs::exists(dir / "sub"));
  const fs::path unwritable = dir / "e.dx" / "out.txt";  // under a file
  EXPECT_EQ(dxconv_convert_file(skipping.get(), spectrum.c_str(), unwritable.c_str(), "text"), DXCONV_NOT_DX);
  // An input that cannot be opened is still reported after the output.
  const fs::path missing = dir / "missing.dx";
  EXPECT_EQ(dxconv_convert_file(skipping.get(), missing.c_str(), unwritable.c_str(), "text"), DXCONV_ERROR_OUTPUT);
  EXPECT_EQ(dxconv_convert_file(skipping.get(), missing.c_str(), out.c_str(), "text"), DXCONV_ERROR_INPUT);
  const std::string bytes = ReadFile(spectrum);
  char *d = nullptr;
  size_t n = 0;
  EXPECT_EQ(dxconv_convert_memory(skipping.get(), bytes.data(), bytes.size(), "s.dx", "text", &d, &n), DXCONV_NOT_DX);
  EXPECT_EQ(dxconv_convert_file(plain.get(), spectrum.c_str(), out.c_str(), "text"), DXCONV_OK);
  // A spectrum shorter than a DX header is still a spectrum, as dxconv -r
  // judges it, and without skip_not_dx a document too short.
  const fs::path brief = dir / "brief.dx";
  WriteFile(brief, "##TITLE=x\n##JCAMP-DX=4.24\n");
  EXPECT_EQ(dxconv_convert_file(skipping.get(), brief.c_str(), out.c_str(), "text"), DXCONV_NOT_DX);
  EXPECT_EQ(dxconv_error_message(skipping.get()), brief.string() + ": not a DX document (JCAMP-DX spectrum)");
  EXPECT_EQ(dxconv_convert_file(plain.get(), brief.c_str(), out.c_str(), "text"), DXCONV_ERROR_DOCUMENT);
  EXPECT_EQ(dxconv_error_message(plain.get()),
            brief.string() + ": too short for a DX document (26 bytes, less than the 118-byte header)");

  EXPECT_EQ(dxconv_convert_file(skipping.get(), empty.c_str(), out.c_str(), "text"), DXCONV_ERROR_DOCUMENT);
  EXPECT_EQ(dxconv_error_message(skipping.get()), empty.string() + ": empty file");
  ASSERT_EQ(dxconv_convert_file_to_memory(skipping.get(), memo.c_str(), "text", &d, &n), DXCONV_OK);
  EXPECT_TRUE(dxtest::SameOutput(RunDxconv({memo.string()}).out, Take(d, n)));
}

// A file written while it is read (cut short, grown, rewritten in place)
// gives an output that is neither document: a failure, never a success with
// part of the text.  The conversion writes into a pipe that this test reads
// only after the change, so the change comes while the filter is reading.
TEST(Api, AFileChangedWhileItIsReadIsNotConverted) {
  TempDir dir;
  dxgen::Options options{dxgen::Variant::kDx31, dxgen::Mix::kPlain, 4 << 20, 7};
  const std::string bytes = dxgen::GenerateString(options);
  struct Case {
    const char *name;
    void (*change)(const fs::path &);
  };
  const Case cases[] = {
      {"cut short", [](const fs::path &p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"grown", [](const fs::path &p) { fs::resize_file(p, fs::file_size(p) + 4096); }},
      {"its time changed", [](const fs::path &p) {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path input = dir / "doc.dx";
    WriteFile(input, bytes);
    const ConverterPtr c = OpenConverter();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    dxconv_status status = DXCONV_OK;
    std::thread converting([&] {
      status = dxconv_convert_file_to_fd(c.get(), input.c_str(), ends[1], "text");
      close(ends[1]);
    });
    char first = 0;
    ASSERT_EQ(read(ends[0], &first, 1), 1);
    k.change(input);
    std::string rest(1 << 16, '\0');
    while (read(ends[0], rest.data(), rest.size()) > 0) {
    }
    converting.join();
    close(ends[0]);
    EXPECT_EQ(status, DXCONV_ERROR_INPUT);
    EXPECT_EQ(dxconv_error_message(c.get()), input.string() + ": changed while it was read (its size or time is "
                                                              "not what it was when it was opened)");
    // Left as it is, the file converts.
    char *d = nullptr;
    size_t n = 0;
    EXPECT_EQ(dxconv_convert_file_to_memory(c.get(), input.c_str(), "text", &d, &n), DXCONV_OK);
    dxconv_free(d);
  }
}

TEST(Api, FormatNames) {
  EXPECT_STREQ(dxconv_format_extension("text"), ".txt");
  EXPECT_STREQ(dxconv_format_extension("html"), ".html");
  EXPECT_EQ(dxconv_format_extension("docx"), nullptr);
  EXPECT_EQ(dxconv_format_is_binary("rtf"), 0);
  EXPECT_EQ(dxconv_format_is_binary("fodt"), 0);
  EXPECT_EQ(dxconv_format_is_binary("odt"), 1);
  // Three answers, not two: 1 for binary, 0 for text and -1 for an unknown name. A caller that
  // tests the result as a plain condition would take an unknown format for a binary one.
  EXPECT_EQ(dxconv_format_is_binary("docx"), -1);
}

// The fault switch is off unless asked for: the marker is only text.
TEST(Api, TestFaultIsOffByDefault) {
  // The same bytes go through both converters below; only the test_fault option decides whether
  // the marker is copied out as text or brings the process down.
  const std::string doc = dxtest::DxFile(dxtest::Variant::kDx31, "DXCONV-TEST-CRASH\r\n");
  const ConverterPtr c = OpenConverter();
  char *d = nullptr;
  size_t n = 0;
  ASSERT_EQ(dxconv_convert_memory(c.get(), doc.data(), doc.size(), "crash.dx", "text", &d, &n), DXCONV_OK);
  EXPECT_NE(Take(d, n).find("DXCONV-TEST-CRASH"), std::string::npos);

  dxconv_options o;
  dxconv_options_init(&o);
  o.test_fault = DXCONV_TEST_FAULT_MARKERS;
  const ConverterPtr faulty = OpenConverter(&o);
  // The conversion runs in a child process, so the expected SIGSEGV does not end the test program.
  // If the conversion returns instead, exit(0) ends the child normally and the expectation fails.
  // The empty pattern accepts whatever the child prints to stderr.
  EXPECT_EXIT(
      {
        char *out = nullptr;
        size_t size = 0;
        dxconv_convert_memory(faulty.get(), doc.data(), doc.size(), "crash.dx", "text", &out, &size);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
