#!/usr/bin/env bash
# Builds everything and converts the example documents: their text on the
# terminal, their HTML and RTF pages and OpenDocument files in build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
# dxconv explicitly: a build directory may have been configured without it.
cmake --preset default -DDX_BUILD_DXCONV=ON >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

dxconv=build/bin/dxconv
out=build/demo
mkdir -p "$out"

for doc in examples/*.dx; do
  variant=$("$dxconv" --identify "$doc")
  printf '\n==== %s (%s)\n\n' "$doc" "${variant#*: }"
  "$dxconv" "$doc"
done

echo
"$dxconv" -t html -o "$out" examples/*.dx
"$dxconv" -t rtf -o "$out" examples/*.dx
"$dxconv" -t odt -o "$out" examples/*.dx
"$dxconv" -t fodt -o "$out" examples/*.dx
echo
echo "HTML pages, RTF documents and OpenDocument files are in $out/:"
for doc in examples/*.dx; do
  name=$(basename "$doc" .dx)
  echo "  $out/$name.html  $out/$name.rtf  $out/$name.odt  $out/$name.fodt"
done
echo "Open the HTML in a browser, the RTF and OpenDocument in a word processor;"
echo "'soffice --headless --convert-to pdf $out/memo.odt' makes a PDF; 'dxconv --help' for more."
