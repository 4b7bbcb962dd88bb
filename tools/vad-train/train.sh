#!/bin/sh
# Regenerates the voice activity detector's weights and the tests' held-out speech clip.
#   tools/vad-train/train.sh BUILD_DIR [WORK_DIR]
#   tools/vad-train/train.sh --validate BUILD_DIR WORK_DIR [VAD-TRAIN OPTIONS...]
# Speaks every sentence of corpus.txt with espeak-ng (training sentences in one set of languages
# and voices, held-out sentences in other languages and voices, at varied speed and pitch; the
# clip sentences in the voices the committed clip was made with), then runs BUILD_DIR's vad-train,
# which reads the weights now in resources/agc as the old ones to compare against, writes
# resources/agc/{DNN_w0,DNN_w1,DNN_w2,DNN_b0,DNN_b1,DNN_b2,Bias,Vars}.bin and
# tests/vad/data/heldout_speech_16k.s16 and prints its held-out report. WORK_DIR (default: a
# fresh temporary folder) keeps the spoken clips. Needs espeak-ng; the same espeak-ng and seed
# give the same weights. Uses up to 6 processes.
# --validate is for choosing the training's settings without the held-out set: it speaks no
# held-out sentence, keeps the training sentences of val_langs and the clips of val_voices out of
# training, reports on the val_langs sentences spoken by val_voices (unseen sentences, languages
# and voices, as the held-out set is), passes the options after WORK_DIR to vad-train and writes
# the weights to WORK_DIR/out only.
set -eu

validate=0
if [ "${1:-}" = --validate ]; then validate=1; shift; [ $# -ge 2 ] || set --; fi
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [WORK_DIR] | --validate BUILD_DIR WORK_DIR [OPTIONS]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
trainer=$1/tools/vad-train/vad-train
[ -x "$trainer" ] || { echo "$0: no vad-train in $1 (build the target vad-train)" >&2; exit 1; }
command -v espeak-ng >/dev/null || "$root/scripts/install-deps.sh" --voices
command -v espeak-ng >/dev/null || { echo "$0: espeak-ng is missing (apt-get install -y espeak-ng)" >&2; exit 1; }
work=${2:-$(mktemp -d)}
[ $validate -eq 0 ] || shift 2
mkdir -p "$work/train" "$work/heldout" "$work/clip" "$work/val"
: > "$work/jobs"
: > "$work/train.list"
: > "$work/heldout.list"
: > "$work/clip.list"
: > "$work/val.list"

# espeak-ng voice variants: the held-out set hears none of the training ones
train_voices="m1 m2 m3 m4 m6 f1 f2 f3 klatt klatt2 adam linda robert benjamin Alex Andy Annie Denis Gene
  Hugo Jacky Lee Marco Mike Storm aunty belinda boris caleb david edward grandma iven john max norbert paul
  pedro quincy rob shelby travis victor zac"
heldout_voices="m5 m7 m8 f4 f5 klatt3 klatt4 steph michel Alicia Andrea anika edward2 gustave iven2 kaukovalta
  marcelo miguel sandro antonio"
speeds="110 125 140 155 170 185 200 220 240 260"
pitches="20 30 40 50 60 70 80"
# the training's settings, chosen with --validate: an equaliser of +-6 dB on the talkers (unseen
# voices have other spectral envelopes), a moving average of the weights, 40 epochs on a schedule
# that ends at 3e-4 (the network still learns in the last epochs: 20 and 30 gave less), and the
# speech output's bias raised by 0.4 (unseen voices come out less sure than the training ones:
# the 0.5 decision at logit -0.4; at -0.8 music false alarms pass 10 %)
settings="--eq 6 --ema 0.999 --epochs 40 --lr-end 3e-4 --shift 0.4"
# --validate: training languages and voices set aside, and the speeds and pitches of their clips
val_langs=" da pl tr id "
val_voices="m3 f2 klatt2 Andy Hugo grandma max travis"
val_speeds="120 140 160 180 200 230"
val_pitches="25 40 55 70"
# the committed clip's voices, speeds and pitches, one per clip sentence in order
clip_voices="f4 m5 steph f5"
clip_speeds="180 150 195 165"
clip_pitches="30 42 55 68"

# nth word (0-based, cycling) of a list
pick() { echo $1 | awk -v n="$2" '{ print $((n % NF) + 1) }'; }

n=0
c=0
vn=0
grep -v '^#' "$here/corpus.txt" | {
  while IFS='	' read -r set lang text; do
    [ -n "$text" ] || continue
    if [ $validate -eq 1 ]; then
      # training clips keep the voices, speeds and pitches they have in a full run
      [ "$set" = clip ] && continue
      [ "$set" = heldout ] && { n=$((n + 1)); continue; }
      case "$val_langs" in
        *" $lang "*)
          k=0
          while [ $k -lt 3 ]; do
            wav="$work/val/$(printf '%03d' $vn)_$k.wav"
            printf '%s\t%s\t%s\t%s\t%s\n' "$lang+$(pick "$val_voices" $((vn * 3 + k)))" \
              "$(pick "$val_speeds" $((vn + k * 2)))" "$(pick "$val_pitches" $((vn * 2 + k)))" "$wav" "$text" >> "$work/jobs"
            echo "$wav" >> "$work/val.list"
            k=$((k + 1))
          done
          vn=$((vn + 1))
          n=$((n + 1))
          continue ;;
      esac
    fi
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
      if [ $validate -eq 0 ] || ! echo " $val_voices " | grep -q " $v "; then
        printf '%s\t%s\t%s\t%s\t%s\n' "$lang+$v" "$s" "$p" "$wav" "$text" >> "$work/jobs"
        echo "$wav" >> "$work/$set.list"
      fi
      k=$((k + 1))
    done
    n=$((n + 1))
  done
}
# one espeak-ng per clip, six at a time; the lists keep the corpus order
tr '\n' '\0' < "$work/jobs" | xargs -0 -P 6 -n 1 sh -c \
  'set -f; IFS="	"; set -- $1; espeak-ng -v "$1" -s "$2" -p "$3" -w "$4" "$5"' sh

if [ $validate -eq 1 ]; then
  mkdir -p "$work/out"
  exec "$trainer" --train "$work/train.list" --heldout "$work/val.list" --out "$work/out" --old "$root/resources/agc" \
    --seed 1 --threads 6 $settings "$@"
fi
mkdir -p "$root/resources/agc" "$root/tests/vad/data"
"$trainer" --train "$work/train.list" --heldout "$work/heldout.list" --out "$root/resources/agc" \
  --old "$root/resources/agc" --clip-list "$work/clip.list" \
  --clip "$root/tests/vad/data/heldout_speech_16k.s16" --seed 1 --threads 6 $settings
