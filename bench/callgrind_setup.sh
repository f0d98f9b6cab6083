# Sourced by the in-process callgrind scripts after they set `title`:
# takes BIN_DIR [SIZE] from their arguments, prints the heading, leaves when
# valgrind is missing, and sets bin, size, bytes, name (the size as the
# dxbench benchmarks name it) and work (a scratch directory removed at exit).
set -euo pipefail
bin=${1:?usage: $(basename "$0") BIN_DIR [SIZE]}
size=${2:-1M}
echo "== $title (callgrind), $size documents"
if ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
  echo "  skipped: valgrind is not installed"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bytes=$(numfmt --from=iec "$size")
name=$(( bytes >> 20 ))MiB
