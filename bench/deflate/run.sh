#!/bin/bash
# Times PreflateSplit and PreflateMake on the .gz files of the deflate class
# of the benchmark corpus, beside gzip -9 on their contents and gzip -d on
# the result, in one run. All speeds are inflated megabytes per processor
# second (user + system), so a busy machine skews them alike.
# Usage: bench/deflate/run.sh [build-dir [class-dir]]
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
