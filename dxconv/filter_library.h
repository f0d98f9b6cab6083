// The filter, loaded with dlopen and reached through VwGetRtns, as any host
// reaches it.
#pragma once

#include <filesystem>

#include "dxfilter/dxfilter.h"

namespace dxconv {

// The entry points dxconv calls, typed, as VwGetRtns hands them out.
struct FilterEntries {
  VwStreamOpenFn streamOpen;
  VwStreamSectionFn streamSection;
  VwStreamReadFn streamRead;
  VwStreamTellFn streamTell;
  VwStreamSeekFn streamSeek;
  VwGetDataFn getData;
  VwSetDataFn setData;
  VwLocalUpFn localUp;
  VwLocalDownFn localDown;
  VwAllocProcFn allocProc;
  VwFreeProcFn freeProc;
  VwSetUserFn setUser;
  VwSetSoRtnFn setSoRtn;
  VwStreamCloseFn streamClose;
};

class FilterLibrary {
 public:
  // Throws Failure naming the library when it cannot be loaded or lacks an
  // entry point.
  explicit FilterLibrary(const std::filesystem::path &path);
  ~FilterLibrary();
  FilterLibrary(const FilterLibrary &) = delete;
  FilterLibrary &operator=(const FilterLibrary &) = delete;

  const FilterEntries &vw() const { return entries_; }
  const std::filesystem::path &path() const { return path_; }

  // The filter that sits beside dxconv: <directory of dxconv>/../lib.
  static std::filesystem::path DefaultPath();

 private:
  std::filesystem::path path_;
  void *handle_ = nullptr;
  FilterEntries entries_{};
};

// The libraries' folder beside the running program, <its directory>/../lib;
// empty when the program's path cannot be read.
std::filesystem::path ProgramLibraryDir();

}  // namespace dxconv
