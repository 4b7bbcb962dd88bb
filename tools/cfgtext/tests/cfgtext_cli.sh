#!/bin/sh
# Drives cfgtext: the tree and lookups of a sample text that includes a file next to it (run
# from the sample's folder, as pwd is "."), then a broken text (only the report, status 1).
set -eu
# EMU: the cross-compiling emulator, if any, that runs the tool
CFGTEXT="${EMU:-} $1"
SRC=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/cfgtext-cli-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cp "$SRC/sample.cfg" "$SRC/extra.cfg" "$dir/"
cd "$dir"

$CFGTEXT sample.cfg config:frameShift config:rate :rate extra:frameShift nowhere.deeper:rate \
  config:missing > got.txt
cmp "$SRC/sample.expected" got.txt || { diff "$SRC/sample.expected" got.txt; exit 1; }

printf 'a = 1;\nb = 2 ;' > broken.cfg
set +e; $CFGTEXT broken.cfg > got.txt 2> err.txt; rc=$?; set -e
[ "$rc" -eq 1 ] || { echo "status $rc for a broken text"; exit 1; }
printf '(12,a = 1;\\x0ab = 2)\n' > want.txt
cmp want.txt got.txt || { cat got.txt; exit 1; }
[ ! -s err.txt ]

set +e; $CFGTEXT missing.cfg > /dev/null 2>&1; rc=$?; set -e
[ "$rc" -eq 1 ] || { echo "status $rc for a missing file"; exit 1; }
set +e; $CFGTEXT sample.cfg nocolon > /dev/null 2>&1; rc=$?; set -e
[ "$rc" -eq 2 ] || { echo "status $rc for a bad lookup"; exit 1; }
echo "cfgtext tool: all checks passed"
