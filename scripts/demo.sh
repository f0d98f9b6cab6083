#!/usr/bin/env bash
# Builds everything and converts the example documents: their text on the
# terminal, with the table laid out as it printed and the memo's first lines
# in Markdown; their HTML, RTF, Markdown, JSON, laid-out text and
# OpenDocument files in build/demo/.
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

printf '\n==== examples/table.dx, the page as it printed (-t text --layout)\n\n'
"$dxconv" -t text --layout examples/table.dx
printf '\n==== examples/memo.dx as Markdown (-t md), its first lines\n\n'
"$dxconv" -t md examples/memo.dx | head -n 9

echo
"$dxconv" -t html -o "$out" examples/*.dx
"$dxconv" -t rtf -o "$out" examples/*.dx
"$dxconv" -t md -o "$out" examples/*.dx
"$dxconv" -t json -o "$out" examples/*.dx
"$dxconv" -t text --layout -o "$out" examples/*.dx
"$dxconv" -t odt -o "$out" examples/*.dx
"$dxconv" -t fodt -o "$out" examples/*.dx
echo
echo "HTML, RTF, Markdown, JSON, the laid-out pages (.txt) and OpenDocument are in $out/:"
for doc in examples/*.dx; do
  name=$(basename "$doc" .dx)
  echo "  $out/$name.html  $out/$name.rtf  $out/$name.md  $out/$name.json  $out/$name.txt  $out/$name.odt  $out/$name.fodt"
done
echo "One JSON line per document for an indexer: $dxconv --json-lines examples/*.dx"
echo "Open the HTML in a browser, the RTF and OpenDocument in a word processor;"
echo "'soffice --headless --convert-to pdf $out/memo.odt' makes a PDF; 'dxconv --help' for more."
