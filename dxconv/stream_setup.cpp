/*
 * Swaps the buffer option in for a single stream creation, then restores the old answer, or clears
 * the option if there was none.
 */
#include "dxconv/stream_setup.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "dxconv/filter_library.h"
#include "dxfilter/dxhost.h"

namespace dxconv {
namespace {

std::mutex gStreamSetup;

}  // namespace

void LocalUpWithBuffer(const FilterEntries &vw, HostFile *file, DxStream **stream, DxProc *proc,
                       uint32_t bufferKb) {
  const std::lock_guard<std::mutex> hold(gStreamSetup);
  // The lock is held here too, so this stream cannot pick up a size that another thread has set
  // for its own.
  if (bufferKb == 0) {
    vw.localUp(file, stream, proc);
    return;
  }
  unsigned char saved[16] = {};
  uint32_t savedSize = sizeof saved;
  const bool hadAnswer = UTGetGlobalOption(DX_OPTION_BUFFER_KB, saved, &savedSize) == 0;
  DxHostSetOptionU32(DX_OPTION_BUFFER_KB, bufferKb);
  vw.localUp(file, stream, proc);
  if (hadAnswer)
    DxHostSetOption(DX_OPTION_BUFFER_KB, saved, std::min<uint32_t>(savedSize, sizeof saved));
  else
    DxHostClearOption(DX_OPTION_BUFFER_KB);
}

}  // namespace dxconv
