#!/usr/bin/env bash
# dxconv -t text against iconv -f IBM437 -t UTF-8 on one 100 MiB DX 3.1
# plain document, in pairs of whole-process runs pinned to one core: each
# pair runs both, in turns (which goes first alternates), so that a burst of
# other work on the machine slows both of a pair rather than one of them.
# Both write their output to a fresh file beside the document (dxconv with
# -o, iconv on its standard output): iconv as fast as it runs, with nothing
# between it and the file.  Prints, for each, the fastest and the median
# wall and CPU (user + system) time, then the median of the pairs' own
# ratios, which is what the target is judged on.
#
#   bench/dxconv_iconv.sh BIN_DIR [TMP_DIR]   (BENCH_CPU, default the last
#   core; BENCH_PAIRS, default 10; BENCH_PSIZE, default 100M; BENCH_QUICK=1:
#   3 pairs on 10M)
set -euo pipefail
bin=${1:?usage: dxconv_iconv.sh BIN_DIR [TMP_DIR]}
tmp=${2:-/tmp}
pairs=${BENCH_PAIRS:-10}
size=${BENCH_PSIZE:-100M}
if [ "${BENCH_QUICK:-0}" = 1 ]; then pairs=3 size=10M; fi
cpu=${BENCH_CPU:-$(( $(nproc) - 1 ))}
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")
echo "== dxconv -t text against iconv, $size DX 3.1 plain, $pairs pairs, pinned to core $cpu"
if ! command -v iconv >/dev/null; then
  echo "  skipped: iconv is not installed"
  exit 0
fi
work=$(mktemp -d "$tmp/dxiconv.XXXXXX")
trap 'rm -rf "$work"' EXIT
doc=$work/doc.dx
"$bin/dxgen" --variant 31 --mix plain --size "$size" --seed 1 -o "$doc"
cat "$doc" >/dev/null

# run NAME: one whole-process run, its line "NAME wall cpu" on stdout.
run() {
  local line
  rm -f "$work/out"
  if [ "$1" = dxconv ]; then
    line=$("${pin[@]}" "$bin/dxpeak" -- "$bin/dxconv" -t text "$doc" -o "$work/out")
  else
    line=$("${pin[@]}" "$bin/dxpeak" -o "$work/out" -- iconv -f IBM437 -t UTF-8 "$doc")
  fi
  sed 's/.*wall=\([^ ]*\) user=\([^ ]*\) sys=\([^ ]*\).*/\1 \2 \3/' <<<"$line" |
    awk -v n="$1" '{ printf "%s %s %.4f\n", n, $1, $2 + $3 }'
}

# One run of each first, not counted: the first run of a program after
# another has run meets caches the other has filled.
run dxconv >/dev/null
run iconv >/dev/null
for i in $(seq "$pairs"); do
  if [ $((i % 2)) = 1 ]; then run dxconv; run iconv; else run iconv; run dxconv; fi
done | awk -v pairs="$pairs" '
  function sort(a, n,   i, j, t) { for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
  function median(a, n) { sort(a, n); return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  { k = $1; n[k]++; wall[k, n[k]] = $2; cpu[k, n[k]] = $3 }
  END {
    printf "  %-16s %10s %10s %10s %10s\n", "", "wall min", "wall med", "cpu min", "cpu med"
    for (c = 1; c <= 2; c++) {
      k = c == 1 ? "iconv" : "dxconv"
      for (i = 1; i <= n[k]; i++) { w[i] = wall[k, i]; u[i] = cpu[k, i] }
      wm[k] = median(w, n[k]); um[k] = median(u, n[k]); wmin[k] = w[1]; umin[k] = u[1]
      printf "  %-16s %8.4f s %8.4f s %8.4f s %8.4f s\n", k == "iconv" ? "iconv" : "dxconv -t text", wmin[k], wm[k], umin[k], um[k]
    }
    for (i = 1; i <= pairs; i++) { rw[i] = wall["dxconv", i] / wall["iconv", i]; ru[i] = cpu["dxconv", i] / cpu["iconv", i] }
    lo = rw[1]; hi = rw[1]; for (i = 2; i <= pairs; i++) { if (rw[i] < lo) lo = rw[i]; if (rw[i] > hi) hi = rw[i] }
    mw = median(rw, pairs); mu = median(ru, pairs)
    printf "  dxconv time over iconv time, median of the pairs: wall %.3f (%.3f to %.3f), cpu %.3f; fastest over fastest: wall %.3f\n", mw, lo, hi, mu, wmin["dxconv"] / wmin["iconv"]
    printf "  target: dxconv -t text at least as fast as iconv (paired): x%.2f of iconv speed, %s\n", 1 / mw, mw <= 1 ? "met" : "MISSED"
  }'
