#!/bin/sh
# Runs bench_tables several times (each run packs once, with a cold result
# cache) over up to 100,000 small files of a Debian package tree (/usr by
# default) and prints every run's line; take the medians.
# Usage: bench/tables/run_bench.sh [build-dir [runs [root [tier]]]]
set -e
build="${1:-build}"
runs="${2:-5}"
root="${3:-/usr}"
tier="${4:-fast}"
ninja -C "$build" bench_tables >/dev/null
echo "load: $(uptime)"
i=0
while [ "$i" -lt "$runs" ]; do
  "$build/bench/tables/bench_tables" "$root" 100000 16384 "$tier"
  i=$((i + 1))
done
