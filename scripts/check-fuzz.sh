#!/usr/bin/env bash
# A short run of every fuzz target from the committed corpus, so that a
# regression shows at once.  Skips with a message when clang or libFuzzer is
# missing.  DX_FUZZ_SECONDS sets the time per target (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${DX_FUZZ_SECONDS:-30}

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
  >"$probe/p.cpp"
if ! command -v clang++ >/dev/null ||
   ! clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  echo "check-fuzz: skipped: clang++ with libFuzzer is not available"
  exit 0
fi

cmake --preset fuzz >/dev/null
# Only the fuzz targets: they carry their own instrumented copy of the filter.
cmake --build build-fuzz -j "$(nproc)" --target document_fuzzer resume_fuzzer index_fuzzer revenge_fuzzer \
  convert_fuzzer

status=0
for t in document_fuzzer resume_fuzzer index_fuzzer revenge_fuzzer convert_fuzzer; do
  corpus=fuzz/corpus/${t%_fuzzer}
  work=$(mktemp -d)
  max_len=4096
  [ "$t" = resume_fuzzer ] && max_len=4553
  [ "$t" = index_fuzzer ] && max_len=32768
  [ "$t" = revenge_fuzzer ] && max_len=600
  echo "check-fuzz: $t for ${seconds}s from $corpus"
  if ! build-fuzz/bin/$t -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=$max_len -dict=fuzz/dx.dict -print_final_stats=1 \
      -artifact_prefix="$work/" "$work" "$corpus" >"$work/log" 2>&1; then
    status=1
    echo "check-fuzz: $t FAILED; the end of its log:"
    tail -n 40 "$work/log"
    mkdir -p fuzz/artifacts/$t
    for a in "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-*; do
      [ -e "$a" ] || continue
      cp "$a" fuzz/artifacts/$t/
      echo "check-fuzz: reproducer kept: fuzz/artifacts/$t/$(basename "$a")"
    done
  else
    grep -E '^#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb' "$work/log" || true
  fi
  rm -rf "$work"
done
exit $status
