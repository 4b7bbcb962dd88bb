#!/bin/sh
# Drives lubpack: build and list a small archive, then list damaged and unreadable ones. Each
# failure gives status 1, exactly one line on standard error and nothing on standard output.
set -eu
# EMU: the cross-compiling emulator, if any, that runs the tool
LUBPACK="${EMU:-} $1"
dir=$(mktemp -d "${TMPDIR:-/tmp}/lubpack-cli-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"
mkdir -p mods/pkg
printf 'return 1\n' > mods/one.lua
printf 'return {}\n' > mods/pkg/init.lua
$LUBPACK build good.lub mods
$LUBPACK list good.lub > got.txt
grep -q '^one	' got.txt && grep -q '^pkg/init	' got.txt || { cat got.txt; exit 1; }

expect_fail() {  # archive, then the text the message ends with
  set +e; $LUBPACK list "$1" > out.txt 2> err.txt; rc=$?; set -e
  [ "$rc" -eq 1 ] || { echo "status $rc for $1"; exit 1; }
  [ ! -s out.txt ] || { echo "standard output for $1:"; cat out.txt; exit 1; }
  [ "$(wc -l < err.txt)" -eq 1 ] || { echo "not one line for $1:"; cat err.txt; exit 1; }
  grep -q "^lubpack: $1: .*$2\$" err.txt || { cat err.txt; exit 1; }
}
# a changed prehead byte fails its checksum; the check is named in the one line
cp good.lub prehead.lub
b=$(od -An -tu1 -N1 good.lub | tr -d ' ')
if [ "$b" -eq 0 ]; then printf '\001'; else printf '\000'; fi | dd of=prehead.lub bs=1 count=1 conv=notrunc 2>/dev/null
expect_fail prehead.lub "another key (prehead bcc failed.)"
head -c 10 good.lub > cut.lub
expect_fail cut.lub "built with another key"
expect_fail missing.lub "cannot open"
# a FIFO without a writer is refused at once instead of waiting for one (the test hangs if not)
mkfifo pipe.lub
expect_fail pipe.lub "cannot open"
echo "lubpack tool: all checks passed"
