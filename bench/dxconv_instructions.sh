#!/usr/bin/env bash
# Instructions per byte of dxconv, counted by callgrind: wall times wander on
# a shared machine, instruction counts do not.  For each format (and text
# with a stop at every paragraph) on one DX 3.1 plain document, and for
# dxtext-min, it prints the instructions per byte of the file: all of them,
# the filter's own (libdxfilter.so) and the rest, which is what the program
# costs beyond the filter.
#
#   bench/dxconv_instructions.sh BIN_DIR [TMP_DIR]     (BENCH_ISIZE, default 5M)
set -euo pipefail
bin=${1:?usage: dxconv_instructions.sh BIN_DIR [TMP_DIR]}
tmp=${2:-/tmp}
size=${BENCH_ISIZE:-5M}
echo "== instructions per byte (callgrind), DX 3.1 plain, $size"
if ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
  echo "  skipped: valgrind is not installed"
  exit 0
fi
work=$(mktemp -d "$tmp/dxinstr.XXXXXX")
trap 'rm -rf "$work"' EXIT
doc=$work/doc.dx
"$bin/dxgen" --variant 31 --mix plain --size "$size" --seed 1 -o "$doc"
bytes=$(stat -c %s "$doc")

# count NAME COMMAND...: the counts of the process that did the work (dxconv
# converts in a child; the largest profile is that child's).
count() {
  local name=$1 profile total filter
  shift
  rm -f "$work"/cg.*
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg.%p" "$@" \
    >/dev/null 2>"$work/valgrind.log"
  profile=$(ls -S "$work"/cg.* | head -1)
  total=$(awk '/^(summary|totals):/ { print $2; exit }' "$profile")
  filter=$(callgrind_annotate --threshold=100 "$profile" |
    awk '/libdxfilter\.so\]$/ { gsub(",", "", $1); n += $1 } END { print n + 0 }')
  NAME=$name awk -v t="$total" -v f="$filter" -v b="$bytes" \
    'BEGIN { printf "  %-28s %7.2f %9.2f %9.2f\n", ENVIRON["NAME"], t / b, f / b, (t - f) / b }'
}

printf '  %-28s %7s %9s %9s\n' "" all filter "beyond"
for to in text html rtf; do
  count "dxconv -t $to" "$bin/dxconv" -t "$to" "$doc" -o "$work/out"
done
count "dxconv -t text --stop-every 1" "$bin/dxconv" -t text --stop-every 1 "$doc" -o "$work/out"
count "dxtext-min (yardstick)" "$bin/dxtext-min" "$doc" -o "$work/out"
