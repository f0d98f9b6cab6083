#!/usr/bin/env bash
# Instructions per byte of the file, counted by valgrind's callgrind: figures
# that, unlike wall times, do not move with the load of a shared machine.
# The tight limit loop, then the filter on each of the four documents read
# straight and read with a stop at every paragraph, resumed in the same
# record and in a fresh one (each with the counting routines it calls).
#   bench/filter_instructions.sh BIN_DIR [SIZE]     (SIZE: documents, default 1M)
title="in process: instructions per byte"
source "$(dirname "$0")/callgrind_setup.sh"

# count BENCHMARK FUNCTION: the instructions of FUNCTION and all it calls
# in one iteration of BENCHMARK.
count() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$bin/dxbench" \
    --doc-size="$size" --resume-size="$size" --no-linear --benchmark_filter="^$1\$" \
    --benchmark_min_time=0 >/dev/null 2>&1
  callgrind_annotate --inclusive=yes "$work/out" |
    awk -v f="::$2\\\\(" '$0 ~ f && $0 !~ /=>/ { gsub(",", "", $1); print $1; exit }'
}
perbyte() { awk -v n="$1" -v b="$bytes" 'BEGIN { printf "%.2f", n / b }'; }

limit=$(count "limit_loop/dx31_plain/$name" TightLoop)
echo "  $(printf '%-24s' 'tight limit loop') $(perbyte "$limit") instructions per byte"
for doc in dx31_plain dx30_plain dx31_dense dx30_dense; do
  straight=$(count "resume/$doc/$name/straight" ReadStraight)
  same=$(count "resume/$doc/$name/stop_same_record" ReadWithStops)
  fresh=$(count "resume/$doc/$name/stop_every_paragraph" ReadWithStops)
  awk -v d="$doc" -v l="$limit" -v s="$straight" -v m="$same" -v f="$fresh" -v b="$bytes" 'BEGIN {
    printf "  %-24s %.2f per byte (x%.2f the limit loop); stops, same record %.2f (x%.2f),", \
      d, s / b, s / l, m / b, m / s
    printf " fresh record %.2f (x%.2f)\n", f / b, f / s }'
done
