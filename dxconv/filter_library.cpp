#include "dxconv/filter_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "dxconv/error.h"

namespace dxconv {

namespace {

// The table version dxconv asks for: every slot up to 33 is written.
constexpr uint16_t kRtnsVersion = VW_RTNS_VERSION_CLEAR23;

template <typename Fn>
Fn Slot(const VwRtns &table, int slot, const std::filesystem::path &path) {
  if (!table[slot])
    throw Failure("cannot use the filter " + path.string() + ": entry table slot " +
                  std::to_string(slot) + " is empty");
  return reinterpret_cast<Fn>(table[slot]);
}

}  // namespace

FilterLibrary::FilterLibrary(const std::filesystem::path &path) : path_(path) {
  // A name without a slash is a file in the working directory, as any other
  // path: dlopen would look for it in the library search path instead, and
  // "--filter libdxfilter.so" load the one installed, not the one named.
  const std::string name = path.native().find('/') == std::string::npos ? "./" + path.native() : path.native();
  handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char *why = dlerror();
    std::string_view reason = why ? why : "unknown error";
    // dlerror often starts with the name given to dlopen, which the line has already.
    if (reason.starts_with(name + ": ")) reason.remove_prefix(name.size() + 2);
    throw Failure("cannot load the filter " + path.string() + ": " + std::string(reason));
  }
  auto getRtns = reinterpret_cast<VwGetRtnsFn>(dlsym(handle_, "VwGetRtns"));
  if (!getRtns) {
    dlclose(handle_);
    throw Failure("cannot use the filter " + path.string() + ": it has no VwGetRtns");
  }
  VwRtns table{};
  getRtns(table, kRtnsVersion);
  try {
    entries_ = FilterEntries{
        Slot<VwStreamOpenFn>(table, VW_RTN_STREAM_OPEN, path),
        Slot<VwStreamSectionFn>(table, VW_RTN_STREAM_SECTION, path),
        Slot<VwStreamReadFn>(table, VW_RTN_STREAM_READ, path),
        Slot<VwStreamTellFn>(table, VW_RTN_STREAM_TELL, path),
        Slot<VwStreamSeekFn>(table, VW_RTN_STREAM_SEEK, path),
        Slot<VwGetDataFn>(table, VW_RTN_GET_DATA, path),
        Slot<VwSetDataFn>(table, VW_RTN_SET_DATA, path),
        Slot<VwLocalUpFn>(table, VW_RTN_LOCAL_UP, path),
        Slot<VwLocalDownFn>(table, VW_RTN_LOCAL_DOWN, path),
        Slot<VwAllocProcFn>(table, VW_RTN_ALLOC_PROC, path),
        Slot<VwFreeProcFn>(table, VW_RTN_FREE_PROC, path),
        Slot<VwSetUserFn>(table, VW_RTN_SET_USER, path),
        Slot<VwSetSoRtnFn>(table, VW_RTN_SET_SO_RTN, path),
        Slot<VwStreamCloseFn>(table, VW_RTN_STREAM_CLOSE, path),
    };
  } catch (...) {
    dlclose(handle_);
    throw;
  }
}

FilterLibrary::~FilterLibrary() { dlclose(handle_); }

std::filesystem::path ProgramLibraryDir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // For example, /opt/dx/bin/dxconv gives /opt/dx/lib.
  return self.parent_path().parent_path() / "lib";
}

std::filesystem::path FilterLibrary::DefaultPath() {
  const auto dir = ProgramLibraryDir();
  if (dir.empty()) return "libdxfilter.so";  // let the dynamic loader search
  return dir / "libdxfilter.so";
}

}  // namespace dxconv
