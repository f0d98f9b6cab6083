#!/usr/bin/env bash
# Builds and runs every test: the suite in the release build and again under
# ASan + UBSan, then the extra checks (fuzz smoke runs, valgrind) when their
# scripts exist.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh --all
jobs=$(nproc)

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

for extra in scripts/check-*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  bash "$extra"
done
echo "all tests passed"
