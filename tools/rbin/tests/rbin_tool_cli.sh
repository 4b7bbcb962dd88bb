#!/bin/sh
# Drives the rbin tool: pack, list, extract to a file and to standard output, compare; then the
# failures (status 1 and one line on standard error) and bad usage (status 2).
set -eu
# EMU: the cross-compiling emulator, if any, that runs the tool
RBIN="${EMU:-} $1"
dir=$(mktemp -d "${TMPDIR:-/tmp}/rbin-cli-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"

printf 'config = { frameShift = 256; }\n' > cfg.txt
printf '\000\001\002\377binary\n' > bias.bin
: > empty.bin
$RBIN pack a.rbin ./aec.cfg.r=cfg.txt ./Bias.bin=bias.bin ./empty.bin=empty.bin

# directory: 4 + (4 + 11 + 8) + (4 + 10 + 8) + (4 + 11 + 8) = 72 bytes; cfg.txt has 31 bytes
printf './aec.cfg.r 72 31\n./Bias.bin 103 11\n./empty.bin 114 0\n' > want.txt
$RBIN list a.rbin > got.txt
cmp want.txt got.txt

$RBIN extract a.rbin ./aec.cfg.r out.txt
cmp cfg.txt out.txt
$RBIN extract a.rbin ./Bias.bin > out.bin
cmp bias.bin out.bin
# the stored names and the r-entry's data are complemented: the plain text is nowhere in the file
if grep -q frameShift a.rbin || grep -q aec.cfg a.rbin; then echo "plain bytes in archive"; exit 1; fi

expect_fail() {  # status, then command; checks the status and a single stderr line
  want=$1; shift
  set +e; "$@" > /dev/null 2> err.txt; got=$?; set -e
  [ "$got" -eq "$want" ] || { echo "status $got, wanted $want: $*"; exit 1; }
  if [ "$want" -eq 1 ]; then [ "$(wc -l < err.txt)" -eq 1 ] || { cat err.txt; exit 1; }; fi
}
expect_fail 1 $RBIN list missing.rbin
expect_fail 1 $RBIN extract missing.rbin ./aec.cfg.r
expect_fail 1 $RBIN extract a.rbin ./none
expect_fail 1 $RBIN extract a.rbin ./empty.bin
expect_fail 1 $RBIN pack b.rbin ./x=missing.txt
expect_fail 1 $RBIN pack b.rbin noequals
mkfifo fifo.bin  # no writer: a blocking open would wait forever
expect_fail 1 $RBIN pack b.rbin ./x=fifo.bin
grep -q "cannot read fifo.bin: not a regular file" err.txt || { cat err.txt; exit 1; }
expect_fail 1 $RBIN list fifo.bin
head -c 30 a.rbin > cut.rbin
expect_fail 1 $RBIN list cut.rbin
expect_fail 2 $RBIN list
expect_fail 2 $RBIN frobnicate a.rbin
echo "rbin tool: all checks passed"
