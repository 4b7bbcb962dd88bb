#!/bin/sh
# aecagc-tune from the command line: on one labelled cold-start scene, two runs of three
# candidates with one seed write the same text whatever -j is, the text packs into an archive
# the runner takes, --keys changes no other line of the base, a convergence limit no candidate
# meets gives status 1, and bad usage (an unknown --keys key among them) gives status 2.
#   tune_cli.sh TOOLS_DIR BASE_CFG
set -eu
tools=$1
base=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$tools/aecagc-run/aecagc-scene" --corpus "$dir/scenes" --seed 3 --count 1 --kind cold-start >/dev/null
"$tools/aecagc-run/aecagc-tune" -j 1 --trials 3 --seed 5 --base "$base" -o "$dir/a.cfg" "$dir/scenes" 2>"$dir/log" || { cat "$dir/log"; exit 1; }
"$tools/aecagc-run/aecagc-tune" -j 3 --trials 3 --seed 5 --base "$base" -o "$dir/b.cfg" "$dir/scenes" 2>"$dir/log" || { cat "$dir/log"; exit 1; }
sed 1,4d "$dir/a.cfg" >"$dir/a.body"  # the header names its own output file
sed 1,4d "$dir/b.cfg" >"$dir/b.body"
cmp "$dir/a.body" "$dir/b.body"
grep -q "^# Tuned by aecagc-tune (seed 5, 3 candidates, 1 scenes" "$dir/a.cfg"
"$tools/rbin/rbin" pack "$dir/a.rbin" ./aec.cfg.r="$dir/a.cfg" >/dev/null
"$tools/aecagc-run/aecagc-run" "$dir/scenes/s3-000-cold-start.wav" --aec-archive "$dir/a.rbin" -o "$dir" >/dev/null
"$tools/aecagc-run/aecagc-tune" -j 2 --trials 4 --seed 6 --mean-limits --keys miuTrack,resFar --base "$base" \
  -o "$dir/k.cfg" "$dir/scenes" 2>"$dir/log" || [ -f "$dir/k.cfg" ] || { cat "$dir/log"; exit 1; }
sed 1,3d "$dir/k.cfg" | diff - "$base" | grep '^[<>]' | grep -v -e ' miuTrack = ' -e ' resFar = ' && exit 1
# no candidate reaches 20 dB from cold at once: the convergence limit leaves every one outside
status=0
"$tools/aecagc-run/aecagc-tune" -j 2 --trials 2 --seed 5 --max-converge 0 --keys miuTrack --base "$base" \
  -o "$dir/c.cfg" "$dir/scenes" 2>"$dir/log" || status=$?
[ "$status" -eq 1 ] || { cat "$dir/log"; exit 1; }
grep -q "^# Tuned by aecagc-tune (seed 5, 2 candidates, 1 scenes, outside the limits)" "$dir/c.cfg"
status=0
"$tools/aecagc-run/aecagc-tune" --trials 0 "$dir/scenes" 2>/dev/null || status=$?
[ "$status" -eq 2 ]
status=0
"$tools/aecagc-run/aecagc-tune" --keys miuTrack,resFra --base "$base" "$dir/scenes" 2>/dev/null || status=$?
[ "$status" -eq 2 ]
echo ok
