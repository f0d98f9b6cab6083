#include "dxconv/odf_package.h"

#include <zip.h>

#include <ctime>
#include <memory>
#include <string>

#include "dxconv/error.h"

namespace dxconv {
namespace {

std::string ZipError(std::string_view what, zip_error_t *error) {
  return std::string(what) + ": " + zip_error_strerror(error);
}

// A failure told in a zip_error_t of our own, which is then given back.
[[noreturn]] void FailWith(const std::string &what, zip_error_t *error) {
  std::string message = ZipError(what, error);
  zip_error_fini(error);
  throw Failure(message);
}

// The archive and the memory it is written to; both go when this does.
class Archive {
 public:
  Archive() {
    zip_error_t error;
    zip_error_init(&error);
    buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer_) FailWith("cannot make the package in memory", &error);
    // The archive takes a reference; this one keeps the buffer past zip_close.
    zip_source_keep(buffer_);
    zip_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);
    if (!zip_) FailWith("cannot make the package", &error);
  }
  ~Archive() {
    if (zip_) zip_discard(zip_);
    if (buffer_) zip_source_free(buffer_);
  }
  Archive(const Archive &) = delete;
  Archive &operator=(const Archive &) = delete;

  void Add(std::string_view name, std::string_view data, zip_int32_t method, time_t when) {
    zip_source_t *source = zip_source_buffer(zip_, data.data(), data.size(), 0);
    if (!source) Fail("cannot add " + std::string(name) + " to the package", zip_get_error(zip_));
    const zip_int64_t index = zip_file_add(zip_, std::string(name).c_str(), source, ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);  // still ours when the add failed
      Fail("cannot add " + std::string(name) + " to the package", zip_get_error(zip_));
    }
    if (zip_set_file_compression(zip_, zip_uint64_t(index), method, 0) != 0 ||
        zip_file_set_mtime(zip_, zip_uint64_t(index), when, 0) != 0)
      Fail("cannot add " + std::string(name) + " to the package", zip_get_error(zip_));
  }

  // Closes the archive and copies what it wrote to `out`.
  void WriteTo(std::FILE *out) {
    if (zip_close(zip_) != 0) Fail("cannot write the package", zip_get_error(zip_));
    zip_ = nullptr;
    if (zip_source_open(buffer_) != 0) Fail("cannot read the package back", zip_source_error(buffer_));
    char block[64 * 1024];
    zip_int64_t n;
    while ((n = zip_source_read(buffer_, block, sizeof block)) > 0) std::fwrite(block, 1, size_t(n), out);
    const bool failed = n < 0;
    zip_source_close(buffer_);
    if (failed) Fail("cannot read the package back", zip_source_error(buffer_));
  }

 private:
  [[noreturn]] static void Fail(const std::string &what, zip_error_t *error) {
    throw Failure(ZipError(what, error));
  }

  zip_source_t *buffer_ = nullptr;
  zip_t *zip_ = nullptr;
};

time_t EntryTime() {
  std::tm t{};
  t.tm_year = 80;
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_hour = 12;  // noon: no daylight-saving change falls on it
  t.tm_isdst = -1;
  return std::mktime(&t);
}

}  // namespace

void WritePackage(std::FILE *out, std::string_view mediaType, std::span<const PackageEntry> entries) {
  const time_t when = EntryTime();
  Archive archive;
  archive.Add("mimetype", mediaType, ZIP_CM_STORE, when);
  for (const PackageEntry &e : entries) archive.Add(e.name, e.data, ZIP_CM_DEFLATE, when);
  archive.WriteTo(out);
}

}  // namespace dxconv
