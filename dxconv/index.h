// The paragraph index of a document (FILE.dxidx): saved points at regular
// paragraph breaks, from which a read can begin in the middle of the
// document and give exactly what a read from the start gives there.  The
// file format is described in docs/index-format.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dxconv/error.h"
#include "dxconv/output_file.h"
#include "dxconv/page_state.h"
#include "dxconv/session.h"

namespace dxconv {

// A hash of a run of output calls that can be joined: the hash of two runs
// in a row follows from the hashes of each.
struct CallHash {
  uint64_t value = 0;
  uint64_t count = 0;
  void Add(const Call &call) { AddValue(Mix(call)); }
  void AddChar(uint32_t code) { AddValue(MixChar(code)); }
  // This run followed by `next`.
  CallHash Then(const CallHash &next) const;
  bool operator==(const CallHash &) const = default;

  static constexpr uint64_t kBase = 0x9E3779B97F4A7C15ull;

 private:
  void AddValue(uint64_t v) {
    value = value * kBase + v;
    ++count;
  }
  static uint64_t Mix(const Call &c);
  static uint64_t MixChar(uint32_t code) { return (uint64_t(code) + 1) * 0xD6E8FEB86659FD93ull; }
};

// The page state a read begins with, as the start of a hash: a stretch's
// hash covers the state it was read from as well as its calls.
CallHash PageHash(const PageState &page);

// One saved point, and the hash of its page state and of the calls from it
// to the next one (or to the end of the document).
struct IndexEntry {
  SavedPoint point;
  uint64_t segmentHash = 0;
};

// What the index knows of its document, to notice that it has changed.
struct SourceStamp {
  uint64_t size = 0;
  int64_t mtime = 0;         // nanoseconds since the epoch
  uint64_t fingerprint = 0;  // a hash of blocks sampled over the whole file
  bool operator==(const SourceStamp &) const = default;
};

struct DocumentIndex {
  SourceStamp source;
  uint64_t paragraphs = 0;  // paragraphs of the document, at least 1
  uint64_t firstHash = 0;   // the calls from the start to the first entry (or the end)
  std::vector<IndexEntry> entries;  // by paragraph, each after the one before
};

// A fault of an index file; the message is the reason alone.
class IndexFailure : public Failure {
 public:
  using Failure::Failure;
};

// A fast hash of bytes, for checksums and fingerprints.
uint64_t HashBytes(const unsigned char *bytes, size_t size, uint64_t seed = 0x6A09E667F3BCC908ull);

// Reads the stamp of an open document.  Throws Failure.
SourceStamp StampOf(int fd);

// FILE.dxidx beside the document.
std::filesystem::path IndexPathFor(const std::filesystem::path &document);

// An index file as a read of a range takes it: the header and where each
// point lies are checked at once, and a point is decoded only when it is
// asked for, so that a range of a large document does not decode them all.
// The bytes must outlive the view.  Throws IndexFailure for a truncated,
// damaged or foreign file.
class IndexView {
 public:
  explicit IndexView(std::string_view bytes);
  const SourceStamp &source() const { return source_; }
  uint64_t paragraphs() const { return paragraphs_; }
  uint64_t firstHash() const { return firstHash_; }
  size_t size() const { return points_.size(); }
  uint64_t paragraph(size_t i) const { return points_[i]; }
  IndexEntry Entry(size_t i) const;  // throws IndexFailure

 private:
  std::string_view body_;
  SourceStamp source_;
  uint64_t paragraphs_ = 0;
  uint64_t firstHash_ = 0;
  std::vector<size_t> offsets_;
  std::vector<uint64_t> points_;  // the paragraph of each point
};

std::string EncodeIndex(const DocumentIndex &index);
// The checksum that ends an index file, over the bytes before it.
uint64_t IndexChecksum(std::string_view bytes);
// Every point decoded; throws IndexFailure as IndexView does.
DocumentIndex DecodeIndex(std::string_view bytes);

struct IndexOptions {
  uint64_t everyParagraphs = 4096;  // a saved point at least this often...
  uint64_t everyBytes = 192 * 1024; // ...and at least every so many bytes of the document
  uint64_t reach = 8;               // the intervals one point may be checked over
};

// Writes `index` to `path`, whole or not at all; FILE.dxidx beside its
// document is OutputNamed::kByDxconv.  Throws OutputFailure.
void WriteIndexFile(const DocumentIndex &index, const std::filesystem::path &path, OutputNamed named);

class FilterLibrary;

// Reads the document once straight through and once more from each
// candidate point, and keeps the points where the resumed read gives exactly
// the calls of the straight read.  Throws Failure.
DocumentIndex BuildIndex(const FilterLibrary &filter, const std::filesystem::path &document,
                         const IndexOptions &options = {});

}  // namespace dxconv
