#!/usr/bin/env bash
# The quality driver: our aec stream beside the free peers on labelled scenes of aecagc-scene
# --corpus, each output scored by aecagc-eval, the figures tabled per scene kind (peers_table).
#   bench/peers/quality.sh [options]
#   --seed S          corpus seed (default 1001); report only seeds nothing was tuned on
#   --count N         scenes, the kinds in turn (default 20)
#   --kind K          scenes of one kind only (far-only near-only double-talk path-change cold-start)
#   --mics M --refs R microphones and references of every scene (default 1 and 1)
#   --stereo MODE     how several references relate: talkers (default), panned-speech,
#                     panned-music (aecagc-scene --stereo); --kind mix-change changes the mix
#   --ours LABEL=ARCHIVE   our aec stream with this echo canceller archive, as row LABEL; repeat
#                     for before/after (default: ours=the build's default archive)
#   --agc-archive F   gain controller archive of our runs (default: the build's)
#   --voip            also score our voip stream, as rows LABEL.voip (one microphone only: the
#                     voip stream carries microphone 0)
#   --peers LIST      peer-run set-ups, comma-separated (default speex-pp,webrtc,webrtc-ext; also
#                     speex, webrtc-agc, webrtc-agc-ext; -ext: WebRTC's 128 ms filter and
#                     delay-agnostic mode, its stronger settings)
#   --tail MS --frame N   SpeexDSP filter length and frame (default 256 ms, 512)
#   --webrtc-delay D  WebRTC stream delay in ms, or "scene" (default): each scene's delay_ms, the
#                     render-to-capture latency a user reports from their audio path
#   --scenes DIR      score the scenes of DIR (its *.scene sidecars) instead of making a corpus
#   --scene-arg ARG   one more argument for aecagc-scene --corpus; repeat for more
#   --jobs J          runs at a time (default 6)
#   --dir DIR         scenes, outputs and results (default build/peers-quality); a folder of an
#                     earlier run is emptied first, any other non-empty folder refused
# Multi-channel scenes take microphone channels 0..M-1 and references M..M+R-1 for every runner;
# give --ours an archive of M microphones and R references. Builds what it needs in build/.
set -euo pipefail
cd "$(dirname "$0")/../.."

seed=1001 count=20 kind="" mics=1 refs=1 stereo=talkers agc="" voip=0 peers=speex-pp,webrtc,webrtc-ext tail=256 frame=512 jobs=6
dir=build/peers-quality webrtcDelay=scene scenes=""
ours=() sceneArgs=()
usage() { sed -n '2,/^[^#]/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seed) seed=$2; shift ;;
    --count) count=$2; shift ;;
    --kind) kind=$2; shift ;;
    --mics) mics=$2; shift ;;
    --refs) refs=$2; shift ;;
    --stereo) stereo=$2; shift ;;
    --ours) [[ "$2" == *=* ]] || usage; ours+=("$2"); shift ;;
    --agc-archive) agc=$2; shift ;;
    --voip) voip=1 ;;
    --peers) peers=$2; shift ;;
    --tail) tail=$2; shift ;;
    --frame) frame=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --webrtc-delay) webrtcDelay=$2; shift ;;
    --scenes) scenes=$2; shift ;;
    --scene-arg) sceneArgs+=("$2"); shift ;;
    --dir) dir=$2; shift ;;
    *) usage ;;
  esac
  shift || usage
done

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target aecagc-scene aecagc-run aecagc-eval peer-run peers_table \
  aecagc_default_archives >/dev/null
if [[ $voip -eq 1 && $mics -gt 1 ]]; then
  echo "quality: the voip stream carries microphone 0 only; --voip is for one-microphone scenes" >&2
  exit 2
