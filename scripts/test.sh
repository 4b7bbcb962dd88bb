#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test under CTest.
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/,
#                                on the KISS transform backend (the other runs take the fastest)
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/; runs the tests labelled tsan
#   scripts/test.sh --armhf      32-bit ARM cross build in build-armhf/; the tests run under qemu-arm
#                                with every misaligned access trapped (no benchmarks; the JNI library
#                                builds, the JVM tests stay on the host)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-plain}
# The sanitizer and cross builds carry line tables only (-g1: stack traces keep file and line),
# and the sanitizer build compiles at -O1, the level its runtime is made for; the per-frame code
# keeps its own -O3. With full debug information at -O2 they took about twice as long to compile.
lean="-g1 -DNDEBUG"
deps=()
select=()
case "$mode" in
  plain)      dir=build;       extra=() ;;
  --sanitize) dir=build-asan;  extra=(-DAECAGC_SANITIZE=ON -DAECAGC_BENCH=OFF -DAECAGC_FFT=kiss
                                      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 $lean"
                                      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 $lean") ;;
  --tsan)     dir=build-tsan;  extra=(-DAECAGC_TSAN=ON -DAECAGC_BENCH=OFF)
              # only the thread tests carry the label; finding none is a failure
              select=(-L tsan --no-tests=error) ;;
  --armhf)    dir=build-armhf; deps=(--armhf)
              extra=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake" -DAECAGC_BENCH=OFF
                     -DAECAGC_ALIGN_CHECK=ON -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $lean"
                     -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $lean") ;;
  *) echo "usage: $0 [--sanitize|--tsan|--armhf]" >&2; exit 2 ;;
esac
[[ "${CI:-}" == "true" ]] && extra+=(-DAECAGC_WERROR=ON)

scripts/install-deps.sh "${deps[@]}"
jobs=$(nproc)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
targets=()
if [[ "$mode" == --tsan ]]; then
  # the labelled tests are known once configured; build just them (each test is its own target)
  mapfile -t targets < <(ctest --test-dir "$dir" -N -L tsan | sed -n 's/^ *Test *#[0-9]*: //p')
  if [[ ${#targets[@]} -eq 0 ]]; then
    echo "$0 --tsan: no test is labelled tsan" >&2
    exit 1
  fi
  targets=(--target "${targets[@]}")
fi
cmake --build "$dir" -j "$jobs" "${targets[@]}"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${select[@]}"
