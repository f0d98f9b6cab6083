// MakeOdtRenderer: the OpenDocument renderers live in libdxconv-odf.so
// (odf_module.h), opened here once, the first time one is asked for, by
// whichever thread asks first; the others wait for it.  The module stays
// loaded: its renderers may be anywhere in the process.

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dxconv/filter_library.h"
#include "dxconv/odf_module.h"
#include "dxconv/renderer.h"

#ifndef DXCONV_VERSION
#define DXCONV_VERSION "unknown"
#endif

namespace dxconv {
namespace {

namespace fs = std::filesystem;

// Where the module lies: beside the object this code is linked into, which
// is libdxconv.so in a build tree and in an install alike; when it is a
// program (dxconv's own index and range modes, the tests), in ../lib beside
// it, where the libraries are.  Neither the environment nor argv[0] has a
// say.  Empty when the object cannot be found.
fs::path ModulePath() {
  Dl_info info{};
  link_map *map = nullptr;
  if (!dladdr1(reinterpret_cast<void *>(&ModulePath), &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) ||
      !map)
    return {};
  std::error_code ec;
  if (map->l_name && *map->l_name) {
    const fs::path self = fs::canonical(map->l_name, ec);
    return ec ? fs::path() : self.parent_path() / kOdfModuleFile;
  }
  const fs::path dir = ProgramLibraryDir();
  return dir.empty() ? fs::path() : dir / kOdfModuleFile;
}

struct LoadedModule {
  const OdfModule *entries = nullptr;
  std::string failure;  // why there are no entries: one line, naming the module
};

LoadedModule Load() {
  LoadedModule m;
  const fs::path path = ModulePath();
  if (path.empty()) {
    m.failure = std::string("cannot find the ODF output module ") + kOdfModuleFile +
                ": the directory of libdxconv is unknown";
    return m;
  }
  const std::string name = path.string();
  const std::string prefix = "cannot load the ODF output module " + name + ": ";
  void *handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char *why = dlerror();
    std::string_view reason = why ? why : "unknown error";
    // dlerror often starts with the file's name, which the line has already.
    if (reason.substr(0, name.size() + 2) == name + ": ") reason.remove_prefix(name.size() + 2);
    m.failure = prefix + std::string(reason);
    return m;
  }
  auto entry = reinterpret_cast<const OdfModule *(*)()>(dlsym(handle, kOdfModuleEntry));
  const OdfModule *entries = entry ? entry() : nullptr;
  if (!entries || !entries->makeRenderer) {
    m.failure = prefix + "it has no " + kOdfModuleEntry;
  } else if (std::string_view(entries->version ? entries->version : "") != DXCONV_VERSION) {
    m.failure = prefix + "it was built for dxconv " + (entries->version ? entries->version : "(none)") +
                ", not " + DXCONV_VERSION;
  } else {
    m.entries = entries;
    return m;
  }
  dlclose(handle);
  return m;
}

const LoadedModule &Module() {
  static const LoadedModule module = Load();  // once, whichever thread comes first
  return module;
}

}  // namespace

bool LoadOdfModule() { return Module().entries != nullptr; }

std::unique_ptr<Renderer> MakeOdtRenderer(std::FILE *out, const Charset &charset, bool flat) {
  const LoadedModule &module = Module();
  // The installation is at fault, not the document: an internal failure.
  if (!module.entries) throw std::runtime_error(module.failure);
  return std::unique_ptr<Renderer>(module.entries->makeRenderer(out, charset, flat));
}

}  // namespace dxconv
