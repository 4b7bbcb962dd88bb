#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test under CTest.
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-plain}
case "$mode" in
  plain)      dir=build;      extra=() ;;
  --sanitize) dir=build-asan; extra=(-DAECAGC_SANITIZE=ON -DAECAGC_BENCH=OFF) ;;
  *) echo "usage: $0 [--sanitize]" >&2; exit 2 ;;
esac
[[ "${CI:-}" == "true" ]] && extra+=(-DAECAGC_WERROR=ON)

scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure
