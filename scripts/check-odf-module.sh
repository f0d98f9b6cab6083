#!/usr/bin/env bash
# The ODF output lives in libdxconv-odf.so, which libdxconv opens from its
# own directory the first time ODT or FODT is asked for.  Against the
# release build (build/):
#   - neither dxconv nor libdxconv needs libodfgen, librevenge or libzip;
#   - -t text (dxconv, the Python package) loads none of them, -t odt
#     loads them through the module;
#   - in a copy of the build without the module, or with one that cannot be
#     loaded (not an object, no entry, another version's), text still
#     converts, and ODT and FODT fail with one line that names the document
#     and the module, and write no output.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -e "$build/lib/libdxconv.so" ]; then
  echo "$build has no libdxconv (configured with DX_BUILD_DXCONV=OFF): skipped"
  exit 0
fi
build=$(cd "$build" && pwd)
doc=examples/memo.dx
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "check-odf-module: $*" >&2
  failed=1
}
odf_libs='lib(odfgen|revenge|zip)[-.]'

for f in "$build/bin/dxconv" "$build/lib/libdxconv.so"; do
  if ldd "$f" | grep -Eq "$odf_libs"; then fail "$(basename "$f") needs the ODF libraries: $(ldd "$f" | grep -E "$odf_libs" | awk '{print $1}' | tr '\n' ' ')"; fi
done
[ -e "$build/lib/libdxconv-odf.so" ] || fail "the build has no lib/libdxconv-odf.so"
ldd "$build/lib/libdxconv-odf.so" | grep -q libodfgen || fail "libdxconv-odf.so does not need libodfgen"

# loaded LOG: the objects the dynamic loader opened, from LD_DEBUG=files.
loaded() { sed -n 's/.*file=\([^ ]*\) \[[0-9]*\];  \(needed\|dynamically loaded\).*/\1/p' "$1" | sort -u; }
python_convert() {  # python_convert PYDIR FORMAT: the document as the package converts it, on stdout
  PYTHONPATH=$1 /usr/bin/python3 -c '
import sys, dxfilter
out = dxfilter.convert(sys.argv[1], to=sys.argv[2])
sys.stdout.buffer.write(out if isinstance(out, bytes) else out.encode("utf-8", "surrogateescape"))
' "$doc" "$2"
}

for format in text html rtf md json trace; do
  LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld "$build/bin/dxconv" -t "$format" "$doc" -o "$work/out"
  if cat "$work"/ld.* | loaded /dev/stdin | grep -Eq "$odf_libs|libdxconv-odf"; then
    fail "dxconv -t $format loads the ODF side: $(cat "$work"/ld.* | loaded /dev/stdin | grep -E "$odf_libs|libdxconv-odf" | tr '\n' ' ')"
  fi
  rm -f "$work"/ld.*
done
LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld "$build/bin/dxconv" -t odt "$doc" -o "$work/out.odt"
cat "$work"/ld.* | loaded /dev/stdin | grep -q "^$build/lib/libdxconv-odf.so$" || fail "dxconv -t odt did not load $build/lib/libdxconv-odf.so"
rm -f "$work"/ld.*
if [ -e "$build/python/dxfilter/__init__.py" ]; then
  LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld python_convert "$build/python" text >/dev/null
  if cat "$work"/ld.* | loaded /dev/stdin | grep -Eq "libodfgen|libdxconv-odf"; then fail "the Python package loads the ODF side for text"; fi
  rm -f "$work"/ld.*
fi

# A copy of the build's programs and libraries, the module missing, then
# unusable: not an object file, an object without the module's entry, the
# module of another version (built for this check beside the tests).
copy=$work/copy
mkdir -p "$copy"
cp -a "$build/bin" "$build/lib" "$copy/"
[ -d "$build/python" ] && cp -a "$build/python" "$copy/"
"$build/bin/dxconv" -t text "$doc" -o "$work/want.txt"
cases=(missing garbage foreign)
[ -e "$build/lib/odf_other_version.so" ] && cases+=(other)
for what in "${cases[@]}"; do
  case $what in
    missing) rm -f "$copy/lib/libdxconv-odf.so" ;;
    garbage) echo "not an object" >"$copy/lib/libdxconv-odf.so" ;;
    foreign) cp "$build/lib/libdxhost.so" "$copy/lib/libdxconv-odf.so" ;;
    other) cp "$build/lib/odf_other_version.so" "$copy/lib/libdxconv-odf.so" ;;
  esac
  "$copy/bin/dxconv" -t text "$doc" -o "$work/got.txt" || fail "$what module: dxconv -t text failed"
  cmp -s "$work/want.txt" "$work/got.txt" || fail "$what module: dxconv -t text wrote something else"
  for format in odt fodt; do
    rm -f "$work/got.$format"
    if "$copy/bin/dxconv" -t "$format" "$doc" -o "$work/got.$format" 2>"$work/err"; then
      fail "$what module: dxconv -t $format succeeded"
    fi
    [ -e "$work/got.$format" ] && fail "$what module: dxconv -t $format left an output"
    lines=$(wc -l <"$work/err")
    want="dxconv: examples/memo.dx: cannot load the ODF output module $copy/lib/libdxconv-odf.so: "
    [ "$lines" = 1 ] || fail "$what module: dxconv -t $format wrote $lines lines, not one: $(cat "$work/err")"
    case $(head -n1 "$work/err") in
      "$want"?*) ;;
      *) fail "$what module: dxconv -t $format said: $(cat "$work/err")" ;;
    esac
  done
  if [ -d "$copy/python" ]; then
    python_convert "$copy/python" text | cmp -s - "$work/want.txt" || fail "$what module: the Python package's text differs"
    if python_convert "$copy/python" odt >/dev/null 2>"$work/pyerr"; then fail "$what module: the Python package wrote ODT"; fi
    grep -q "DxError: .*memo.dx: cannot load the ODF output module $copy/lib/libdxconv-odf.so: " "$work/pyerr" ||
      fail "$what module: the Python package said: $(tail -n1 "$work/pyerr")"
  fi
  echo "  $what module: $(sed "s|$copy|COPY|g" "$work/err")"
done
[ "$failed" = 0 ] && echo "check-odf-module: text loads no ODF library; without a loadable module text converts and ODF fails in one line"
exit "$failed"
