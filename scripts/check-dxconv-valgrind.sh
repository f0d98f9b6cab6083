#!/usr/bin/env bash
# dxconv under valgrind over the example documents, every format, straight
# and with a stop at every paragraph: no memory error, no leak, no
# descriptor left open.  Uses the release build (build/), which
# scripts/test-all.sh has just made.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
dxconv=$build/bin/dxconv
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
if [ ! -x "$dxconv" ]; then
  echo "$dxconv is not built ($build was configured with DX_BUILD_DXCONV=OFF): skipped"
  exit 0
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0
# Each format as the options that select it.
for format in trace text html rtf md json "text --layout" odt fodt; do
  for stop in 0 1; do
    read -ra selected <<<"-t $format"
    args=("${selected[@]}" -j 2 -o "$out/${format// /}-$stop")
    [ "$stop" = 0 ] || args+=(--stop-every "$stop")
    # Forked children are followed without exec, so each conversion is
    # checked in the process that did it.
    if ! valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --track-fds=yes --log-file="$out/vg.%p.log" \
        "$dxconv" "${args[@]}" examples/*.dx 2>"$out/stderr"; then
      echo "dxconv ${args[*]}: failed under valgrind" >&2
      cat "$out"/vg.*.log "$out/stderr" >&2
      failed=1
    fi
    # --track-fds lists every descriptor open at exit, with the stack that
    # opened it; the ones inherited from the shell and from valgrind have none.
    if grep -h -A1 "Open file descriptor" "$out"/vg.*.log | grep -q "   at 0x"; then
      echo "dxconv ${args[*]}: a descriptor was left open" >&2
      cat "$out"/vg.*.log >&2
      failed=1
    fi
    rm -f "$out"/vg.*.log
  done
done
# JSON Lines: the records spooled in the children and copied out here.
if ! valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --track-fds=yes --log-file="$out/vg.%p.log" "$dxconv" --json-lines -j 2 examples/*.dx \
    >"$out/records.jsonl" 2>"$out/stderr" ||
    grep -h -A1 "Open file descriptor" "$out"/vg.*.log | grep -q "   at 0x"; then
  echo "dxconv --json-lines: failed under valgrind" >&2
  cat "$out"/vg.*.log "$out/stderr" >&2
  failed=1
fi
[ "$failed" = 0 ] && echo "dxconv: valgrind found no error, leak or open descriptor"
exit "$failed"
