#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine; does nothing when
# everything is already there.  --all adds what the tests, fuzzers and
# benchmarks use, the programs that judge our outputs (LibreOffice, pandoc,
# cmark, unrtf, Chromium and the monospaced font the HTML names first) and
# what runs the Python package (Debian's python3 with pytest, Dask
# distributed and, for the TLS test, cryptography).
set -euo pipefail
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
want() { for p in "$@"; do have_pkg "$p" || need+=("$p"); done; }

want g++ cmake ninja-build make pkg-config libgtest-dev libgmock-dev \
     librevenge-dev libodfgen-dev libzip-dev nlohmann-json3-dev
if [ "${1:-}" = "--all" ]; then
  want clang libclang-rt-dev libbenchmark-dev valgrind python3 python3-pytest python3-distributed \
       python3-psutil python3-cryptography pandoc cmark unrtf libreoffice-writer-nogui shared-mime-info \
       chromium fonts-dejavu-core
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
