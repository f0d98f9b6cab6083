#!/usr/bin/env bash
# Reproduces every figure of bench/README.md in one run:
#   1. dxbench, in process: the filter against the limit loop, stop and
#      resume, buffer sizes, growth with size;
#   2. dxconv end to end on a 100 MB DX 3.1 document for text, html and rtf
#      (and text with a stop at every paragraph), next to cat, tr, iconv,
#      strings and dxtext-min on the same file, with peak memory;
#   3. dxconv's peak memory for a 1 MB and a 1 GB document;
#   4. dxconv's cost for 1, 10 and 100 MB.
# Parts 2 to 4 run when dxconv has been built.  Everything is pinned to one
# core and repeated; the best time of the repeats is reported.
#
# Settings (environment): BENCH_CPU (core to pin to, default the last one),
# BENCH_REPS (repeats, default 3), BENCH_TMP (where documents are generated,
# default /tmp), BENCH_BIG (size of the memory check's large document,
# default 1G), BENCH_QUICK=1 (small documents, for trying the script out).
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f /usr/include/benchmark/benchmark.h ] || scripts/setup-deps.sh --all
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"

bin=build-bench/bin
results=build-bench/bench-results
mkdir -p "$results"
cpu=${BENCH_CPU:-$(( $(nproc) - 1 ))}
reps=${BENCH_REPS:-3}
tmp=${BENCH_TMP:-/tmp}
big=${BENCH_BIG:-1G}
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")

docsize=32M resumesize=8M e2esize=100M
if [ "${BENCH_QUICK:-0}" = 1 ]; then
  docsize=4M resumesize=2M e2esize=10M big=64M reps=1
fi

