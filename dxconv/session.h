// The session driver: one document through the filter, from VwAllocProc to
// VwFreeProc, its output calls handed to a renderer.
//
// With stopEvery set, the driver stops the filter after every so many
// paragraphs, keeps the position and the save block, and resumes in a fresh
// record over a fresh stream, as a host that reads incrementally would.  A
// resumed VwStreamRead begins by restating the saved layout (the last ruler
// and the attributes that are on).  The driver measures that prologue
// exactly, by resuming once over the file cut at the stop position (once
// for each save block and kind of position it depends on), and
// passes on only the settings in it that change what is in force, just
// before the document's next call (see FlushPending for the exception), or,
// for indents, just before the next paragraph break, where a straight read
// undoes an indent marker's (PassHeldRuler).  So the renderer sees what a
// straight read would show it, except where the filter's per-call state
// changes the document itself (docs/output-calls.md lists every case).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "dxconv/page_state.h"
#include "dxconv/renderer.h"

namespace dxconv {

class DocumentInput;
class FilterLibrary;

struct SessionOptions {
  uint32_t stopEvery = 0;  // paragraphs between stops; 0 reads straight through
  uint32_t bufferKb = 0;   // the filter's read buffer (option 112); 0: what the host's store answers
};

// The variant name the filter reports for `path`.  Throws Failure.
std::string IdentifyDocument(const FilterLibrary &filter, const std::filesystem::path &path);
std::string IdentifyDocument(const FilterLibrary &filter, const DocumentInput &input, uint32_t bufferKb = 0);

// Converts `path` into `renderer` (Begin, the calls, End) and returns the
// variant the filter read it as.  Throws Failure.
std::string ConvertDocument(const FilterLibrary &filter, const std::filesystem::path &path, Renderer &renderer,
                            const SessionOptions &options);
std::string ConvertDocument(const FilterLibrary &filter, const DocumentInput &input, Renderer &renderer,
                            const SessionOptions &options);

using SaveBlock = std::array<unsigned char, DX_SAVE_BLOCK_SIZE>;

// A place in a document where a read can begin: the paragraph that starts
// there, and the filter's position and save block at a stop just before it
// (VwStreamTell and VwGetData), with what the renderer had in force.
struct SavedPoint {
  uint64_t paragraph = 1;  // counted from 1
  int32_t position = 0;
  SaveBlock block{};
  PageState page;
};

// Where a read stops and how it goes on: paragraph ranges and the index.
class ReadPlan {
 public:
  virtual ~ReadPlan() = default;
  // After the renderer has had the break that ends `paragraph`: true stops
  // the filter there.
  virtual bool StopAfter(uint64_t paragraph) = 0;
  // After such a stop, with the stopped record's position and block: the
  // point to resume from, or null to end the read there.
  virtual const SavedPoint *ResumeAt(uint64_t paragraph, int32_t position, const SaveBlock &block) = 0;

 protected:
  // Inside StopAfter: the filter's position and save block at this break,
  // as a stop here would leave them.
  int32_t HerePosition() const { return here_->position(); }
  SaveBlock HereBlock() const { return here_->block(); }

 private:
  friend bool ReadDocument(const FilterLibrary &, const std::filesystem::path &, Renderer &, const SavedPoint *,
                           ReadPlan &);
  struct Here {
    virtual int32_t position() = 0;
    virtual SaveBlock block() = 0;
  };
  Here *here_ = nullptr;
};

// Reads `path` into `renderer` from `start` (null: from the beginning), as
// `plan` says: Begin and the calls, but not End.  A resume takes out what
// the resumed read restates, as with stopEvery.  True when the read reached
// the end of the document.  Throws Failure.
bool ReadDocument(const FilterLibrary &filter, const std::filesystem::path &path, Renderer &renderer,
                  const SavedPoint *start, ReadPlan &plan);

}  // namespace dxconv
