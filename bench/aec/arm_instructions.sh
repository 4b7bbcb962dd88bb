#!/usr/bin/env bash
# Instructions per echo-canceller frame of the 32-bit ARM build, counted under qemu-arm: what the
# device's core executes (NEON, Ne10's transforms), which the x86-64 benchmarks' times and
# callgrind's counts do not show. Each configuration (microphones x references, frameShift 256,
# 16 taps, constrainParts 2) runs aec_frames for 40 and for 80 frames with qemu's block log;
# the difference over 40 is one frame's count, set-up and start excluded. An emulated count, not
# a time: it weighs a division like an addition and sees no cache.
#   bench/aec/arm_instructions.sh [MxR ...]    (default 1x1 2x2 4x4; the ratios are to the first)
#   KEYS="RinvSingle = 1;" bench/aec/arm_instructions.sh 4x4    archive keys for every configuration
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps.sh --armhf
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target qemu_insn_count >/dev/null
# a build of its own: the test build's alignment check would be counted too
cmake -S . -B build-armhf-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake" >/dev/null
cmake --build build-armhf-bench -j "$(nproc)" --target aec_frames >/dev/null
count() {  # guest instructions of aec_frames MICS REFS FRAMES
  qemu-arm -d in_asm,exec,nochain build-armhf-bench/bench/aec/aec_frames "$1" "$2" "$3" "${KEYS:-}" 2>&1 >/dev/null |
    build/bench/aec/qemu_insn_count | cut -d' ' -f1
}
configs=("$@")
[[ ${#configs[@]} -eq 0 ]] && configs=(1x1 2x2 4x4)
first=0
printf '%-8s %14s %8s\n' config instructions ratio
for c in "${configs[@]}"; do
  m=${c%x*} r=${c#*x}
  a=$(count "$m" "$r" 40) b=$(count "$m" "$r" 80)
  per=$(((b - a) / 40))
  [[ $first -eq 0 ]] && first=$per
  printf '%-8s %14d %8.2f\n' "$c" "$per" "$(echo "$per / $first" | bc -l)"
done