{
  echo "== machine"
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cores: $(nproc), pinned to core ${cpu:-none}"
  grep -m1 'model name' /proc/cpuinfo || true
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$results/machine.txt"

echo
echo "== in process (dxbench)"
"${pin[@]}" "$bin/dxbench" --doc-size="$docsize" --resume-size="$resumesize" \
  --benchmark_repetitions="$reps" | tee "$results/dxbench.txt"

dxconv=$bin/dxconv
if [ ! -x "$dxconv" ]; then
  echo
  echo "dxconv has not been built: the end-to-end runs are skipped"
  exit 0
fi

work=$(mktemp -d "$tmp/dxbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# run NAME [dxpeak options] -- COMMAND...: prints one table line and keeps
# the wall time and peak memory in wall[NAME] and rss[NAME].
declare -A wall rss
run() {
  local name=$1 line
  shift
  if line=$("${pin[@]}" "$bin/dxpeak" -n "$reps" "$@"); then :; else
    echo "  $(printf '%-26s' "$name") failed: $line"
    return 0
  fi
  wall[$name]=$(sed 's/.*wall=\([^ ]*\).*/\1/' <<<"$line")
  rss[$name]=$(sed 's/.*rss_kb=\([^ ]*\).*/\1/' <<<"$line")
  rm -f "$work/out"
  # The name goes through the environment: awk -v would expand its escapes.
  NAME=$name awk -v w="${wall[$name]}" -v r="${rss[$name]}" -v b="$bytes" \
    'BEGIN { printf "  %-26s %9.4f s %9.1f MB/s %9d KB\n", ENVIRON["NAME"], w, b / w / 1e6, r }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v c="$1" 'BEGIN { print (c ? "met" : "MISSED") }'; }

{
  doc=$work/doc.dx
  "$bin/dxgen" --variant 31 --mix plain --size "$e2esize" --seed 1 -o "$doc"
  bytes=$(stat -c %s "$doc")
  cat "$doc" >/dev/null
  echo
  echo "== end to end: DX 3.1 plain, $bytes bytes, best of $reps, output to a file"
  echo "  $(printf '%-26s %11s %14s %12s' command wall throughput 'peak RSS')"
  run "cat" -o "$work/out" -- cat "$doc"
  run "tr -d '\\r'" -i "$doc" -o "$work/out" -- tr -d '\r'
  run "iconv IBM437 UTF-8" -o "$work/out" -- iconv -f IBM437 -t UTF-8 "$doc"
  run "strings" -o "$work/out" -- strings "$doc"
  for to in text html rtf; do
    run "dxconv -t $to" -- "$dxconv" -t "$to" "$doc" -o "$work/out"
  done
  run "dxconv -t text, stops" -- "$dxconv" -t text --stop-every 1 "$doc" -o "$work/out"
  run "dxtext-min (yardstick)" -- "$bin/dxtext-min" "$doc" -o "$work/out"
  if [ -n "${wall[dxconv -t text]:-}" ] && [ -n "${wall[strings]:-}" ]; then
    t=${wall[dxconv -t text]}
    echo "  target: dxconv -t text faster than strings:" \
      "x$(ratio "${wall[strings]}" "$t") of strings' speed," \
      "$(verdict "$(awk -v a="$t" -v b="${wall[strings]}" 'BEGIN { print a < b }')")"
    echo "  target: dxconv -t text at least half as fast as iconv:" \
      "x$(ratio "${wall[iconv IBM437 UTF-8]}" "$t") of iconv's speed," \
      "$(verdict "$(awk -v a="$t" -v b="${wall[iconv IBM437 UTF-8]}" 'BEGIN { print a <= 2 * b }')")"
  fi
  rm -f "$doc"

  echo
  echo "== growth: dxconv -t text on DX 3.1 plain, best of $reps"
  echo "  $(printf '%-26s %11s %14s %12s' size wall throughput 'peak RSS')"
  "$bin/dxgen" --variant 31 --mix plain --size 128 --seed 1 -o "$doc"
  bytes=128
  # Small documents take milliseconds, so they get more repeats.
  run "128 B (start-up)" -n $(( reps * 5 )) -- "$dxconv" -t text "$doc" -o "$work/out"
  base=${wall[128 B (start-up)]:-0}
  perbyte=()
  for size in 1000000 10000000 100000000; do
    "$bin/dxgen" --variant 31 --mix plain --size "$size" --seed 1 -o "$doc"
    bytes=$size
    n=$reps
    [ "$size" -lt 100000000 ] && n=$(( reps * 5 ))
    run "$size B" -n "$n" -- "$dxconv" -t text "$doc" -o "$work/out"
    if [ -n "${wall[$size B]:-}" ]; then
      perbyte+=("$(awk -v w="${wall[$size B]}" -v z="$base" -v b="$size" \
        'BEGIN { printf "%.3f", (w - z) / b * 1e9 }')")
      echo "  $(printf '%-26s' '') ${perbyte[-1]} ns per byte beyond start-up"
    fi
    rm -f "$doc"
  done
  if [ ${#perbyte[@]} -eq 3 ]; then
    printf '%s\n' "${perbyte[@]}" | awk '
      { v[NR] = $1 } END {
        lo = v[1]; hi = v[1]
        for (i = 2; i <= NR; i++) { if (v[i] < lo) lo = v[i]; if (v[i] > hi) hi = v[i] }
        printf "  target: dxconv cost linear in size (factor at most 1.20): %.2f, %s\n", hi / lo,
          hi / lo <= 1.2 ? "met" : "MISSED" }'
  fi

  echo
  echo "== memory: dxconv -t text peak RSS, 1 MB against $big"
  avail=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
  bigbytes=$(numfmt --from=iec "$big")
  if [ "$avail" -lt $(( bigbytes / 1024 * 3 )) ]; then
    echo "  skipped: $tmp has ${avail} KB free, the check needs three times $big"
  else
    "$bin/dxgen" --variant 31 --mix plain --size 1M --seed 1 -o "$doc"
    bytes=$(stat -c %s "$doc")
    run "1 MiB" -n $(( reps * 5 )) -- "$dxconv" -t text "$doc" -o "$work/out"
    rm -f "$doc"
    "$bin/dxgen" --variant 31 --mix plain --size "$big" --seed 1 -o "$doc"
    bytes=$(stat -c %s "$doc")
    run "$big" -n 1 -- "$dxconv" -t text "$doc" -o "$work/out"
    rm -f "$doc"
    if [ -n "${rss[1 MiB]:-}" ] && [ -n "${rss[$big]:-}" ]; then
      d=$(( rss[$big] - rss[1 MiB] ))
      echo "  target: peak RSS the same within 1 MB: differs by $d KB," \
        "$(verdict "$(( d <= 1024 && d >= -1024 ))")"
    fi
  fi
} | tee "$results/e2e.txt"

echo
echo "== targets"
grep -h "target:" "$results/dxbench.txt" "$results/e2e.txt" | sed 's/^ *target: /  /'
