// libdxconv-odf.so: the OpenDocument renderers (render_odt.cpp, the
// package and XML writers, dxrevenge's bridge) with libodfgen, librevenge
// and libzip behind them, in a module of their own.  libdxconv opens it the
// first time an ODF output is asked for, from its own directory, so that a
// program that never writes ODF never loads those libraries (nor libxml2,
// ICU and libcrypto under them): start-up is a few milliseconds shorter.
//
// Both sides are built from the same sources; the module answers with the
// version it was built for, and libdxconv takes no other.
#pragma once

#include <cstdio>

namespace dxconv {

class Charset;
class Renderer;

inline constexpr const char *kOdfModuleFile = "libdxconv-odf.so";
inline constexpr const char *kOdfModuleEntry = "dxconv_odf_module";

struct OdfModule {
  const char *version;  // DXCONV_VERSION of the build
  // An OpenDocument Text renderer, as MakeOdtRenderer makes it; the caller
  // owns it (deleted through its virtual destructor).
  Renderer *(*makeRenderer)(std::FILE *out, const Charset &charset, bool flat);
};

// The renderer itself, in the module (render_odt.cpp).
Renderer *NewOdtRenderer(std::FILE *out, const Charset &charset, bool flat);

}  // namespace dxconv

// The module's one exported symbol.
extern "C" const dxconv::OdfModule *dxconv_odf_module(void);
