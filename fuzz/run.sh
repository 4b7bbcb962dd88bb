#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/, writes their seed corpora and runs them.
#   fuzz/run.sh                      smoke run: each target for its fixed number of executions on
#                                    a fresh copy of its seeds (what CI runs)
#   fuzz/run.sh --time SECONDS       campaign: each target for SECONDS on build-fuzz/corpus/<target>,
#                                    which grows from run to run
#   --jobs N                         targets run N at a time (default: 2 for the smoke run, 6 for a
#                                    campaign; the machine is shared)
#   TARGET...                        only these targets (default: all)
# A crash, a failed oracle, a leak, a timeout or running out of memory fails the run: the input is
# kept in build-fuzz/findings/<target>/ and the log in build-fuzz/logs/<target>.log. The end lists
# each target's executions, coverage (edges and features) and corpus size. Status 1 when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=0 jobs=
targets=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    -*) echo "usage: $0 [--time SECONDS] [--jobs N] [TARGET...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ -n "$jobs" ]] || { [[ $seconds -gt 0 ]] && jobs=6 || jobs=2; }

# Smoke executions per target: about five seconds each on one core of a CI machine. The slow
# targets build processors or a whole engine per input.
declare -A smoke=(
  [cfg_text_fuzz]=20000 [rbin_fuzz]=5000 [patch_apply_fuzz]=3000 [patch_create_fuzz]=3000
  [lub_block_fuzz]=5000 [lub_archive_fuzz]=3000 [engine_fuzz]=300 [aec_create_fuzz]=200
  [agc_create_fuzz]=200 [runner_fuzz]=200)
all=(cfg_text_fuzz rbin_fuzz patch_apply_fuzz patch_create_fuzz lub_block_fuzz lub_archive_fuzz
     engine_fuzz aec_create_fuzz agc_create_fuzz runner_fuzz)
[[ ${#targets[@]} -gt 0 ]] || targets=("${all[@]}")

scripts/install-deps.sh
build=build-fuzz
werror=()
[[ "${CI:-}" == "true" ]] && werror=(-DAECAGC_WERROR=ON)
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAECAGC_FUZZ=ON \
  -DBUILD_TESTING=OFF -DAECAGC_BENCH=OFF -DAECAGC_JNI=OFF "${werror[@]}" >/dev/null
if ! grep -q '^AECAGC_HAVE_LIBFUZZER:INTERNAL=1' "$build/CMakeCache.txt"; then
  echo "fuzz: clang with libFuzzer is needed (scripts/install-deps.sh installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi
cmake --build "$build" --target aecagc_fuzz -j "$(nproc)"
rm -rf "$build/seeds"
fuzz/seeds.sh "$build" "$build/seeds" >/dev/null

root=$PWD/$build
mkdir -p "$root/logs"
run_one() {
  local t=$1 corpus
  # A campaign on a shared machine sees stalls of a minute and more: its timeout for one input
  # is ten minutes, so that only a real hang is reported.
  if [[ $seconds -gt 0 ]]; then
    corpus=$root/corpus/$t
    limit=(-max_total_time="$seconds" -timeout=600)
  else
    corpus=$root/smoke/$t
    rm -rf "$corpus"
    limit=(-runs="${smoke[$t]}" -timeout=60)
  fi
  mkdir -p "$corpus" "$root/findings/$t"
  # -close_fd_mask=1: the library's diagnostics on standard output would only slow the run
  "$root/fuzz/$t" "${limit[@]}" -close_fd_mask=1 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$root/findings/$t/" "$corpus" "$root/seeds/$t" >"$root/logs/$t.log" 2>&1 </dev/null
}

status=0
pids=() names=()
report() {
  local t=$1 rc=$2 log=$root/logs/$1.log runs cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -n 1)
  printf '%-18s %s  %10s runs  %s\n' "$t" "$([[ $rc -eq 0 ]] && echo ok || echo FAILED)" "${runs:-?}" "${cov:-}"
  if [[ $rc -ne 0 ]]; then
    grep -E 'ERROR|oracle failed|SUMMARY' "$log" | head -n 5 | sed 's/^/    /'
    echo "    input kept in $build/findings/$t/, log in $build/logs/$t.log"
  fi
}
wait_one() {
  local i rc
  for i in "${!pids[@]}"; do
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then
      rc=0; wait "${pids[$i]}" || rc=$?
      report "${names[$i]}" "$rc"
      [[ $rc -eq 0 ]] || status=1
      unset 'pids[i]' 'names[i]'
      return
    fi
  done
  sleep 1
}
for t in "${targets[@]}"; do
  [[ -x "$root/fuzz/$t" ]] || { echo "fuzz: $t is not built here (its library is missing); skipped"; continue; }
  while [[ ${#pids[@]} -ge $jobs ]]; do wait_one; done
  run_one "$t" &
  pids+=($!) names+=("$t")
done
while [[ ${#pids[@]} -gt 0 ]]; do wait_one; done
exit $status
