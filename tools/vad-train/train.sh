#!/bin/sh
# Regenerates the voice activity detector's weights and the tests' held-out speech clip.
#   tools/vad-train/train.sh BUILD_DIR [WORK_DIR]
# Speaks every sentence of corpus.txt with espeak-ng (training sentences in one set of voices,
# held-out sentences in other voices, at varied speed and pitch), then runs BUILD_DIR's vad-train,
# which writes resources/agc/{DNN_w0,DNN_w1,DNN_w2,DNN_b0,DNN_b1,DNN_b2,Bias,Vars}.bin and
# tests/vad/data/heldout_speech_16k.s16 and prints its held-out report. WORK_DIR (default: a
# fresh temporary folder) keeps the spoken clips. Needs espeak-ng; the same espeak-ng and seed
# give the same weights.
set -eu

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
trainer=$1/tools/vad-train/vad-train
[ -x "$trainer" ] || { echo "$0: no vad-train in $1 (build the target vad-train)" >&2; exit 1; }
command -v espeak-ng >/dev/null || { echo "$0: espeak-ng is missing (apt-get install -y espeak-ng)" >&2; exit 1; }
work=${2:-$(mktemp -d)}
mkdir -p "$work/train" "$work/heldout"
: > "$work/train.list"
: > "$work/heldout.list"

# espeak-ng voice variants: the held-out set hears none of the training ones
train_voices="m1 m2 m3 m4 f1 f2 f3 klatt adam linda robert benjamin"
heldout_voices="m5 m7 f4 f5 klatt3 steph michel"
speeds="135 150 165 180 195"
pitches="30 42 55 68"

# nth word (0-based, cycling) of a list
pick() { echo "$1" | awk -v n="$2" '{ print $((n % NF) + 1) }'; }

n=0
grep -v '^#' "$here/corpus.txt" | while IFS='	' read -r set lang text; do
  [ -n "$text" ] || continue
  if [ "$set" = train ]; then voices=$train_voices; takes=2; else voices=$heldout_voices; takes=1; fi
  k=0
  while [ $k -lt $takes ]; do
    v=$(pick "$voices" $((n * 5 + k * 7)))
    s=$(pick "$speeds" $((n * 3 + k)))
    p=$(pick "$pitches" $((n + k * 2)))
    wav="$work/$set/$(printf '%03d' $n)_$k.wav"
    espeak-ng -v "$lang+$v" -s "$s" -p "$p" -w "$wav" "$text"
    echo "$wav" >> "$work/$set.list"
    k=$((k + 1))
  done
  n=$((n + 1))
done

mkdir -p "$root/resources/agc" "$root/tests/vad/data"
"$trainer" --train "$work/train.list" --heldout "$work/heldout.list" --out "$root/resources/agc" \
  --clip "$root/tests/vad/data/heldout_speech_16k.s16" --seed 1
