#!/usr/bin/env bash
# Under ThreadSanitizer, in a small build (build-tsan/) of just what the two
# tests need, each of which must finish with no report: converters on
# separate threads at once (the first ODF conversions among them, which
# open the ODF module), and the host layer (native blocks, counts and
# the option store, read with no lock on the paths a resume takes) used from
# many threads.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" --target dxconv_api_threads host_layer_test -j "$(nproc)" >/dev/null
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/tests/dxconv/tsan.supp"
"$build/bin/dxconv_api_threads"
echo "check-tsan: converters on separate threads, no data race"
"$build/bin/host_layer_test"
echo "check-tsan: the host layer from many threads, no data race"
