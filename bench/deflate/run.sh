#!/bin/bash
# Times PreflateSplit and PreflateMake on the .gz files of the deflate class
# of the benchmark corpus, beside gzip -9 on their contents and gzip -d on
# the result, in one run; then the data sizes on the PNG images of the png
# class. All speeds are inflated megabytes per processor second (user +
# system), so a busy machine skews them alike.
# Usage: bench/deflate/run.sh [build-dir [class-dir [png-class-dir]]]
set -e
build="${1:-build}"
dir="${2:-$HOME/.cache/kav-corpus/100mb/deflate}"
ninja -C "$build" bench_preflate >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find "$dir" -type f -name '*.gz' | sort > "$work/list"
echo "load: $(uptime)"
echo "$(wc -l < "$work/list") .gz files in $dir"
[ -s "$work/list" ] || { echo "no .gz files: build the corpus first (bench/corpus)"; exit 1; }
"$build/bench/deflate/bench_preflate" < "$work/list"
while read -r f; do gzip -dc "$f" 2>/dev/null || true; done < "$work/list" > "$work/contents"
bytes=$(stat -c %s "$work/contents")
TIMEFORMAT="%U %S"
speed() {  # speed NAME: the processor seconds of the timed command on stdin
  read -r user sys
  echo "$1: $(echo "$bytes / 1000000 / ($user + $sys)" | bc -l | cut -c1-6) MB/s"
}
{ time gzip -9 -c "$work/contents" > "$work/contents.gz"; } 2>&1 | speed "gzip -9"
{ time gzip -dc "$work/contents.gz" > /dev/null; } 2>&1 | speed "gzip -d"

# PNG image data: the class's images as their makers wrote them, then the
# same image data deflated as libpng writes it (zlib level 6, memLevel 8, the
# filtered strategy but the default one for palette images, the window cut
# down to small images, IDAT chunks of 8 KiB), which the data-size bar is for.
png="${3:-$HOME/.cache/kav-corpus/100mb/png}"
[ -d "$png" ] || exit 0
find "$png" -type f -name '*.png' | sort > "$work/pngs"
echo
echo "$(wc -l < "$work/pngs") PNG images in $png, as their makers wrote them:"
"$build/bench/deflate/bench_preflate" < "$work/pngs"
mkdir "$work/libpng"
python3 - "$work/pngs" "$work/libpng" <<'PYTHON'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
for n, name in enumerate(open(sys.argv[1]).read().split('\n')):
    if not name:
        continue
    b = open(name, 'rb').read()
    pos, head, idat = 8, None, b''
    while pos + 12 <= len(b):
        (length,) = struct.unpack('>I', b[pos:pos + 4])
        kind = b[pos + 4:pos + 8]
        if kind == b'IHDR':
            head = b[pos + 8:pos + 8 + length]
        elif kind == b'IDAT':
            idat += b[pos + 8:pos + 8 + length]
        pos += 12 + length
    try:
        raw = zlib.decompress(idat)
    except zlib.error:
        continue
    if head is None or len(raw) < 1024:
        continue
    bits = 15
    if len(raw) <= 16384:
        while bits > 9 and len(raw) + 262 <= 1 << (bits - 1):
            bits -= 1
    strategy = zlib.Z_DEFAULT_STRATEGY if head[9] == 3 else zlib.Z_FILTERED
    z = zlib.compressobj(6, zlib.DEFLATED, bits, 8, strategy)
    data = z.compress(raw) + z.flush()
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', head)
    out += b''.join(chunk(b'IDAT', data[i:i + 8192]) for i in range(0, len(data), 8192))
    open('%s/%06d.png' % (sys.argv[2], n), 'wb').write(out + chunk(b'IEND', b''))
PYTHON
echo "the same image data deflated as libpng writes it:"
find "$work/libpng" -name '*.png' | sort | "$build/bench/deflate/bench_preflate"
