#!/usr/bin/env bash
# Builds the speed benchmark in build/ and runs it: our front end at the default archives beside
# SpeexDSP and WebRTC audio processing on one seeded input, each on one core.
#   bench/peers/speed.sh [peers_speed options: --seed N --mics M --refs R --silence S --reps R --cpu C
#                         --aec-archive F --agc-archive F --frame N --tail MS]
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAECAGC_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)" --target peers_speed >/dev/null
exec build/bench/peers/peers_speed "$@"
