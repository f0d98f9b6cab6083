#!/usr/bin/env bash
# Reproduces every figure of bench/README.md in one run:
#   1. dxbench, in process: the filter against the limit loop, stop and
#      resume, buffer sizes, growth with size; then the same reads' instructions
#      per byte (bench/filter_instructions.sh, under callgrind);
#   2. dxconv end to end on a 100 MB DX 3.1 document for text, html and rtf
#      (and text with a stop at every paragraph), next to cat, tr, iconv,
#      strings and dxtext-min on the same file, with peak memory;
#   3. dxconv's peak memory for a 1 MB and a 1 GB document;
#   4. dxconv's cost for 1, 10 and 100 MB;
#   5. dxconv's instructions per byte, its own beside the filter's
#      (bench/dxconv_instructions.sh, under callgrind).
# Parts 2 to 5 run when dxconv has been built.  Everything is pinned to one
# core and repeated; the best time of the repeats is reported.
#
# Settings (environment): BENCH_CPU (core to pin to, default the last one),
# BENCH_REPS (repeats, default 5), BENCH_TMP (where documents are generated,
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
reps=${BENCH_REPS:-5}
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
echo
bash bench/filter_instructions.sh "$bin" | tee "$results/filter-instructions.txt"
bash bench/resume_instructions.sh "$bin" | tee "$results/resume-instructions.txt"

dxconv=$bin/dxconv
if [ ! -x "$dxconv" ]; then
  echo
  echo "dxconv has not been built: the end-to-end runs are skipped"
  exit 0
fi

