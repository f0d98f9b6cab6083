// The OpenDocument package: its layout as readers look for it, its XML
// streams against the golden files, and the same bytes however the
// document was read and wherever it was written.  (LibreOffice's verdict on
// the same packages is scripts/check-odt-libreoffice.sh.)

#include <zip.h>

#include <cstdlib>
#include <memory>

#include "test_support.h"

namespace dxtest {
namespace {

namespace fs = std::filesystem;
using dxconv::Format;

struct Entry {
  std::string name;
  zip_uint16_t method;
  std::string data;
};

// The entries of a zip archive held in `bytes`, in archive order.
std::vector<Entry> ReadPackage(const std::string &bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t *zip = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  std::vector<Entry> entries;
  if (!zip) {
    ADD_FAILURE() << "not a zip archive: " << zip_error_strerror(&error);
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, zip_uint64_t(i), 0, &st);
    Entry e{st.name, st.comp_method, std::string(st.size, '\0')};
    zip_file_t *f = zip_fopen_index(zip, zip_uint64_t(i), 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(zip_fread(f, e.data.data(), e.data.size()), zip_int64_t(e.data.size()));
      zip_fclose(f);
    }
    entries.push_back(std::move(e));
  }
  zip_discard(zip);
  zip_error_fini(&error);
  return entries;
}

constexpr const char *kExamples[] = {"memo", "report", "table"};
constexpr std::string_view kMediaType = "application/vnd.oasis.opendocument.text";

fs::path Example(const std::string &name) { return fs::path(DX_EXAMPLES_DIR) / (name + ".dx"); }

// Compares with the golden file, or rewrites it under DX_UPDATE_GOLDEN=1.
void ExpectGolden(const std::string &file, const std::string &actual) {
  const fs::path path = fs::path(DX_GOLDEN_DIR) / file;
  if (std::getenv("DX_UPDATE_GOLDEN")) {
    WriteFile(path, actual);
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << "missing golden file " << path;
  EXPECT_TRUE(SameOutput(ReadFile(path), actual)) << file;
}

TEST(OdtPackage, LayoutAndStreamsOfEveryExample) {
  for (const std::string example : kExamples) {
    SCOPED_TRACE(example);
    const std::string bytes = Convert(Example(example), Format::kOdt);
    // A reader that sniffs the media type finds it at a fixed place: the
    // first local header names "mimetype", stored, with no extra field.
    ASSERT_GT(bytes.size(), 38 + kMediaType.size());
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(bytes.substr(8, 2), std::string("\0\0", 2)) << "mimetype is not stored";
    EXPECT_EQ(bytes.substr(28, 2), std::string("\0\0", 2)) << "mimetype has an extra field";
    EXPECT_EQ(bytes.substr(30, 8), "mimetype");
    EXPECT_EQ(bytes.substr(38, kMediaType.size()), kMediaType);

    const std::vector<Entry> entries = ReadPackage(bytes);
    std::vector<std::string> names;
    for (const Entry &e : entries) {
      names.push_back(e.name);
      EXPECT_EQ(e.method, e.name == "mimetype" ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << e.name;
    }
    const std::vector<std::string> want = {"mimetype", "content.xml", "styles.xml", "meta.xml", "settings.xml",
                                           "META-INF/manifest.xml"};
    ASSERT_EQ(names, want);
    EXPECT_EQ(entries[0].data, kMediaType);
    ExpectGolden(example + ".content.xml", entries[1].data);
    ExpectGolden(example + ".styles.xml", entries[2].data);
    EXPECT_NE(entries[3].data.find("<dc:title>" + example + ".dx</dc:title>"), std::string::npos);
    for (const char *stream : {"content.xml", "styles.xml", "meta.xml", "settings.xml"})
      EXPECT_NE(entries[5].data.find(std::string("manifest:full-path=\"") + stream + "\""), std::string::npos)
          << "the manifest does not list " << stream;
  }
}

// The package is the same bytes with a stop at every paragraph, from the
// command line into a file, and through a pipe (it is built in memory, so
// it needs no stream it can seek on).
TEST(OdtPackage, SameBytesWhateverTheReadOrTheOutput) {
  TempDir dir;
  for (const std::string example : kExamples) {
    SCOPED_TRACE(example);
    const std::string straight = Convert(Example(example), Format::kOdt);
    EXPECT_TRUE(straight == Convert(Example(example), Format::kOdt, 1)) << "--stop-every 1 differs";
    const fs::path file = dir / (example + ".odt");
    const RunResult toFile = RunDxconv({"-t", "odt", "-o", file.string(), Example(example).string()});
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_TRUE(straight == ReadFile(file)) << "the file differs";
    const RunResult toPipe = RunDxconv({"-t", "odt", Example(example).string()});
    EXPECT_EQ(toPipe.status, 0) << toPipe.err;
    EXPECT_TRUE(straight == toPipe.out) << "standard output differs";
  }
}

// What the document holds never breaks the XML: markup characters are
// escaped, and neither the body nor the title (the file's name) lets a
// control character or a malformed byte through.
TEST(OdtPackage, MarkupAndControlsStayText) {
  TempDir dir;
  const fs::path input = dir / "a&b\n\xFF<c>.dx";
  WriteFile(input, DxFile(Variant::kDx31, "x & y < z > \"q\" 'r'|J"));
  const RunResult r = RunDxconv({"-t", "fodt", input.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("<dc:title>a&amp;b\xEF\xBF\xBD\xEF\xBF\xBD&lt;c&gt;.dx</dc:title>"), std::string::npos)
      << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find(">x &amp; y &lt; z &gt; \"q\" 'r'</text:span>"), std::string::npos);
  for (size_t i = 0; i < r.out.size(); ++i) {
    const unsigned char c = r.out[i];
    if (c < 0x20 && c != '\n') {
      ADD_FAILURE() << "control character " << int(c) << " at byte " << i;
      break;
    }
  }
}

}  // namespace
}  // namespace dxtest
