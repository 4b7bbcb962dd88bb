#!/bin/sh
# vad-train refuses optimiser settings it cannot train with, with status 2 before it reads any
# clip: a batch under 1 (the epoch's loop would never advance), a learning rate that is not
# positive (the geometric schedule between --lr and --lr-end would give not-a-number weights), a
# weight average of factor 1 or more (it would keep the first weights or diverge) and a negative
# equaliser range.
#   vad_train_cli.sh VAD_TRAIN
set -u
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
: >"$dir/list"
fail=0
for bad in "--batch 0" "--batch -4" "--lr 0" "--lr-end -1" "--decay -1" "--ema 1" "--ema -0.5" "--eq -3"; do
  status=0
  # shellcheck disable=SC2086
  "$tool" --train "$dir/list" --heldout "$dir/list" --out "$dir/out" $bad 2>/dev/null >/dev/null || status=$?
  if [ "$status" -ne 2 ]; then echo "$bad: status $status, expected 2"; fail=1; fi
done
[ "$fail" -eq 0 ] && echo ok
