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

#include <cstdint>
#include <filesystem>
#include <string>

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

}  // namespace dxconv
