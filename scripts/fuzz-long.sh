#!/usr/bin/env bash
# Long local fuzz runs: every target at once, each with several workers,
# starting from the committed corpus.  New corpus entries are kept in
# fuzz/corpus-local/<target>/ and crashes, hangs and timeouts in
# fuzz/artifacts/<target>/ (both gitignored); the logs go to
# build-fuzz/fuzz-logs/.  A crash does not end the run: every one found is
# kept.
#
#   scripts/fuzz-long.sh [minutes per target] [workers per target] [target...]
#
# DX_FUZZ_BOUNDS=0 turns the work-bound checks off (to look for other
# faults once a bound is known to fail).
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
workers=${2:-4}
shift $(( $# > 2 ? 2 : $# )) || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(document_fuzzer resume_fuzzer index_fuzzer revenge_fuzzer convert_fuzzer)

if ! command -v clang++ >/dev/null; then
  echo "fuzz-long: clang++ is not installed" >&2
  exit 1
fi
cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

logs=build-fuzz/fuzz-logs
mkdir -p "$logs"
pids=()
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/${t%_fuzzer}
  mkdir -p "fuzz/corpus-local/$t" "fuzz/artifacts/$t"
  max_len=4096
  [ "$t" = resume_fuzzer ] && max_len=4553
  [ "$t" = index_fuzzer ] && max_len=32768
  [ "$t" = revenge_fuzzer ] && max_len=600
  echo "fuzz-long: $t for $minutes min with $workers workers (log $logs/$t.log)"
  build-fuzz/bin/$t -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time=$((minutes * 60)) -timeout=10 -max_len=$max_len \
    -dict=fuzz/dx.dict -artifact_prefix="fuzz/artifacts/$t/" \
    "fuzz/corpus-local/$t" "$corpus" >"$logs/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

for t in "${targets[@]}"; do
  echo "== $t"
  grep -E '^#[0-9]+: cov:' "$logs/$t.log" | tail -1 || true
  found=$(find "fuzz/artifacts/$t" -type f | wc -l)
  echo "artifacts kept: $found (fuzz/artifacts/$t/)"
done
exit $status
