#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into OUT/<target>/ from a fuzz build: the default
# archives, archives, patches and lub archives made by the build's tools, the configuration
# texts of the tree, and the structured seeds of fuzz_seeds. Every seed is made afresh; nothing
# here is committed.
#   fuzz/seeds.sh BUILD OUT
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 BUILD OUT" >&2; exit 2; }
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
out=$2
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/aecagc-seeds-XXXXXX")
trap 'rm -rf "$work"' EXIT
targets=(cfg_text_fuzz rbin_fuzz patch_apply_fuzz patch_create_fuzz lub_block_fuzz lub_archive_fuzz
         engine_fuzz aec_create_fuzz agc_create_fuzz runner_fuzz)
for t in "${targets[@]}"; do mkdir -p "$out/$t"; done

# seed TARGET NAME PREFIX FILE: PREFIX (printf format of the target's leading mode bytes) then FILE
seed() { { printf "$3"; cat "$4"; } > "$out/$1/$2"; }

aec_cfg=$src/resources/aec/aec.cfg
agc_cfg=$src/resources/agc/agc.cfg
aec_rbin=$build/resources/aec_default.rbin
agc_rbin=$build/resources/agc_default.rbin

# configuration texts: flags byte (bit 0: two texts) and the split byte, then the text
n=0
for f in "$aec_cfg" "$agc_cfg" "$src"/tools/cfgtext/tests/*.cfg "$src"/tools/rbin/tests/sample.cfg; do
  seed cfg_text_fuzz "text-$n" '\0\0' "$f"; n=$((n + 1))
done
seed cfg_text_fuzz two-texts '\001\200' "$aec_cfg"
printf '\0\0a = 1; #include ${pwd}/plain.cfg;\ns = { #include ${pwd}/sub/nested.cfg; }\nr = [${a}, "q\\x41"];\n' \
  > "$out/cfg_text_fuzz/includes"
printf '\0\0#include ${pwd}/self.cfg;\n#include ${pwd}/fifo;\n#include ${pwd}/folder;\n#include ${pwd}/broken.cfg;\n' \
  > "$out/cfg_text_fuzz/bad-includes"

# resource archives: the defaults and one packed here
cp "$aec_rbin" "$agc_rbin" "$out/rbin_fuzz/"
"$build/tools/rbin/rbin" pack "$out/rbin_fuzz/small.rbin" ./sample.cfg.r="$src/tools/rbin/tests/sample.cfg" \
  ./notes.txt="$src/tools/rbin/tests/notes.txt"

# processors: whole archives (mode 0) and configuration texts (mode 1), a few settings changed
seed aec_create_fuzz default '\0' "$aec_rbin"
seed aec_create_fuzz text '\001' "$aec_cfg"
sed 's/hdr = 0;/hdr = 1;/' "$aec_cfg" > "$work/aec24.cfg"; seed aec_create_fuzz text-24bit '\001' "$work/aec24.cfg"
sed 's/refChan = 1;/refChan = 0;/' "$aec_cfg" > "$work/aec0.cfg"; seed aec_create_fuzz text-no-ref '\001' "$work/aec0.cfg"
sed 's/wavChan = 2;/wavChan = 4;/; s/micChan = 1;/micChan = 2;/; s/refChan = 1;/refChan = 2;/' "$aec_cfg" > "$work/aec4.cfg"
seed aec_create_fuzz text-two-by-two '\001' "$work/aec4.cfg"
seed agc_create_fuzz default '\0' "$agc_rbin"
seed agc_create_fuzz text '\001' "$agc_cfg"
sed 's/hdr = 0;/hdr = 1;/' "$agc_cfg" > "$work/agc24.cfg"; seed agc_create_fuzz text-24bit '\001' "$work/agc24.cfg"

# patches against patch_apply_fuzz's fixed old file (mode 0): every byte value, then 90 lines
old=$work/old
: > "$old"
for i in $(seq 0 255); do printf "\\$(printf %03o "$i")" >> "$old"; done
for i in $(seq 1 90); do echo "The quick brown fox jumps over the lazy dog."; done >> "$old"
sed 's/lazy dog/sleepy cat/' "$old" > "$work/new1"
head -c 3000 "$old" > "$work/new2"
{ cat "$old"; cat "$aec_cfg"; } > "$work/new3"
: > "$work/new4"
n=0
for new in "$work"/new1 "$work"/new2 "$work"/new3 "$work"/new4 "$old"; do
  "$build/tools/bsdiff/bsdiff43" "$old" "$new" "$work/p"
  seed patch_apply_fuzz "patch-$n" '\0' "$work/p"; n=$((n + 1))
done

# lub archives built by lubpack from the Lua test modules
for set in one two bad; do
  "$build/tools/lubpack/lubpack" build "$work/$set.lub" "$src/tests/lua/kestrix/mods/$set"
  seed lub_archive_fuzz "archive-$set" '\0' "$work/$set.lub"
done

"$build/fuzz/fuzz_seeds" "$out"
for t in "${targets[@]}"; do printf '%-20s %3d seeds\n' "$t" "$(ls "$out/$t" | wc -l)"; done
