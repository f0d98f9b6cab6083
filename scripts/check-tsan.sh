#!/usr/bin/env bash
# Converters on several threads at once under ThreadSanitizer: a small build
# (build-tsan/) of just the filter, the host layer, libdxconv and the thread
# test, which must finish with no report.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" --target dxconv_api_threads -j "$(nproc)" >/dev/null
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" "$build/bin/dxconv_api_threads"
echo "check-tsan: converters on separate threads, no data race"