work=$(mktemp -d "$tmp/dxbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# measure NAME BYTES [dxpeak options] -- COMMAND...: runs the command under
# dxpeak and keeps, for NAME, the fastest wall time and the largest peak
# memory seen so far.  Commands are measured in rounds, one run of each per
# round, so that a burst of other work on the machine slows one run of
# everything rather than every run of one thing.
declare -A wall rss sizes failed
measure() {
  local name=$1 bytes=$2 line w r
  shift 2
  sizes[$name]=$bytes
  if ! line=$("${pin[@]}" "$bin/dxpeak" "$@"); then
    failed[$name]=$line
    return 0
  fi
  w=$(sed 's/.*wall=\([^ ]*\).*/\1/' <<<"$line")
  r=$(sed 's/.*rss_kb=\([^ ]*\).*/\1/' <<<"$line")
  if [ -z "${wall[$name]:-}" ] || awk -v a="$w" -v b="${wall[$name]}" 'BEGIN { exit !(a < b) }'; then
    wall[$name]=$w
  fi
  if [ -z "${rss[$name]:-}" ] || [ "$r" -gt "${rss[$name]}" ]; then rss[$name]=$r; fi
  rm -f "$work/out"
}

# table NAME...: one line per measured command.
table() {
  local name
  echo "  $(printf '%-26s %11s %14s %12s' '' wall throughput 'peak RSS')"
  for name in "$@"; do
    if [ -n "${failed[$name]:-}" ]; then
      echo "  $(printf '%-26s' "$name") failed: ${failed[$name]}"
      continue
    fi
    [ -n "${wall[$name]:-}" ] || continue
    # The name goes through the environment: awk -v would expand its escapes.
    NAME=$name awk -v w="${wall[$name]}" -v r="${rss[$name]}" -v b="${sizes[$name]}" \
      'BEGIN { printf "  %-26s %9.4f s %9.1f MB/s %9d KB\n", ENVIRON["NAME"], w, b / w / 1e6, r }'
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v c="$1" 'BEGIN { print (c ? "met" : "MISSED") }'; }

{
  doc=$work/doc.dx
  "$bin/dxgen" --variant 31 --mix plain --size "$e2esize" --seed 1 -o "$doc"
  bytes=$(stat -c %s "$doc")
  cat "$doc" >/dev/null
  cr="tr -d '\\r'"
  for _ in $(seq "$reps"); do
    measure "cat" "$bytes" -o "$work/out" -- cat "$doc"
    measure "$cr" "$bytes" -i "$doc" -o "$work/out" -- tr -d '\r'
    measure "iconv IBM437 UTF-8" "$bytes" -o "$work/out" -- iconv -f IBM437 -t UTF-8 "$doc"
    measure "strings" "$bytes" -o "$work/out" -- strings "$doc"
    for to in text html rtf; do
      measure "dxconv -t $to" "$bytes" -- "$dxconv" -t "$to" "$doc" -o "$work/out"
    done
    measure "dxconv -t text, stops" "$bytes" -- "$dxconv" -t text --stop-every 1 "$doc" -o "$work/out"
    measure "dxtext-min (yardstick)" "$bytes" -- "$bin/dxtext-min" "$doc" -o "$work/out"
  done
  rm -f "$doc"
  echo
  echo "== end to end: DX 3.1 plain, $bytes bytes, fastest of $reps rounds, output to a file"
  table "cat" "$cr" "iconv IBM437 UTF-8" "strings" "dxconv -t text" "dxconv -t html" \
    "dxconv -t rtf" "dxconv -t text, stops" "dxtext-min (yardstick)"
  if [ -n "${wall[dxconv -t text]:-}" ] && [ -n "${wall[iconv IBM437 UTF-8]:-}" ]; then
    t=${wall[dxconv -t text]}
    echo "  target: dxconv -t text at least as fast as iconv:" \
      "x$(ratio "${wall[iconv IBM437 UTF-8]}" "$t") of iconv's speed," \
      "$(verdict "$(awk -v a="$t" -v b="${wall[iconv IBM437 UTF-8]}" 'BEGIN { print (a <= b) }')")"
    for to in html rtf; do
      [ -n "${wall[dxconv -t $to]:-}" ] || continue
      echo "  target: dxconv -t $to at least 0.75 of -t text's speed:" \
        "$(ratio "$t" "${wall[dxconv -t $to]}")," \
        "$(verdict "$(awk -v a="$t" -v b="${wall[dxconv -t $to]}" 'BEGIN { print (a >= 0.75 * b) }')")"
    done
    if [ -n "${wall[dxconv -t text, stops]:-}" ]; then
      echo "  target: dxconv -t text --stop-every 1 at most x2.5 of -t text:" \
        "x$(ratio "${wall[dxconv -t text, stops]}" "$t")," \
        "$(verdict "$(awk -v a="${wall[dxconv -t text, stops]}" -v b="$t" 'BEGIN { print (a <= 2.5 * b) }')")"
    fi
  fi

  # Growth: the sizes in rounds too; the small ones take milliseconds, so
  # each of their runs is the fastest of several.  Start-up is taken from a
  # 4 KiB document with text: an empty one (a bare header) leaves out the
  # one-time work any text costs (the character table, the first output
  # block), about 0.7 ms, which would then be charged to the 1 MB run.
  growth=(4096 1000000 10000000 100000000)
  for size in "${growth[@]}"; do
    "$bin/dxgen" --variant 31 --mix plain --size "$size" --seed 1 -o "$work/g$size.dx"
  done
  for _ in $(seq "$reps"); do
    for size in "${growth[@]}"; do
      n=1
      [ "$size" -le 1000000 ] && n=5
      measure "$size B" "$size" -n "$n" -- "$dxconv" -t text "$work/g$size.dx" -o "$work/out"
    done
  done
  rm -f "$work"/g*.dx
  echo
  echo "== growth: dxconv -t text on DX 3.1 plain, fastest of $reps rounds"
  table "${growth[@]/%/ B}"
  base=${wall[4096 B]:-0}
  perbyte=()
  for size in "${growth[@]:1}"; do
    [ -n "${wall[$size B]:-}" ] || continue
    perbyte+=("$(awk -v w="${wall[$size B]}" -v z="$base" -v b="$size" \
      'BEGIN { printf "%.3f", (w - z) / b * 1e9 }')")
    echo "  $size B: ${perbyte[-1]} ns per byte beyond start-up (4096 B)"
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
  echo "== memory: dxconv -t text peak RSS, 1 MiB against $big"
  avail=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
  bigbytes=$(numfmt --from=iec "$big")
  if [ "$avail" -lt $(( bigbytes / 1024 * 3 )) ]; then
    echo "  skipped: $tmp has ${avail} KB free, the check needs three times $big"
  else
    "$bin/dxgen" --variant 31 --mix plain --size 1M --seed 1 -o "$doc"
    measure "1 MiB" "$(stat -c %s "$doc")" -n $(( reps * 5 )) -- "$dxconv" -t text "$doc" -o "$work/out"
    rm -f "$doc"
    "$bin/dxgen" --variant 31 --mix plain --size "$big" --seed 1 -o "$doc"
    measure "$big" "$(stat -c %s "$doc")" -- "$dxconv" -t text "$doc" -o "$work/out"
    rm -f "$doc"
    table "1 MiB" "$big"
    if [ -n "${rss[1 MiB]:-}" ] && [ -n "${rss[$big]:-}" ]; then
      d=$(( rss[$big] - rss[1 MiB] ))
      echo "  target: peak RSS the same within 1 MB: differs by $d KB," \
        "$(verdict "$(( d <= 1024 && d >= -1024 ))")"
    fi
  fi
} | tee "$results/e2e.txt"
echo; bench/batch.sh build-bench | tee "$results/batch.txt"  # many small documents: dxconv -j N, dxfilter.batch

bench/formats.sh "$bin" | tee "$results/formats.txt"

echo
bash bench/dxconv_instructions.sh "$bin" "$tmp" | tee "$results/dxconv-instructions.txt"
echo; BENCH_CPU=$cpu bash bench/dxconv_iconv.sh "$bin" "$tmp" | tee -a "$results/e2e.txt"  # text against iconv, paired

echo
bash bench/odt.sh | tee "$results/odt.txt"
echo
bash bench/identify.sh "$bin" "$tmp" | tee "$results/identify.txt"

bench/index.sh | tee -a "$results/e2e.txt"
echo
echo "== targets"
grep -h "target:" "$results/dxbench.txt" "$results/e2e.txt" "$results/identify.txt" | sed 's/^ *target: /  /'
