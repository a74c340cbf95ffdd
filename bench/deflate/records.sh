#!/bin/bash
# The deflate reconstruction data by encoder: deflates every file of a folder
# of sources, one gzip file each, with each encoder (7-Zip at -mx5 and -mx9,
# zopfli, pigz -11, advdef, python's zlib at levels 1-9 with the default and
# the filtered strategy), then prints one markdown row per encoder from
# bench_record: the data as a share of the streams and of the contents, split
# by what it pays for. PNG images of an optional folder make one more row, as
# their makers wrote them.
# Usage: bench/deflate/records.sh [build-dir [source-dir [png-dir]]]
set -e
build="${1:-build}"
src="${2:-/usr/include/linux}"
png="${3:-}"
ninja -C "$build" bench_record >/dev/null
bench="$build/bench/deflate/bench_record"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find "$src" -maxdepth 1 -type f -size +1k | sort > "$work/list"
echo "$(wc -l < "$work/list") files, $(cat "$work/list" | xargs cat | wc -c) bytes from $src"
echo
echo "| encoder | streams | declined | content MB | streams MB | data bytes | data / streams | data / content | headers | blocks and tables | choices | lengths | distances | adaptive body |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
row() {  # row LABEL COMMAND: COMMAND makes $out from $in for every file
  local label=$1 command=$2
  rm -rf "$work/out" && mkdir "$work/out"
  local n=0
  while read -r in; do
    out="$work/out/$n.gz"
    n=$((n + 1))
    eval "$command" > /dev/null 2>&1 || true
  done < "$work/list"
  find "$work/out" -type f | sort | "$bench" "$label"
}
row "7-Zip deflate -mx5" '7z a -tgzip -mx5 "$out" "$in"'
row "7-Zip deflate -mx9" '7z a -tgzip -mx9 "$out" "$in"'
row "zopfli --i5" 'zopfli --i5 -c "$in" > "$out"'
row "pigz -11" 'pigz -11 -c "$in" > "$out"'
row "advdef -z -4" 'gzip -1 -c "$in" > "$out" && advdef -q -z -4 "$out"'
# python's zlib behind a gzip header: one interpreter for all files.
zlib_rows() {
  rm -rf "$work/out" && mkdir "$work/out"
  python3 - "$work/list" "$work/out" "$1" "$2" <<'PYTHON'
import struct, sys, zlib
names = open(sys.argv[1]).read().split('\n')
strategy = getattr(zlib, sys.argv[4])
for n, name in enumerate(x for x in names if x):
    data = open(name, 'rb').read()
    c = zlib.compressobj(int(sys.argv[3]), zlib.DEFLATED, -15, 8, strategy)
    body = c.compress(data) + c.flush()
    head = b'\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03'
    tail = struct.pack('<II', zlib.crc32(data), len(data) & 0xFFFFFFFF)
    open('%s/%d.gz' % (sys.argv[2], n), 'wb').write(head + body + tail)
PYTHON
  find "$work/out" -type f | sort | "$bench" "zlib $1 ${2#Z_}"
}
for strategy in Z_DEFAULT_STRATEGY Z_FILTERED; do
  for level in 1 2 3 4 5 6 7 8 9; do zlib_rows $level $strategy; done
done
if [ -n "$png" ]; then
  find "$png" -type f -name '*.png' | sort | "$bench" "PNG images of $png"
fi
