#!/usr/bin/env bash
# Throughput of dxconv's Markdown, laid-out text and JSON formats, beside
# its text, HTML and RTF, end to end on the same DX 3.1 document (plain and
# dense mixes), with peak memory.  `cat` of the document into a file is
# the limit: no converter writes its output faster than the file is copied.
#
#   bench/formats.sh BIN_DIR
#
# BIN_DIR holds dxconv, dxgen and dxpeak (scripts/bench.sh passes
# build-bench/bin).  Settings (environment) as scripts/bench.sh: BENCH_CPU,
# BENCH_REPS, BENCH_TMP, BENCH_QUICK=1.
set -euo pipefail
bin=${1:?usage: bench/formats.sh BIN_DIR}
cpu=${BENCH_CPU:-$(( $(nproc) - 1 ))}
reps=${BENCH_REPS:-5}
tmp=${BENCH_TMP:-/tmp}
size=100M
[ "${BENCH_QUICK:-0}" = 1 ] && size=10M reps=1
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")

work=$(mktemp -d "$tmp/dxbench-formats.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The formats as the options that select them; the first three for comparison.
formats=("text" "html" "rtf" "md" "text --layout" "json")

declare -A wall rss
# measure NAME -- COMMAND...: the fastest wall time and the largest peak.
measure() {
  local name=$1 line w r
  shift
  line=$("${pin[@]}" "$bin/dxpeak" -o "$work/out" "$@") || { echo "  $name failed: $line" >&2; return 0; }
  w=$(sed 's/.*wall=\([^ ]*\).*/\1/' <<<"$line")
  r=$(sed 's/.*rss_kb=\([^ ]*\).*/\1/' <<<"$line")
  if [ -z "${wall[$name]:-}" ] || awk -v a="$w" -v b="${wall[$name]}" 'BEGIN { exit !(a < b) }'; then
    wall[$name]=$w
  fi
  if [ -z "${rss[$name]:-}" ] || [ "$r" -gt "${rss[$name]}" ]; then rss[$name]=$r; fi
}

for mix in plain dense; do
  doc=$work/doc.dx
  "$bin/dxgen" --variant 31 --mix "$mix" --size "$size" --seed 1 -o "$doc"
  bytes=$(stat -c %s "$doc")
  cat "$doc" >/dev/null
  wall=() rss=()
  # In rounds, one run of each per round, so that a burst of other work on
  # the machine slows one run of everything rather than every run of one.
  for _ in $(seq "$reps"); do
    measure "cat (the limit)" -- cat "$doc"
    for f in "${formats[@]}"; do
      read -ra opts <<<"-t $f"
      measure "dxconv -t $f" -- "$bin/dxconv" "${opts[@]}" "$doc" -o "$work/out"
    done
    measure "dxconv --json-lines" -- "$bin/dxconv" --json-lines "$doc"
  done
  echo
  echo "== formats: DX 3.1 $mix, $bytes bytes, fastest of $reps rounds, output to a file"
  echo "  $(printf '%-26s %11s %14s %12s' '' wall throughput 'peak RSS')"
  for name in "cat (the limit)" "${formats[@]/#/dxconv -t }" "dxconv --json-lines"; do
    [ -n "${wall[$name]:-}" ] || continue
    NAME=$name awk -v w="${wall[$name]}" -v r="${rss[$name]}" -v b="$bytes" \
      'BEGIN { printf "  %-26s %9.4f s %9.1f MB/s %9d KB\n", ENVIRON["NAME"], w, b / w / 1e6, r }'
  done
  rm -f "$doc" "$work/out"
done
