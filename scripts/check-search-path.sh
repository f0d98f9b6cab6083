#!/usr/bin/env bash
# The build's programs and libraries look for the libraries they load in
# their own directories and the system's, never in the directory they are
# run in: dxconv is run inside archives of files from elsewhere, and a
# libc.so.6 or libzip.so.4 there must not be loaded.  An empty entry in a
# runpath means the working directory to the loader.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
root=$(pwd)
failed=0

# Every runpath of the build, entry by entry.
while IFS= read -r -d '' f; do
  runpath=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*Library r[un]*path: \[\(.*\)\]/\1/p')
  [ -n "$runpath" ] || continue
  case ":$runpath:" in
    *::*) echo "check-search-path: $f has an empty runpath entry ($runpath)" >&2; failed=1 ;;
  esac
done < <(find "$build/bin" "$build/lib" -type f -print0)

# What the loader tries, from a directory of no importance: every file it
# tries is named by an absolute path.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/memo.dx "$work/"
tried() {
  grep -o 'trying file=[^ ]*' "$1" | sed 's/trying file=//' | grep -v '^/' | sed 's|.*/||' | sort -u || true
}
(cd "$work" && LD_DEBUG=libs "$root/$build/bin/dxconv" -t odt -o out.odt memo.dx 2>"$work/dxconv.log")
relative=$(tried "$work/dxconv.log")
if [ -n "$relative" ]; then
  echo "check-search-path: dxconv looked in its working directory for: $(echo $relative)" >&2
  failed=1
fi
(cd "$work" && LD_DEBUG=libs PYTHONPATH="$root/$build/python" /usr/bin/python3 -c '
import dxfilter
dxfilter.convert("memo.dx", to="odt")
' 2>"$work/python.log")
relative=$(tried "$work/python.log")
if [ -n "$relative" ]; then
  echo "check-search-path: the Python package looked in its working directory for: $(echo $relative)" >&2
  failed=1
fi
[ "$failed" = 0 ] && echo "check-search-path: every library is looked for by its absolute path"
exit "$failed"
