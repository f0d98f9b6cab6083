// The committed example documents are what their sources build.

#include "test_support.h"

namespace dxtest {
namespace {

namespace fs = std::filesystem;

// Each source is built anew in a temporary directory and compared byte for byte with the committed
// document of the same stem, so a change to the source or to the builder shows.
TEST(Examples, CommittedDocumentsMatchTheirSources) {
  TempDir dir;
  int checked = 0;
  for (const auto &entry : fs::directory_iterator(fs::path(DX_EXAMPLES_DIR) / "src")) {
    if (entry.path().extension() != ".dxs") continue;
    const std::string stem = entry.path().stem().string();
    const fs::path built = dir / (stem + ".dx");
    const RunResult r = RunProgram(DX_MKEXAMPLE_BIN, {entry.path().string(), built.string()});
    // Stops the test here, as a failed build leaves nothing meaningful to compare.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(built), ReadFile(fs::path(DX_EXAMPLES_DIR) / (stem + ".dx")))
        << stem << ".dx is out of date: rebuild it with dx-mkexample";
    ++checked;
  }
  // Without the count, a source directory with no .dxs files would pass unnoticed.
  EXPECT_EQ(checked, 3);
}

// report.dx alone covers the older variant.
TEST(Examples, BothVariantsAreAmongThem) {
  const RunResult r = RunDxconv({"--identify", DX_EXAMPLES_DIR "/memo.dx", DX_EXAMPLES_DIR "/report.dx",
                                 DX_EXAMPLES_DIR "/table.dx"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, DX_EXAMPLES_DIR "/memo.dx: DEC DX 3.1 (sure)\n" DX_EXAMPLES_DIR
                                   "/report.dx: DEC DX 3.0 and below (sure)\n" DX_EXAMPLES_DIR
                                   "/table.dx: DEC DX 3.1 (sure)\n");
}

}  // namespace
}  // namespace dxtest
