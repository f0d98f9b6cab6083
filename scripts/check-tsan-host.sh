#!/usr/bin/env bash
# The host layer's tests under ThreadSanitizer: native blocks, counts and the
# option store used from many threads at once, with no lock on the paths a
# resume takes.  Shares build-tsan/ with check-tsan.sh and builds only the
# host layer, the filter and this one test.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" --target host_layer_test -j "$(nproc)" >/dev/null
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" "$build/bin/host_layer_test"
echo "check-tsan-host: the host layer from many threads, no data race"
