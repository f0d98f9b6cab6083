// Reading a range of paragraphs: exactly what the full conversion writes for
// them, from the nearest saved point of the document's index before the
// range, or from the start when there is no index.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "dxconv/index.h"
#include "dxconv/renderer.h"

namespace dxconv {

class Charset;
class FilterLibrary;

struct ParagraphRange {
  uint64_t first = 1;
  uint64_t last = std::numeric_limits<uint64_t>::max();  // included
};

// "A-B", "A-" or "A", paragraphs counted from 1; false when it is none of them.
bool ParseRange(std::string_view text, ParagraphRange *range);

// Where a range read began.
struct RangeStart {
  bool indexed = false;     // from a saved point of the index
  uint64_t paragraph = 1;   // the paragraph it began with
  int32_t position = 0;     // the byte it began at
};

// Writes the range of `document` in `format` to `out`.  With an index, what
// is written has first been checked against the index: every stretch read
// must give the calls, the position and the save block the index holds, or
// nothing more is written and IndexFailure is thrown.  Throws Failure.
RangeStart WriteRange(const FilterLibrary &filter, const std::filesystem::path &document, const IndexView *index,
                      const ParagraphRange &range, Format format, const Charset &charset, std::FILE *out);

// An index file read into memory, and the view of it.
class LoadedIndex {
 public:
  explicit LoadedIndex(const std::filesystem::path &path);  // throws IndexFailure
  ~LoadedIndex();
  LoadedIndex(const LoadedIndex &) = delete;
  LoadedIndex &operator=(const LoadedIndex &) = delete;
  const IndexView &view() const { return *view_; }

 private:
  void *data_ = nullptr;
  size_t size_ = 0;
  std::optional<IndexView> view_;
};

// The document's index when one is there: null when there is none;
// IndexFailure when it is damaged or no longer matches the document.
std::unique_ptr<LoadedIndex> LoadIndex(const std::filesystem::path &indexPath, const std::filesystem::path &document);

}  // namespace dxconv
