#!/usr/bin/env bash
# OpenDocument output: dxconv -t odt and -t fodt beside text, html and rtf
# on the same DX 3.1 document, and their peak memory as the document grows.
# libodfgen's OdtGenerator keeps the whole document until endDocument, so
# the memory of these two formats grows with the document; the figures say
# by how much.  odt-floor, libodfgen fed the same text with nothing else to
# do, is the yardstick for fodt.  Called by scripts/bench.sh after it has built build-bench/;
# takes the same settings (BENCH_CPU, BENCH_REPS, BENCH_TMP, BENCH_QUICK).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build-bench/bin
cpu=${BENCH_CPU:-$(( $(nproc) - 1 ))}
reps=${BENCH_REPS:-5}
tmp=${BENCH_TMP:-/tmp}
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")
size=10M sizes=(1M 10M 40M)
if [ "${BENCH_QUICK:-0}" = 1 ]; then
  size=2M sizes=(1M 4M) reps=1
fi
[ -x "$bin/dxconv" ] || { echo "dxconv has not been built: the OpenDocument runs are skipped"; exit 0; }

work=$(mktemp -d "$tmp/dxbench-odt.XXXXXX")
trap 'rm -rf "$work"' EXIT

# row NAME BYTES -- COMMAND...: the fastest wall time of $reps runs and the
# peak RSS, as one line of the table.
row() {
  local name=$1 bytes=$2 line w r
  shift 3
  line=$("${pin[@]}" "$bin/dxpeak" -n "$reps" -- "$@")
  w=$(sed 's/.*wall=\([^ ]*\).*/\1/' <<<"$line")
  r=$(sed 's/.*rss_kb=\([^ ]*\).*/\1/' <<<"$line")
  NAME=$name awk -v w="$w" -v r="$r" -v b="$bytes" \
    'BEGIN { printf "  %-22s %9.4f s %9.1f MB/s %9d KB\n", ENVIRON["NAME"], w, b / w / 1e6, r }'
}

doc=$work/doc.dx
"$bin/dxgen" --variant 31 --mix plain --size "$size" --seed 1 -o "$doc"
bytes=$(stat -c %s "$doc")
echo "== OpenDocument: DX 3.1 plain, $bytes bytes, fastest of $reps runs, output to a file"
echo "  $(printf '%-22s %11s %14s %12s' '' wall throughput 'peak RSS')"
for to in text html rtf odt fodt; do
  row "dxconv -t $to" "$bytes" -- "$bin/dxconv" -t "$to" "$doc" -o "$work/out.$to"
done
if [ -x "$bin/odt-floor" ]; then
  "$bin/dxconv" -t text "$doc" -o "$work/doc.txt"
  row "odt-floor (yardstick)" "$bytes" -- "$bin/odt-floor" "$work/doc.txt" -o "$work/out.floor"
fi
for to in odt fodt; do
  echo "  $to output: $(stat -c %s "$work/out.$to") bytes"
done

echo
echo "== OpenDocument: peak RSS as the document grows (one run each)"
echo "  $(printf '%-22s %11s %14s %12s' '' wall throughput 'peak RSS')"
for s in "${sizes[@]}"; do
  "$bin/dxgen" --variant 31 --mix plain --size "$s" --seed 1 -o "$doc"
  b=$(stat -c %s "$doc")
  for to in odt fodt; do
    reps=1 row "dxconv -t $to, $s" "$b" -- "$bin/dxconv" -t "$to" "$doc" -o "$work/out.$to"
  done
done
