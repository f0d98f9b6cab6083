/*
 * Feeds one short text through both document layouts and expects the same trace, with CR LF pairs
 * leaving no output.
 */
#include <gtest/gtest.h>

#include "tests/support/test_host.h"

namespace dxtest {
namespace {

TEST(ReadLoop, HelloWorldInBothVariants) {
  const Trace want = Lines({"c:Hello", "SoBreak(1, 0)", "c:World", "SoBreak(2, 0)"});
  EXPECT_TRACE(Read(Dx31("Hello|JWorld")), want);
  EXPECT_TRACE(Read(Dx31("Hel\r\nlo|\r\nJWorld")), want);
  EXPECT_TRACE(Read(Dx30("Hello|JWorld", {3})), want);
}

}  // namespace
}  // namespace dxtest
