#!/usr/bin/env bash
# Installs the release build (build/) into a staging prefix and builds
# examples/api against it twice, through find_package(dxfilter) and through
# pkg-config; both programs and the installed Python package must convert
# the examples as dxconv does, ODT and FODT through the installed ODF module,
# which text does not load.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -e "$build/lib/libdxconv.so" ]; then
  echo "$build has no libdxconv (configured with DX_BUILD_DXCONV=OFF): skipped"
  exit 0
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix=$stage/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in lib/libdxconv.so lib/libdxconv-odf.so lib/libdxfilter.so lib/libdxhost.so include/dxfilter/dxconv.h \
         lib/pkgconfig/dxconv.pc lib/cmake/dxfilter/dxfilterConfig.cmake bin/dxconv; do
  [ -e "$prefix/$f" ] || { echo "check-install: $f was not installed" >&2; exit 1; }
done

# The CMake package, from a copy of the example outside the source tree.
cp -r examples/api "$stage/src"
cmake -S "$stage/src" -B "$stage/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$stage/cmake-build" >/dev/null

# pkg-config, with the compiler alone.
PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -o "$stage/dxcat-pc" "$stage/src/dxcat.c" $(pkg-config --cflags --libs dxconv)

pydir=$(find "$prefix/lib" -maxdepth 3 -type d -name dist-packages | head -n1)
[ -n "$pydir" ] && [ -e "$pydir/dxfilter/__init__.py" ] || { echo "check-install: no Python package" >&2; exit 1; }

failed=0
for doc in examples/*.dx; do
  for format in text html rtf trace md json odt fodt; do
    "$prefix/bin/dxconv" -t "$format" "$doc" >"$stage/want"
    for prog in "$stage/cmake-build/dxcat" "$stage/dxcat-pc"; do
      if ! "$prog" -t "$format" "$doc" | cmp -s - "$stage/want"; then
        echo "check-install: $(basename "$prog") -t $format $doc differs from dxconv" >&2
        failed=1
      fi
    done
    # Only the installed tree: the build's package is not on the path.
    if ! PYTHONPATH=$pydir /usr/bin/python3 -c '
import sys, dxfilter
out = dxfilter.convert(sys.argv[1], to=sys.argv[2])
sys.stdout.buffer.write(out if isinstance(out, bytes) else out.encode("utf-8", "surrogateescape"))
' "$doc" "$format" | cmp -s - "$stage/want"; then
      echo "check-install: the installed Python package differs from dxconv ($format, $doc)" >&2
      failed=1
    fi
  done
done
# The ODF libraries are opened only for ODF output (libdxconv-odf.so,
# beside libdxconv): the installed command and package load none for text,
# and the module from the prefix for ODT.
odf=$(realpath "$prefix/lib/libdxconv-odf.so")
for who in dxconv python; do
  for format in text odt; do
    rm -f "$stage"/ld.*
    if [ "$who" = dxconv ]; then
      LD_DEBUG=files LD_DEBUG_OUTPUT=$stage/ld "$prefix/bin/dxconv" -t "$format" examples/memo.dx >/dev/null
    else
      LD_DEBUG=files LD_DEBUG_OUTPUT=$stage/ld PYTHONPATH=$pydir /usr/bin/python3 -c \
        'import sys, dxfilter; dxfilter.convert(sys.argv[1], to=sys.argv[2])' examples/memo.dx "$format"
    fi
    opened=$(cat "$stage"/ld.* | sed -n 's/.*file=\([^ ]*\) \[[0-9]*\];  \(needed\|dynamically loaded\).*/\1/p' | sort -u)
    if [ "$format" = text ] && grep -Eq 'libodfgen|librevenge|libzip|libdxconv-odf' <<<"$opened"; then
      echo "check-install: the installed $who loads the ODF side for text" >&2
      failed=1
    fi
    if [ "$format" = odt ] && ! grep -qx "$odf" <<<"$opened"; then
      echo "check-install: the installed $who did not open $odf for ODT" >&2
      failed=1
    fi
  done
done

# Under /usr and /usr/local, staged under DESTDIR, the package lands where
# Debian's python3 looks for that prefix (the prefix is the install's, not
# the configure's), and imports from there with the library beside it.
for system in /usr /usr/local; do
  dest=$stage/dest$system
  DESTDIR=$dest cmake --install "$build" --prefix "$system" >/dev/null
  searched=$(/usr/bin/python3 -c '
import sys
print(*[p for p in sys.path if p.startswith(sys.argv[1] + "/lib/") and p.endswith("/dist-packages")], sep="\n")
' "$system")
  found=
  for dir in $searched; do
    [ -e "$dest$dir/dxfilter/__init__.py" ] && found=$dir
  done
  if [ -z "$found" ]; then
    echo "check-install: with --prefix $system the package is in none of $(echo $searched)" >&2
    failed=1
    continue
  fi
  "$dest$system/bin/dxconv" examples/memo.dx >"$stage/want"
  if ! PYTHONPATH=$dest$found /usr/bin/python3 -c '
import os, sys, dxfilter, dxfilter._native as native
assert dxfilter.__file__ == sys.argv[2] + "/dxfilter/__init__.py", dxfilter.__file__
assert str(native.library_path()) == os.path.realpath(sys.argv[3] + "/lib/libdxconv.so"), native.library_path()
sys.stdout.buffer.write(dxfilter.convert(sys.argv[1]).encode("utf-8", "surrogateescape"))
' examples/memo.dx "$dest$found" "$dest$system" | cmp -s - "$stage/want"; then
    echo "check-install: the package installed in $found under DESTDIR does not convert as dxconv does" >&2
    failed=1
  fi
done

[ "$failed" = 0 ] && echo "check-install: the installed library, ODF module, header, pkg-config file, CMake package and Python package work"
exit "$failed"
