#!/usr/bin/env bash
# Chromium lays out and prints dxconv's HTML output: the words, the bold,
# underlined and raised characters, the columns of the ruler and the pages
# must be the document's, and text that looks like markup must stay text
# (tests/dxconv/html/check_chromium.py).  Uses the release build (build/),
# which scripts/test-all.sh has just made; skipped, saying so, where
# Chromium is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -x "$build/bin/dxconv" ]; then
  echo "$build/bin/dxconv is not built ($build was configured with DX_BUILD_DXCONV=OFF): skipped"
  exit 0
fi
exec /usr/bin/python3 tests/dxconv/html/check_chromium.py "$build/bin/dxconv" "$build/bin/dx-mkexample"
