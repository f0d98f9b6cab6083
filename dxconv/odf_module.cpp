// The entry of libdxconv-odf.so (see odf_module.h).
#include "dxconv/odf_module.h"

#ifndef DXCONV_VERSION
#define DXCONV_VERSION "unknown"
#endif

extern "C" __attribute__((visibility("default"))) const dxconv::OdfModule *dxconv_odf_module(void) {
  // Static storage, so the returned pointer stays good for as long as the module is loaded.
  static constexpr dxconv::OdfModule kModule = {DXCONV_VERSION, &dxconv::NewOdtRenderer};
  return &kModule;
}
