// Paragraph ranges through libdxconv's C API: the same bytes as
// `dxconv --paragraphs`, from the index beside the document or one built on
// opening; a damaged or stale index is never used.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "api_support.h"
#include "bench/dxgen.h"
#include "dxfilter/dxconv.h"
#include "test_support.h"

namespace {
namespace fs = std::filesystem;
using dxtest::ReadFile;
using dxtest::RunDxconv;
using dxtest::TempDir;
using dxtest::WriteFile;

using dxtest::DocumentPtr;
using dxtest::OpenConverter;

// The example `name`, copied into `dir`: a document the test may change.
fs::path CopyExample(const TempDir &dir, const char *name) {
  const fs::path doc = dir / name;
  fs::copy_file(fs::path(DX_EXAMPLES_DIR) / name, doc);
  return doc;
}

std::string Read(dxconv_converter *c, dxconv_document *d, uint64_t first, uint64_t last, const char *format) {
  char *data = nullptr;
  size_t size = 0;
  const dxconv_status status = dxconv_document_read(c, d, first, last, format, &data, &size);
  EXPECT_EQ(DXCONV_OK, status) << dxconv_error_message(c);
  if (status != DXCONV_OK) return "";
  std::string s(data, size);
  dxconv_free(data);
  return s;
}

TEST(ApiParagraphs, RangesAreTheCommands) {
  const auto c = OpenConverter();
  ASSERT_EQ(DXCONV_OK, dxconv_error_code(c.get()));
  TempDir dir;
  for (const char *name : {"memo.dx", "report.dx", "table.dx"}) {
    const fs::path doc = CopyExample(dir, name);
    // Without an index on disk: one is built, and written beside.
    dxconv_document *d = nullptr;
    ASSERT_EQ(DXCONV_OK, dxconv_document_open(c.get(), doc.c_str(), 1, &d)) << dxconv_error_message(c.get());
    DocumentPtr owned(d);
    EXPECT_TRUE(fs::exists(dir / (std::string(name) + ".dxidx")));
    const uint64_t n = dxconv_document_paragraphs(d);
    EXPECT_GT(n, 5u);
    for (const char *format : {"text", "trace", "html", "rtf", "md"}) {
      for (const auto &[first, last] : {std::pair<uint64_t, uint64_t>{1, 1}, {2, 4}, {n, n}, {3, UINT64_MAX}}) {
        const std::string range = std::to_string(first) + "-" + (last == UINT64_MAX ? "" : std::to_string(last));
        const dxtest::RunResult want = RunDxconv({"-t", format, "--paragraphs", range, doc});
        EXPECT_EQ(0, want.status) << want.err;
        EXPECT_TRUE(dxtest::SameOutput(want.out, Read(c.get(), d, first, last, format))) << name << " " << range;
      }
    }
    char *data = nullptr;
    size_t size = 0;
    EXPECT_EQ(DXCONV_ERROR_ARGUMENT, dxconv_document_read(c.get(), d, n + 1, n + 1, "text", &data, &size));
    EXPECT_EQ(DXCONV_ERROR_ARGUMENT, dxconv_document_read(c.get(), d, 0, 2, "text", &data, &size));
    EXPECT_EQ(DXCONV_ERROR_ARGUMENT, dxconv_document_read(c.get(), d, 1, 2, "json", &data, &size));
  }
}

TEST(ApiParagraphs, ADamagedOrStaleIndexIsNeverUsed) {
  const auto c = OpenConverter();
  ASSERT_EQ(DXCONV_OK, dxconv_error_code(c.get()));
  TempDir dir;
  const fs::path doc = CopyExample(dir, "memo.dx");
  const std::string want = RunDxconv({"--paragraphs", "2-3", doc}).out;
  const fs::path index = dir / "memo.dx.dxidx";
  WriteFile(index, "junk");
  dxconv_document *d = nullptr;
  ASSERT_EQ(DXCONV_OK, dxconv_document_open(c.get(), doc.c_str(), 0, &d)) << dxconv_error_message(c.get());
  DocumentPtr owned(d);
  EXPECT_EQ("junk", ReadFile(index));  // not written over without write_index
  EXPECT_EQ(want, Read(c.get(), d, 2, 3, "text"));
  // The document changed after the open: refused with one line naming it.
  WriteFile(doc, ReadFile(doc) + "x|J");
  char *data = nullptr;
  size_t size = 0;
  EXPECT_EQ(DXCONV_ERROR_DOCUMENT, dxconv_document_read(c.get(), d, 2, 3, "text", &data, &size));
  EXPECT_EQ(doc.string() + ": the document has changed since it was opened", dxconv_error_message(c.get()));
  dxconv_document *missing = nullptr;
  EXPECT_EQ(DXCONV_ERROR_INPUT, dxconv_document_open(c.get(), (dir / "none.dx").c_str(), 0, &missing));
  EXPECT_EQ(nullptr, missing);
}

TEST(ApiParagraphs, ADocumentWhoseIndexCannotBeWrittenOpensAllTheSame) {
  // Where the index would go, something it cannot replace, as a read-only
  // archive or a full disk would refuse it: the index built is used anyway.
  const auto c = OpenConverter();
  ASSERT_EQ(DXCONV_OK, dxconv_error_code(c.get()));
  TempDir dir;
  const fs::path doc = CopyExample(dir, "report.dx");
  const std::string want = RunDxconv({"--paragraphs", "3-5", doc}).out;
  const fs::path index = dir / "report.dx.dxidx";
  fs::create_directory(index);
  WriteFile(index / "kept", "kept");
  dxconv_document *d = nullptr;
  ASSERT_EQ(DXCONV_OK, dxconv_document_open(c.get(), doc.c_str(), 1, &d)) << dxconv_error_message(c.get());
  DocumentPtr owned(d);
  EXPECT_EQ(want, Read(c.get(), d, 3, 5, "text"));
  EXPECT_EQ("kept", ReadFile(index / "kept"));
  EXPECT_EQ(2, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));  // no temporary left
}

