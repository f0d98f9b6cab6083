#!/usr/bin/env bash
# The Python package and dxfilter.batch, with Debian's python3 and pytest,
# against the release build (build/) that scripts/test-all.sh has made.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -e "$build/python/dxfilter/__init__.py" ]; then
  echo "$build has no Python package (configured with DX_BUILD_DXCONV=OFF): skipped"
  exit 0
fi
DXFILTER_BUILD=$(cd "$build" && pwd) exec /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
