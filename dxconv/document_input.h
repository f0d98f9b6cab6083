// One document's bytes, in a file on disk or in a buffer in memory, and the
// HostFiles the session reads them through.  A document in memory needs no
// temporary file: the filter reads the caller's buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "dxconv/identify.h"
#include "dxfilter/dxfilter.h"

namespace dxconv {

class InputFile;

// A HostFile the session may hold while the filter reads it.
class OpenHostFile {
 public:
  virtual ~OpenHostFile() = default;
  virtual HostFile *host() = 0;
};

class DocumentInput {
 public:
  // Opens `path` read-only; throws Failure with the reason.
  static DocumentInput File(const std::filesystem::path &path);
  // The caller's bytes, which must outlive the input; `name` titles it.
  static DocumentInput Memory(std::span<const unsigned char> bytes, std::string name);

  DocumentInput(DocumentInput &&) noexcept;
  DocumentInput &operator=(DocumentInput &&) noexcept;
  ~DocumentInput();

  int64_t size() const { return size_; }
  // The input's file name, as a renderer titles the document.
  const std::string &title() const { return title_; }
  // The path as it was given, or the name of a document in memory.
  const std::string &source() const { return source_; }
  // Whether a file's size or time has changed since it was opened (never
  // for bytes in memory, which are the caller's to keep still).
  bool Changed() const;
  // Reads up to `count` bytes at `offset`; fewer at the end.  Throws Failure.
  size_t ReadAt(int64_t offset, std::span<unsigned char> out) const;

  // A fresh HostFile over the bytes, positioned at 0; bytes at and past
  // `limit` read as the end of the file (-1: none).
  std::unique_ptr<OpenHostFile> Open(int64_t limit = -1) const;

 private:
  DocumentInput() = default;
  std::unique_ptr<InputFile> file_;
  std::span<const unsigned char> bytes_;
  int64_t size_ = 0;
  std::string title_;
  std::string source_;
};

// The content detector's verdict on the input, from its first bytes as
// DetectFile reads them.  Throws Failure when they cannot be read.
Detection Detect(const DocumentInput &input);

// A file shorter than the header holds no document, as an empty one holds
// none (the filter would read it as a DX 3.0 document with nothing in it):
// throws Failure for a size of 1 to 117 bytes.
void CheckDocumentLength(int64_t size);

}  // namespace dxconv
