#!/bin/sh
# Runs the block-sorting benchmark from the repository root's point of view:
# fetches the corpus (once), builds bench_blocksort in Release and prints the
# table (medians of 3 runs) for the given block sizes in MiB (default: 16,
# bzip3's default).
# Usage: bench/blocksort/run_bench.sh [corpus-folder] [MiB ...]
set -eu

repo=$(cd "$(dirname "$0")/../.." && pwd)
corpus=${1:-"$HOME/.cache/kav-bench"}
[ $# -gt 0 ] && shift
sizes=${*:-16}

"$repo/bench/blocksort/fetch_corpus.sh" "$corpus"
cmake -S "$repo" -B "$repo/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAV_TESTS=OFF >/dev/null
ninja -C "$repo/build-bench" bench_blocksort >/dev/null
for mib in $sizes; do
  "$repo/build-bench/bench/blocksort/bench_blocksort" "$corpus" -b "$mib" -r 3
done
