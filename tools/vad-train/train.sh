#!/bin/sh
# Regenerates the voice activity detector's weights and the tests' held-out speech clip.
#   tools/vad-train/train.sh BUILD_DIR [WORK_DIR]
# Speaks every sentence of corpus.txt with espeak-ng (training sentences in one set of languages
# and voices, held-out sentences in other languages and voices, at varied speed and pitch; the
# clip sentences in the voices the committed clip was made with), then runs BUILD_DIR's vad-train,
# which reads the weights now in resources/agc as the old ones to compare against, writes
# resources/agc/{DNN_w0,DNN_w1,DNN_w2,DNN_b0,DNN_b1,DNN_b2,Bias,Vars}.bin and
# tests/vad/data/heldout_speech_16k.s16 and prints its held-out report. WORK_DIR (default: a
# fresh temporary folder) keeps the spoken clips. Needs espeak-ng; the same espeak-ng and seed
# give the same weights. Uses up to 6 processes.
set -eu

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
trainer=$1/tools/vad-train/vad-train
[ -x "$trainer" ] || { echo "$0: no vad-train in $1 (build the target vad-train)" >&2; exit 1; }
command -v espeak-ng >/dev/null || { echo "$0: espeak-ng is missing (apt-get install -y espeak-ng)" >&2; exit 1; }
work=${2:-$(mktemp -d)}
mkdir -p "$work/train" "$work/heldout" "$work/clip"
: > "$work/jobs"
: > "$work/train.list"
: > "$work/heldout.list"
: > "$work/clip.list"

# espeak-ng voice variants: the held-out set hears none of the training ones
train_voices="m1 m2 m3 m4 m6 f1 f2 f3 klatt klatt2 adam linda robert benjamin Alex Andy Annie Denis Gene
  Hugo Jacky Lee Marco Mike Storm aunty belinda boris caleb david edward grandma iven john max norbert paul
  pedro quincy rob shelby travis victor zac"
heldout_voices="m5 m7 m8 f4 f5 klatt3 klatt4 steph michel Alicia Andrea anika edward2 gustave iven2 kaukovalta
  marcelo miguel sandro antonio"
speeds="110 125 140 155 170 185 200 220 240 260"
pitches="20 30 40 50 60 70 80"
# the committed clip's voices, speeds and pitches, one per clip sentence in order
clip_voices="f4 m5 steph f5"
clip_speeds="180 150 195 165"
clip_pitches="30 42 55 68"

# nth word (0-based, cycling) of a list
pick() { echo $1 | awk -v n="$2" '{ print $((n % NF) + 1) }'; }

n=0
c=0
grep -v '^#' "$here/corpus.txt" | {
  while IFS='	' read -r set lang text; do
    [ -n "$text" ] || continue
    if [ "$set" = clip ]; then
      wav="$work/clip/$(printf '%03d' $c).wav"
      printf '%s\t%s\t%s\t%s\t%s\n' "$lang+$(pick "$clip_voices" $c)" "$(pick "$clip_speeds" $c)" \
        "$(pick "$clip_pitches" $c)" "$wav" "$text" >> "$work/jobs"
      echo "$wav" >> "$work/clip.list"
      c=$((c + 1))
      continue
    fi
    if [ "$set" = train ]; then voices=$train_voices; takes=3; else voices=$heldout_voices; takes=2; fi
    k=0
    while [ $k -lt $takes ]; do
      v=$(pick "$voices" $((n * 5 + k * 7)))
      s=$(pick "$speeds" $((n * 3 + k * 4)))
      p=$(pick "$pitches" $((n + k * 3)))
      wav="$work/$set/$(printf '%03d' $n)_$k.wav"
      printf '%s\t%s\t%s\t%s\t%s\n' "$lang+$v" "$s" "$p" "$wav" "$text" >> "$work/jobs"
      echo "$wav" >> "$work/$set.list"
      k=$((k + 1))
    done
    n=$((n + 1))
  done
}
# one espeak-ng per clip, six at a time; the lists keep the corpus order
tr '\n' '\0' < "$work/jobs" | xargs -0 -P 6 -n 1 sh -c \
  'set -f; IFS="	"; set -- $1; espeak-ng -v "$1" -s "$2" -p "$3" -w "$4" "$5"' sh

mkdir -p "$root/resources/agc" "$root/tests/vad/data"
"$trainer" --train "$work/train.list" --heldout "$work/heldout.list" --out "$root/resources/agc" \
  --old "$root/resources/agc" --clip-list "$work/clip.list" \
  --clip "$root/tests/vad/data/heldout_speech_16k.s16" --seed 1 --threads 6
