#!/usr/bin/env bash
# The shared-mime-info type that `cmake --install` puts in place: installed
# into a scratch prefix, compiled by update-mime-database (which rejects a
# malformed package), and found there for *.dx.  Uses the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v update-mime-database >/dev/null || { echo "check-mime: update-mime-database is missing (shared-mime-info)" >&2; exit 1; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
package=$prefix/share/mime/packages/dxfilter.xml
[ -f "$package" ] || { echo "check-mime: $package was not installed" >&2; exit 1; }
# Only our package, so that what is found comes from it.
mkdir -p "$prefix/mime-only/packages"
cp "$package" "$prefix/mime-only/packages/"
if ! update-mime-database "$prefix/mime-only" 2>"$prefix/err" || grep -qi "fail\|error" "$prefix/err"; then
  echo "check-mime: update-mime-database rejected the package:" >&2
  cat "$prefix/err" >&2
  exit 1
fi
grep -qx '50:application/x-dec-dx:\*\.dx' "$prefix/mime-only/globs2" ||
  { echo "check-mime: *.dx is not mapped to application/x-dec-dx" >&2; cat "$prefix/mime-only/globs2" >&2; exit 1; }
grep -q 'DEC DX document' "$prefix/mime-only/application/x-dec-dx.xml" ||
  { echo "check-mime: the type has no comment" >&2; exit 1; }
echo "check-mime: application/x-dec-dx installed and compiled, *.dx mapped to it"
