#!/usr/bin/env bash
# Identification: the detector's confusion table over its corpus, and the
# CPU time of `dxconv --identify -r` over 10,000 small documents (4 to
# 16 KiB, both variants and both mixes), less the time of starting dxconv.
#   bench/identify.sh BIN_DIR [TMP_DIR]
set -euo pipefail
bin=${1:?usage: bench/identify.sh BIN_DIR [TMP_DIR]}
tmp=${2:-/tmp}
cd "$(dirname "$0")/.."
work=$(mktemp -d "$tmp/dxident.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== identification: the corpus (examples, generated, truncated, other formats)"
"$bin/dx-idcorpus" examples

# 200 distinct documents, each copied 50 times: 10,000 files.
mkdir -p "$work/seed" "$work/tree"
for i in $(seq 1 200); do
  variant=$(( i % 2 ? 30 : 31 ))
  mix=$([ $(( i % 4 )) -lt 2 ] && echo plain || echo dense)
  "$bin/dxgen" --variant "$variant" --mix "$mix" --size $(( 4096 + (i * 61) % 12289 )) --seed "$i" \
    -o "$work/seed/$i.dx"
done
for copy in $(seq 1 50); do
  mkdir -p "$work/tree/$copy"
  cp "$work/seed/"*.dx "$work/tree/$copy/"
done
files=$(find "$work/tree" -name '*.dx' | wc -l)

cpu() {  # user + system seconds of one run, the best of five
  local best=""
  for _ in 1 2 3 4 5; do
    local t
    /usr/bin/time -o "$work/time" -f '%U %S' "$@" >/dev/null 2>&1 || true
    t=$(awk '{ print $1 + $2 }' "$work/time")
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}
"$bin/dxconv" --identify -r "$work/tree" >/dev/null  # warm the page cache
start=$(cpu "$bin/dxconv" --version)
all=$(cpu "$bin/dxconv" --identify -r "$work/tree")
echo
echo "== identification: $files small documents, one process"
awk -v all="$all" -v start="$start" -v n="$files" 'BEGIN {
  net = all - start
  printf "  cpu %.3f s in all, %.3f s to start dxconv: %.3f s for %d files (%.1f us a file)\n",
    all, start, net, n, net * 1e6 / n
  printf "  target: 10,000 files in well under a second of CPU beyond process start: %.3f s, %s\n",
    net * 10000 / n, (net * 10000 / n < 0.5 ? "met" : "MISSED") }'
