// Setting up the filter's input stream with a buffer size of one's own.
//
// The filter asks the host's option store, which is one per process, for
// its buffer size (option 112) when VwLocalUp creates a stream, and only
// then.  So a converter that wants a size of its own sets it for exactly
// that call and puts back what was there, under one lock that every stream
// set up through here takes: converters on other threads never see each
// other's size, and a host's own setting stays in force for the rest.
#pragma once

#include <cstdint>

#include "dxfilter/dxfilter.h"

namespace dxconv {

struct FilterEntries;

// VwLocalUp with option 112 answering `bufferKb` (0: whatever the store
// answers).
void LocalUpWithBuffer(const FilterEntries &vw, HostFile *file, DxStream **stream, DxProc *proc,
                       uint32_t bufferKb);

}  // namespace dxconv