fi
bin=$PWD/build
[[ ${#ours[@]} -gt 0 ]] || ours=("ours=$bin/resources/aec_default.rbin")
[[ -n "$agc" ]] || agc=$bin/resources/agc_default.rbin

if [[ -d "$dir" && -n "$(ls -A "$dir")" && ! -f "$dir/scenes.txt" ]]; then
  echo "quality: $dir is not empty and holds no earlier run; give another --dir" >&2
  exit 2
fi
rm -rf "$dir"
mkdir -p "$dir/scenes"
if [[ -n "$scenes" ]]; then
  ls "$(cd "$scenes" && pwd)"/*.scene >"$dir/scenes.txt"
  # the layout of the given scenes: every runner takes it from their first sidecar
  mics=$(awk '$1 == "mics" { print $2; exit }' "$(head -n 1 "$dir/scenes.txt")")
  refs=$(awk '$1 == "refs" { print $2; exit }' "$(head -n 1 "$dir/scenes.txt")")
else
  [[ -z "$kind" ]] || sceneArgs+=(--kind "$kind")
  "$bin/tools/aecagc-run/aecagc-scene" --corpus "$dir/scenes" --seed "$seed" --count "$count" \
    --mics "$mics" --refs "$refs" --stereo "$stereo" "${sceneArgs[@]}" >"$dir/scenes.txt"
fi

micList=$(seq -s, 0 $((mics - 1)))
refList=$(seq -s, "$mics" $((mics + refs - 1)))
labels=()
jobsFile="$dir/jobs.txt"
: >"$jobsFile"
for o in "${ours[@]}"; do
  label=${o%%=*}
  labels+=("$label")
  [[ $voip -eq 0 ]] || labels+=("$label.voip")
  while read -r scene; do echo "ours $label ${o#*=} $scene" >>"$jobsFile"; done <"$dir/scenes.txt"
done
IFS=, read -ra peerList <<<"$peers"
for p in "${peerList[@]}"; do
  labels+=("$p")
  while read -r scene; do echo "peer $p - $scene" >>"$jobsFile"; done <"$dir/scenes.txt"
done
for l in "${labels[@]}"; do mkdir -p "$dir/out/$l" "$dir/json/$l"; done

# One run and its scores: "ours LABEL ARCHIVE SCENE" or "peer NAME - SCENE". A failed run leaves
# its message in out/LABEL/NAME.err and no result, so the table shows the gap.
job() {
  local what=$1 label=$2 archive=$3 scene=$4 name wav
  name=$(basename "$scene" .scene)
  wav=${scene%.scene}.wav
  if [[ $what == ours ]]; then
    "$bin/tools/aecagc-run/aecagc-run" "$wav" --aec-archive "$archive" --agc-archive "$agc" \
      --aec-out "$dir/out/$label/$name.wav" --voip-out "$dir/out/$label.voip/$name.wav" \
      >/dev/null 2>"$dir/out/$label/$name.err" || return 0
  else
    local delay=$webrtcDelay
    [[ $delay != scene ]] || delay=$(awk '$1 == "delay_ms" { printf "%d", $2 + 0.5 }' "$scene")
    "$bin/bench/peers/peer-run" "$label" --mic "$micList" --ref "$refList" --tail "$tail" --frame "$frame" \
      --delay "${delay:-0}" "$wav" "$dir/out/$label/$name.wav" 2>"$dir/out/$label/$name.err" || return 0
  fi
  local l
  for l in "$label" "$label.voip"; do
    [[ -f "$dir/out/$l/$name.wav" && -d "$dir/json/$l" ]] || continue
    "$bin/tools/aecagc-run/aecagc-eval" --json "$scene" "$dir/out/$l/$name.wav" >"$dir/json/$l/$name.json" \
      2>>"$dir/out/$label/$name.err" || rm -f "$dir/json/$l/$name.json"
  done
}
export -f job
export bin dir agc micList refList tail frame webrtcDelay
# the voip outputs land beside the aec ones but are scored only when asked for
[[ $voip -eq 1 ]] || for o in "${ours[@]}"; do mkdir -p "$dir/out/${o%%=*}.voip"; done
xargs -P "$jobs" -L 1 bash -c 'job "$@"' _ <"$jobsFile"

find "$dir/out" -name '*.err' -size +0 -exec sh -c 'echo "quality: $1: $(head -n 1 "$1")"' _ {} \; >&2
echo "${scenes:-corpus seed $seed}: $(wc -l <"$dir/scenes.txt") scenes, $mics microphone(s)," \
  "$refs reference(s) ($stereo); WebRTC delay $webrtcDelay; ${ours[*]}"
"$bin/bench/peers/peers_table" "$dir/json" "${labels[@]}"
