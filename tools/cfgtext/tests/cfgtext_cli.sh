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

# files that cannot be texts: one line on standard error each, status 1, nothing read
truncate -s 3G huge.cfg
mkfifo fifo.cfg
mkdir folder.cfg
for bad in "missing.cfg:No such file or directory" "huge.cfg:larger than 256 MiB" \
           "fifo.cfg:not a regular file" "folder.cfg:Is a directory"; do
  file=${bad%%:*}
  set +e; $CFGTEXT "$file" > got.txt 2> err.txt; rc=$?; set -e
  [ "$rc" -eq 1 ] || { echo "status $rc for $file"; exit 1; }
  printf 'cfgtext: cannot read %s: %s\n' "$file" "${bad#*:}" > want.txt
  cmp want.txt err.txt || { cat err.txt; exit 1; }
  [ ! -s got.txt ]
done
set +e; $CFGTEXT sample.cfg nocolon > /dev/null 2>&1; rc=$?; set -e
[ "$rc" -eq 2 ] || { echo "status $rc for a bad lookup"; exit 1; }
echo "cfgtext tool: all checks passed"
