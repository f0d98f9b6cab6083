#!/usr/bin/env bash
# Many small documents: BATCH_COUNT (default 20,000) generated documents of
# 4 to 16 KiB converted to text by `dxconv -j N -r` and by
# `python3 -m dxfilter.batch --workers N` (a local Dask cluster), for N = 1,
# 2, 4 and 8: files per second of the whole command, start-up included, the
# best of BATCH_REPS rounds.  The outputs of every run are deleted before
# the next, so each run converts everything.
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
cat "$work"/src/*/*.dx >/dev/null
bytes=$(du -sb "$work/src" | cut -f1)

declare -A best
measure() {  # NAME COMMAND...: the wall time of the command, the best kept
  local name=$1 start end t
  shift
  rm -rf "$work/out"
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/err" || { echo "  $name failed: $(tail -n1 "$work/err")"; return 0; }
  end=$(date +%s.%N)
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  if [ -z "${best[$name]:-}" ] || awk -v a="$t" -v b="${best[$name]}" 'BEGIN { exit !(a < b) }'; then
    best[$name]=$t
  fi
}

ns=(1 2 4 8)
for _ in $(seq "$reps"); do
  for n in "${ns[@]}"; do
    measure "dxconv -j $n" "$build/bin/dxconv" -t text -j "$n" -r -o "$work/out" "$work/src"
    measure "batch $n" env PYTHONPATH="$build/python" /usr/bin/python3 -m dxfilter.batch \
      "$work/src" "$work/out" --to text --workers "$n" --no-progress
  done
done

rate() { awk -v c="$count" -v t="$1" 'BEGIN { printf "%.0f", c / t }'; }
echo "== many small documents: $count of 4-16 KiB ($bytes bytes) to text, best of $reps rounds, $(nproc) cores"
printf '  %-28s %10s %12s\n' "" wall "files/s"
for n in "${ns[@]}"; do
  for name in "dxconv -j $n" "batch $n"; do
    [ -n "${best[$name]:-}" ] || continue
    label=$name
    [ "${name#batch}" != "$name" ] && label="dxfilter.batch --workers $n"
    printf '  %-28s %8.2f s %12s\n' "$label" "${best[$name]}" "$(rate "${best[$name]}")"
  done
done
verdict() { awk -v c="$1" 'BEGIN { print (c ? "met" : "MISSED") }'; }
if [ -n "${best[batch 1]:-}" ] && [ -n "${best[batch 4]:-}" ]; then
  x=$(awk -v a="${best[batch 1]}" -v b="${best[batch 4]}" 'BEGIN { printf "%.2f", a / b }')
  echo "  target: dxfilter.batch with 4 workers at least 3x 1 worker: x$x," \
    "$(verdict "$(awk -v x="$x" 'BEGIN { print (x >= 3) }')")"
fi
for n in "${ns[@]}"; do
  [ -n "${best[batch $n]:-}" ] && [ -n "${best[dxconv -j $n]:-}" ] || continue
  r=$(awk -v a="${best[dxconv -j $n]}" -v b="${best[batch $n]}" 'BEGIN { printf "%.2f", a / b }')
  echo "  target: dxfilter.batch --workers $n at least 0.8 of dxconv -j $n: x$r," \
    "$(verdict "$(awk -v x="$r" 'BEGIN { print (x >= 0.8) }')")"
done
