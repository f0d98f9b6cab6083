// What the tests of libdxconv's C API share: converters and documents that
// close themselves.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "dxfilter/dxconv.h"

namespace dxtest {

struct ApiCloser {
  void operator()(dxconv_converter *c) const { dxconv_close(c); }
  void operator()(dxconv_document *d) const { dxconv_document_close(d); }
};
using ConverterPtr = std::unique_ptr<dxconv_converter, ApiCloser>;
using DocumentPtr = std::unique_ptr<dxconv_document, ApiCloser>;

// A converter of these options (nullptr: the defaults); a failure to open
// is the test's.
inline ConverterPtr OpenConverter(dxconv_options *options = nullptr) {
  dxconv_converter *c = nullptr;
  const dxconv_status status = dxconv_open(options, &c);
  ConverterPtr owned(c);
  EXPECT_EQ(status, DXCONV_OK) << (c ? dxconv_error_message(c) : "");
  return owned;
}

}  // namespace dxtest
