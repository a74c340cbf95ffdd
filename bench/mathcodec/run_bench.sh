#!/usr/bin/env bash
# Math codec stream benchmark: synthetic streams of every plan mode and the
# integer columns of the CSV and TSV files of the corpus's structured class,
# coded into MC2 stream regions and decoded with tv::Src on one thread, in the
# same run against xz -9e and zstd -19 over the same values as 8-byte
# little-endian integers (sizes, and decoding speed against xz -d).
# Usage: bench/mathcodec/run_bench.sh [corpus-MB]
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
mb=${1:-100}

source "$repo/scripts/deps"
kav_install_deps xz-utils zstd
corpus=$("$repo/bench/corpus/build_corpus.sh" --mb "$mb" structured | tail -1)
cmake -S "$repo" -B "$repo/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAV_TESTS=OFF >/dev/null
ninja -C "$repo/build-bench" bench_mathcodec >/dev/null

mapfile -t tables < <(find "$corpus/structured" -type f \( -name '*.csv' -o -name '*.tsv' \) | LC_ALL=C sort)
echo "load before: $(uptime)"
"$repo/build-bench/bench/mathcodec/bench_mathcodec" "${tables[@]}"
echo "load after: $(uptime)"
