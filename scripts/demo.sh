#!/usr/bin/env bash
# The demo: installs what is missing, builds in build/, writes a seeded 16 s scene (far end
# alone, near end alone, double talk, near end alone; channel 0 microphone, channel 1
# loudspeaker reference, 16 kHz), runs aecagc-run on it with the default archives and prints
# the summary and where the outputs are. The talkers are espeak-ng voices (installed when
# missing), else, when it cannot be installed, synthetic speech-like signals (--synthetic
# chooses those always).
#   scripts/demo.sh [--seed N] [--seconds S] [--synthetic]
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--seed N] [--seconds S] [--synthetic]" >&2; exit 2; }
scene_args=()
synthetic=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seed|--seconds) [[ $# -ge 2 ]] || usage; scene_args+=("$1" "$2"); shift 2 ;;
    --synthetic) synthetic=1; shift ;;
    *) usage ;;
  esac
done

scripts/install-deps.sh
[[ $synthetic -eq 1 ]] || scripts/install-deps.sh --voices || true
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target aecagc-run aecagc-scene aecagc_default_archives >/dev/null

out=build/demo
mkdir -p "$out"
if [[ $synthetic -eq 0 ]] && command -v espeak-ng >/dev/null; then
  espeak-ng -v en-us+f3 -s 160 -w "$out/far.wav" \
    "Good morning. I am calling from the office to check on the delivery. Can you hear me well?
     The weather here is grey, and it may rain later this afternoon."
  espeak-ng -v en-us+m3 -s 150 -w "$out/near.wav" \
    "Yes, I can hear you. The parcel arrived this morning, thank you. Everything looks fine.
     Let me read you the number on the label, so that you can close the order."
  scene_args+=(--far-speech "$out/far.wav" --near-speech "$out/near.wav")
  talkers="espeak-ng voices"
else
  talkers="synthetic speech-like talkers"
fi
build/tools/aecagc-run/aecagc-scene "${scene_args[@]}" "$out/scene.flac"
build/tools/aecagc-run/aecagc-run "$out/scene.flac" -o "$out" --plot "$out/scene.svg"

cat <<DONE

demo outputs in $out/ ($talkers):
  scene.flac      the input: channel 0 microphone, channel 1 loudspeaker reference
  scene.aec.wav   echo removed (the stream meant for speech recognition)
  scene.voip.wav  echo removed and gain controlled (the stream meant for calls)
  scene.svg       envelopes of all four over time, far-end activity shaded
DONE
