#!/usr/bin/env bash
# Many small documents: BATCH_COUNT (default 20,000) generated documents of
# 4 to 16 KiB converted to text by `dxconv -j N -r` and by
# `python3 -m dxfilter.batch --workers N` (a local Dask cluster), for N = 1,
# 2, 4 and 8 (or the BATCH_JOBS given, "1 2 4"): files per second of the
# whole command, start-up included, the best of BATCH_REPS rounds; and for
# dxfilter.batch also while it converts (from its first task sent to its
# last result, as its summary line says; a local cluster's workers start
# meanwhile), which leaves out the 0.3 s or so that Python, Dask and the
# local cluster's scheduler take to start whatever the number of workers,
# and the close.  Beside them the floor: Python with the package and Dask
# imported, as the command imports them, and what each run would take with
# a cluster that cost nothing to start and end (the imports and the
# converting alone) against the targets.  The outputs of every run
# are deleted (and the file system synced) before the next, so each run
# converts everything.
#
#   bench/batch.sh [BUILD]     (default build-bench, as scripts/bench.sh makes it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
count=${BATCH_COUNT:-20000}
reps=${BATCH_REPS:-3}
tmp=${BENCH_TMP:-/tmp}
[ "${BENCH_QUICK:-0}" = 1 ] && count=2000 reps=1
for f in bin/dxconv bin/dxgen-tree python/dxfilter/batch.py; do
  [ -e "$build/$f" ] || { echo "batch: $build/$f is not built: skipped"; exit 0; }
done

work=$(mktemp -d "$tmp/dxbatch.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bin/dxgen-tree" --count "$count" --min-size 4K --max-size 16K "$work/src"
find "$work/src" -name "*.dx" -exec cat {} + >/dev/null  # into the page cache
bytes=$(du -sb "$work/src" | cut -f1)

declare -A best conv
measure() {  # NAME COMMAND...: the wall time of the command, the best kept
  local name=$1 start end t
  shift
  rm -rf "$work/out"
  # The removal's journal commits and the last run's writeback done before
  # the clock starts, so that no run pays for the one before it.
  sync
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/err" || { echo "  $name failed: $(tail -n1 "$work/err")"; return 0; }
  end=$(date +%s.%N)
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  if [ -z "${best[$name]:-}" ] || awk -v a="$t" -v b="${best[$name]}" 'BEGIN { exit !(a < b) }'; then
    best[$name]=$t
  fi
  # dxfilter.batch's summary: "(6.53 s, 5.10 s converting)"
  c=$(sed -n 's/.*, \([0-9.]*\) s converting).*/\1/p' "$work/err" | tail -n1)
  if [ -n "$c" ] && { [ -z "${conv[$name]:-}" ] || awk -v a="$c" -v b="${conv[$name]}" 'BEGIN { exit !(a < b) }'; }; then
    conv[$name]=$c
  fi
}

read -ra ns <<<"${BATCH_JOBS:-1 2 4 8}"
for _ in $(seq "$reps"); do
  for n in "${ns[@]}"; do
    measure "dxconv -j $n" "$build/bin/dxconv" -t text -j "$n" -r -o "$work/out" "$work/src"
    measure "batch $n" env PYTHONPATH="$build/python" /usr/bin/python3 -m dxfilter.batch \
      "$work/src" "$work/out" --to text --workers "$n" --no-progress
  done
  # What no batch goes under: Python with the package and Dask imported, as
  # the command imports them.
  measure imports env PYTHONPATH="$build/python" /usr/bin/python3 -c \
    'import dxfilter.batch as b; b._command = True; b._import_dask(True, False)'
done

rate() { awk -v c="$count" -v t="$1" 'BEGIN { printf "%.0f", c / t }'; }
echo "== many small documents: $count of 4-16 KiB ($bytes bytes) to text, best of $reps rounds, $(nproc) cores"
printf '  %-28s %10s %12s %22s\n' "" wall "files/s" "files/s converting"
for n in "${ns[@]}"; do
  for name in "dxconv -j $n" "batch $n"; do
    [ -n "${best[$name]:-}" ] || continue
    label=$name steady=""
    [ "${name#batch}" != "$name" ] && label="dxfilter.batch --workers $n"
    [ -n "${conv[$name]:-}" ] && steady=$(rate "${conv[$name]}")
    printf '  %-28s %8.2f s %12s %22s\n' "$label" "${best[$name]}" "$(rate "${best[$name]}")" "$steady"
  done
done
verdict() { awk -v c="$1" 'BEGIN { print (c ? "met" : "MISSED") }'; }
if [ -n "${best[batch 1]:-}" ] && [ -n "${best[batch 4]:-}" ]; then
  x=$(awk -v a="${best[batch 1]}" -v b="${best[batch 4]}" 'BEGIN { printf "%.2f", a / b }')
  echo "  target: dxfilter.batch with 4 workers at least 3x 1 worker, whole command: x$x," \
    "$(verdict "$(awk -v x="$x" 'BEGIN { print (x >= 3) }')")"
fi
if [ -n "${conv[batch 1]:-}" ] && [ -n "${conv[batch 4]:-}" ]; then
  x=$(awk -v a="${conv[batch 1]}" -v b="${conv[batch 4]}" 'BEGIN { printf "%.2f", a / b }')
  echo "  target: dxfilter.batch with 4 workers at least 3x 1 worker, while converting: x$x," \
    "$(verdict "$(awk -v x="$x" 'BEGIN { print (x >= 3) }')")"
fi
for n in "${ns[@]}"; do
  [ -n "${best[batch $n]:-}" ] && [ -n "${best[dxconv -j $n]:-}" ] || continue
  r=$(awk -v a="${best[dxconv -j $n]}" -v b="${best[batch $n]}" 'BEGIN { printf "%.2f", a / b }')
  echo "  target: dxfilter.batch --workers $n at least 0.8 of dxconv -j $n: x$r," \
    "$(verdict "$(awk -v x="$r" 'BEGIN { print (x >= 0.8) }')")"
done
if [ -n "${best[imports]:-}" ]; then
  printf '  the floor: Python with the package and Dask imported as the command imports them, %.2f s\n' "${best[imports]}"
  for n in "${ns[@]}"; do
    [ -n "${conv[batch $n]:-}" ] && [ -n "${best[dxconv -j $n]:-}" ] || continue
    awk -v f="${best[imports]}" -v c="${conv[batch $n]}" -v d="${best[dxconv -j $n]}" -v n="$n" 'BEGIN {
      printf "  --workers %d with a cluster that cost nothing to start and end: the imports and the converting,\n", n
      printf "    %.2f s, x%.2f of dxconv -j %d (0.8 of it needs %.2f s)\n", f + c, d / (f + c), n, d / 0.8 }'
  done
  if [ -n "${conv[batch 1]:-}" ] && [ -n "${conv[batch 4]:-}" ]; then
    awk -v f="${best[imports]}" -v a="${conv[batch 1]}" -v b="${conv[batch 4]}" 'BEGIN {
      printf "  4 workers against 1 with such a cluster: x%.2f\n", (f + a) / (f + b) }'
  fi
fi
