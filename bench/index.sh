#!/usr/bin/env bash
# The paragraph index (dxconv --index, --paragraphs), against the figures it
# is judged by:
#   - one paragraph near the end of a 1 GiB document read with the index,
#     against the full conversion of the same document;
#   - the index's size against the document's;
#   - building the index against `dxconv -t trace` on the same 100 MB file.
# Called by scripts/bench.sh after it has built the bench preset; runs alone
# too.  Settings (environment) as for scripts/bench.sh: BENCH_CPU, BENCH_REPS,
# BENCH_TMP, BENCH_QUICK; BENCH_INDEX_BIG (default 1G) is the large document.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build-bench/bin
if [ ! -x "$bin/dxconv" ] || [ ! -x "$bin/dxgen" ] || [ ! -x "$bin/dxpeak" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j "$(nproc)" --target dxconv dxfilter dxgen dxpeak
fi
cpu=${BENCH_CPU:-$(( $(nproc) - 1 ))}
reps=${BENCH_REPS:-5}
tmp=${BENCH_TMP:-/tmp}
big=${BENCH_INDEX_BIG:-1G}
mid=100M
if [ "${BENCH_QUICK:-0}" = 1 ]; then big=64M mid=10M reps=1; fi
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")
dxconv=$bin/dxconv

work=$(mktemp -d "$tmp/dxindex.XXXXXX")
trap 'rm -rf "$work"' EXIT

# best NAME RUNS COMMAND...: the fastest wall time of RUNS runs, in seconds.
best() {
  local runs=$1
  shift
  "${pin[@]}" "$bin/dxpeak" -n "$runs" -- "$@" | sed 's/.*wall=\([^ ]*\).*/\1/'
}
verdict() { awk -v c="$1" 'BEGIN { print (c ? "met" : "MISSED") }'; }
# The paragraphs of a document, from its index (bytes 40 to 47).
paragraphs() { od -An -t u8 -j 40 -N 8 "$1" | tr -d ' '; }

echo "== paragraph index: building, against dxconv -t trace (DX 3.1 plain, $mid, fastest of $reps)"
doc=$work/mid.dx
"$bin/dxgen" --variant 31 --mix plain --size "$mid" --seed 1 -o "$doc"
trace=$(best "$reps" "$dxconv" -t trace -o /dev/null "$doc")
build=$(best "$reps" "$dxconv" --index -o "$work/mid.dxidx" "$doc")
awk -v t="$trace" -v b="$build" 'BEGIN {
  printf "  dxconv -t trace   %8.3f s\n  dxconv --index    %8.3f s\n", t, b }'
echo "  target: building the index at least 0.8 of the speed of dxconv -t trace:" \
  "x$(awk -v t="$trace" -v b="$build" 'BEGIN { printf "%.2f", t / b }') of its speed," \
  "$(verdict "$(awk -v t="$trace" -v b="$build" 'BEGIN { print (t / b >= 0.8) }')")"
for mix in plain dense; do
  for variant in 30 31; do
    d=$work/s$variant$mix.dx
    "$bin/dxgen" --variant "$variant" --mix "$mix" --size 16M --seed 2 -o "$d"
    "$dxconv" --index "$d"
    echo "  DX ${variant:0:1}.${variant:1} $mix, 16 MiB: $(od -An -t u8 -j 48 -N 8 "$d.dxidx" | tr -d ' ') points," \
      "$(paragraphs "$d.dxidx") paragraphs, index $(stat -c %s "$d.dxidx") bytes"
    rm -f "$d" "$d.dxidx"
  done
done
rm -f "$doc" "$work/mid.dxidx"

echo
echo "== paragraph index: one paragraph near the end of a $big document (DX 3.1 plain)"
avail=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
if [ "$avail" -lt $(( $(numfmt --from=iec "$big") / 1024 * 2 )) ]; then
  echo "  skipped: $tmp has ${avail} KB free, the run needs twice $big"
  exit 0
fi
doc=$work/big.dx
"$bin/dxgen" --variant 31 --mix plain --size "$big" --seed 1 -o "$doc"
bytes=$(stat -c %s "$doc")
cat "$doc" >/dev/null
once=$(best 1 "$dxconv" --index "$doc")
index=$doc.dxidx
size=$(stat -c %s "$index")
n=$(paragraphs "$index")
p=$(( n - 10 ))
full=$(best "$reps" "$dxconv" -t text -o /dev/null "$doc")
one=$(best $(( reps * 20 )) "$dxconv" --paragraphs "$p" -o "$work/one.txt" "$doc")
rm -f "$index"
start=$(best 1 "$dxconv" --paragraphs "$p" -o "$work/one.txt" "$doc")
awk -v b="$bytes" -v s="$size" -v f="$full" -v o="$one" -v i="$once" -v st="$start" -v n="$n" -v p="$p" 'BEGIN {
  printf "  document            %12d bytes, %d paragraphs\n", b, n
  printf "  index               %12d bytes (%.3f%%), built in %.2f s\n", s, 100 * s / b, i
  printf "  dxconv -t text, the whole document           %9.3f s\n", f
  printf "  --paragraphs %d with the index              %9.2f ms\n", p, o * 1000
  printf "  --paragraphs %d without it (from the start) %9.3f s\n", p, st }'
echo "  target: one paragraph near the end with the index under 5 ms:" \
  "$(awk -v o="$one" 'BEGIN { printf "%.2f ms", o * 1000 }'), $(verdict "$(awk -v o="$one" 'BEGIN { print (o < 0.005) }')")"
echo "  target: index under 0.5% of the document:" \
  "$(awk -v b="$bytes" -v s="$size" 'BEGIN { printf "%.3f%%", 100 * s / b }'), $(verdict "$(awk -v b="$bytes" -v s="$size" 'BEGIN { print (s < 0.005 * b) }')")"