// Whatever stands at FILE.dxidx beside a document may have come with it:
// the index is never written through a link or onto anything but a file of
// its own, nothing waits on a pipe there, and the document opens all the
// same, its index held in memory.
TEST(ApiParagraphs, OnlyARegularFileIsWrittenAsTheIndexBeside) {
  // A pipe opened to be read or written would wait for ever.
  std::signal(SIGALRM, [](int) {
    const char msg[] = "opening a document waited on what stands at its index's name\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(1);
  });
  alarm(60);
  const auto c = OpenConverter();
  ASSERT_EQ(DXCONV_OK, dxconv_error_code(c.get()));
  const struct Case {
    const char *name;
    std::function<void(const fs::path &index, const fs::path &outside)> make;
    std::function<void(const fs::path &index, const fs::path &outside)> check;
  } cases[] = {
      {"a link to a file",
       [](const fs::path &index, const fs::path &outside) {
         WriteFile(outside, "precious");
         fs::create_symlink(outside, index);
       },
       [](const fs::path &index, const fs::path &outside) {
         EXPECT_EQ("precious", ReadFile(outside));
         EXPECT_TRUE(fs::is_symlink(index));
       }},
      {"a link to nothing yet",
       [](const fs::path &index, const fs::path &outside) { fs::create_symlink(outside, index); },
       [](const fs::path &index, const fs::path &outside) {
         EXPECT_FALSE(fs::exists(outside));
         EXPECT_TRUE(fs::is_symlink(index));
       }},
      {"a pipe", [](const fs::path &index, const fs::path &) { ASSERT_EQ(0, mkfifo(index.c_str(), 0644)); },
       [](const fs::path &index, const fs::path &) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(index))); }},
      {"a directory",
       [](const fs::path &index, const fs::path &) {
         fs::create_directory(index);
         WriteFile(index / "kept", "kept");
       },
       [](const fs::path &index, const fs::path &) { EXPECT_EQ("kept", ReadFile(index / "kept")); }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir, elsewhere;
    const fs::path doc = CopyExample(dir, "report.dx");
    const std::string want = RunDxconv({"--paragraphs", "3-5", doc}).out;
    const fs::path index = dir / "report.dx.dxidx", outside = elsewhere / "victim";
    k.make(index, outside);
    for (int writeIndex : {1, 0}) {
      dxconv_document *d = nullptr;
      ASSERT_EQ(DXCONV_OK, dxconv_document_open(c.get(), doc.c_str(), writeIndex, &d)) << dxconv_error_message(c.get());
      DocumentPtr owned(d);
      EXPECT_EQ(want, Read(c.get(), d, 3, 5, "text"));
    }
    k.check(index, outside);
    EXPECT_EQ(2, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));  // no temporary left
    EXPECT_EQ(fs::exists(outside) ? 1 : 0,
              std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()));
  }
  alarm(0);
}

// The index of an open document is the document's own: another process
// that truncates the file meanwhile changes nothing of what is read.
TEST(ApiParagraphs, AnIndexTruncatedWhileOpenIsStillRead) {
  const auto c = OpenConverter();
  ASSERT_EQ(DXCONV_OK, dxconv_error_code(c.get()));
  TempDir dir;
  const fs::path doc = dir / "big.dx";
  // Large enough for saved points (one at least every 192 KiB).
  WriteFile(doc, dxgen::GenerateString({dxgen::Variant::kDx31, dxgen::Mix::kPlain, 2 << 20, 3}));
  const fs::path index = dir / "big.dx.dxidx";
  {
    dxconv_document *d = nullptr;
    ASSERT_EQ(DXCONV_OK, dxconv_document_open(c.get(), doc.c_str(), 1, &d)) << dxconv_error_message(c.get());
    DocumentPtr owned(d);
  }
  ASSERT_TRUE(fs::exists(index));
  ASSERT_GT(fs::file_size(index), 4096u);
  dxconv_document *d = nullptr;
  ASSERT_EQ(DXCONV_OK, dxconv_document_open(c.get(), doc.c_str(), 0, &d)) << dxconv_error_message(c.get());
  DocumentPtr owned(d);
  const uint64_t n = dxconv_document_paragraphs(d);
  const uint64_t first = n - n / 4, last = first + 3;
  const std::string range = std::to_string(first) + "-" + std::to_string(last);
  const std::string want = RunDxconv({"--paragraphs", range, doc}).out;
  ASSERT_NE("", want);
  ASSERT_EQ(0, truncate(index.c_str(), 0));
  EXPECT_EQ(want, Read(c.get(), d, first, last, "text"));
}

}  // namespace
