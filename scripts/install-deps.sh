#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with, when they are missing.
#   scripts/install-deps.sh           what the host build needs
#   scripts/install-deps.sh --armhf   also the 32-bit ARM cross build: the armhf architecture,
#                                     the cross compilers, the armhf libraries and qemu-arm
#   scripts/install-deps.sh --voices  only espeak-ng, the talkers of the demo and of the detector's
#                                     training (tools/vad-train/train.sh)
# Idempotent and non-interactive; prints nothing when everything is already there.
set -euo pipefail

host_packages=(
  g++ cmake make pkg-config
  libcjson-dev libkissfft-dev libbz2-dev
  # the host's real-transform backend (FFmpeg's av_tx); KISS FFT is the portable one
  libavutil-dev
  liblua5.1-0-dev lua5.1 lua-filesystem
  libgtest-dev libbenchmark-dev
  openjdk-17-jdk-headless
  libsndfile1-dev
  # clang 14 and its libFuzzer runtime build the fuzz targets (fuzz/run.sh)
  clang libclang-rt-14-dev
  # the free peers bench/peers compares with; nothing of the product links them
  libspeexdsp-dev libwebrtc-audio-processing-dev
)

# The armhf libraries link the cross-built programs (sndfile too, so that every machine builds and
# tests the WAV tools in the 32-bit run alike); libc6 and libstdc++6 of armhf are the run-time
# the emulated programs load through the multiarch loader /lib/ld-linux-armhf.so.3.
armhf_packages=(
  crossbuild-essential-armhf
  libc6:armhf libstdc++6:armhf
  libkissfft-dev:armhf libcjson-dev:armhf libbz2-dev:armhf
  libne10-dev:armhf
  liblua5.1-0-dev:armhf libgtest-dev:armhf
  libsndfile1-dev:armhf
)

missing=()
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

# A name without ":arch" means the host's own architecture (or an "all" package): with armhf added,
# a library may be installed for both, and only the host's copy counts for it.
native=$(dpkg --print-architecture)
installed() {
  case "$1" in
    *:*) dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -qx 'install ok installed' ;;
    *)   dpkg-query -W -f='${Architecture} ${Status}\n' "$1" 2>/dev/null |
           grep -qxE "($native|all) install ok installed" ;;
  esac
}

add_missing() {
  local p
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
}

want_armhf() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "install-deps: adding the armhf architecture"
    $sudo dpkg --add-architecture armhf
  fi
  add_missing "${armhf_packages[@]}"
  # qemu-arm comes with qemu-user; qemu-user-static's qemu-arm-static serves as well
  command -v qemu-arm >/dev/null || command -v qemu-arm-static >/dev/null || missing+=(qemu-user)
}

case "${1:-}" in
  "")      add_missing "${host_packages[@]}" ;;
  --armhf) add_missing "${host_packages[@]}"; want_armhf ;;
  --voices) add_missing espeak-ng ;;
  *) echo "usage: $0 [--armhf|--voices]" >&2; exit 2 ;;
esac
# a newly added architecture leaves every armhf package missing, so the update below follows it
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another apt-get or dpkg (an unattended upgrade, a parallel job) may hold the package manager's
# lock: wait up to 10 minutes for it, and try the index update three times before giving up.
lock_wait=(-o DPkg::Lock::Timeout=600)
tries=3
for ((try = 1; ; try++)); do
  $sudo apt-get "${lock_wait[@]}" update -qq && break
  if ((try == tries)); then
    echo "install-deps: apt-get update failed $tries times (package manager locked or no network);" \
         "not installed: ${missing[*]}" >&2
    exit 1
  fi
  echo "install-deps: apt-get update failed, trying again in 20 s ($try of $tries)" >&2
  sleep 20
done
if ! $sudo apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
  echo "install-deps: apt-get install failed (package manager locked for 10 minutes or a package" \
       "unavailable); not installed: ${missing[*]}" >&2
  exit 1
fi
