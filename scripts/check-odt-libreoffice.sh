#!/usr/bin/env bash
# LibreOffice reads dxconv's .odt, .fodt and .rtf output: the text, the attributes,
# the alignment, spacing, indents and tab stops, and the pages must be the
# document's (tests/dxconv/odt/check_libreoffice.py).  Uses the release
# build (build/), which scripts/test-all.sh has just made; skipped, saying
# so, where LibreOffice is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -x "$build/bin/dxconv" ]; then
  echo "$build/bin/dxconv is not built ($build was configured with DX_BUILD_DXCONV=OFF): skipped"
  exit 0
fi
exec /usr/bin/python3 tests/dxconv/odt/check_libreoffice.py "$build/bin/dxconv" "$build/bin/dx-mkexample"
