#!/usr/bin/env bash
# Context-mixing benchmark: joins the first MiB (default 16) of each file set
# (text and source of the benchmark corpus, executables and shared libraries
# of this system), codes each with kavcm-bal, kavcm-max and kavcm-super and,
# in the same run, with xz -9, bzip3 and zpaq methods 4 and 5 (zpaq -m5 is
# the bar kavcm-super is held to), all single-threaded; prints
# sizes and speeds (kavcm: thread CPU time; the tools: wall time) and the load.
# Usage: bench/kavcm/run_bench.sh [corpus-folder] [MiB]
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
corpus=${1:-"$HOME/.cache/kav-bench"}
mib=${2:-16}

source "$repo/scripts/deps"
kav_install_deps zpaq bzip3 xz-utils
"$repo/bench/blocksort/fetch_corpus.sh" "$corpus"
cmake -S "$repo" -B "$repo/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAV_TESTS=OFF >/dev/null
ninja -C "$repo/build-bench" bench_kavcm >/dev/null
bench="$repo/build-bench/bench/kavcm/bench_kavcm"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bytes=$((mib * 1048576))

join_files() {  # join_files OUT FILE...: the first $bytes of the files joined
  local out=$1
  shift
  # xargs stops at the first cat that head's early exit kills.
  printf '%s\0' "$@" | xargs -0 cat 2>/dev/null | head -c "$bytes" >"$out" || true
}
join_files "$work/text" "$corpus"/text/*
join_files "$work/source" "$corpus"/source/*
mapfile -t elfs < <(find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f \
  \( -perm -u+x -o -name '*.so*' \) | LC_ALL=C sort)
join_files "$work/exe" "${elfs[@]}"

now() { date +%s.%N; }
# tool NAME SET PACKED COMPRESS DECOMPRESS: runs the two commands (with $in,
# $out = $work/PACKED and $dir set) and prints one line like bench_kavcm's.
tool() {
  local name=$1 set=$2 pack=$4 unpack=$5
  in="$work/$set" out="$work/$3" dir="$work/unpacked"
  rm -rf "$out" "$dir" && mkdir -p "$dir"
  local t0 t1 t2
  t0=$(now)
  eval "$pack"
  t1=$(now)
  eval "$unpack"
  t2=$(now)
  local n m
  n=$(stat -c %s "$in")
  m=$(stat -c %s "$out")
  awk -v name="$name" -v n="$n" -v m="$m" -v t0="$t0" -v t1="$t1" -v t2="$t2" 'BEGIN {
      printf "%-14s %12d -> %10d  %6.3f bpc  enc %6.2f MB/s  dec %6.2f MB/s\n",
             name, n, m, 8 * m / n, n / 1e6 / (t1 - t0), n / 1e6 / (t2 - t1) }'
}

echo "load before: $(uptime)"
for set in text source exe; do
  kind=binary
  [ "$set" = exe ] || kind=text
  echo "== $set ($kind)"
  "$bench" "$work/$set" "$kind" 1 kavcm-bal kavcm-max kavcm-super
  tool "xz -9" "$set" packed.xz 'xz -9 -T1 -c "$in" >"$out"' 'xz -d -T1 -c "$out" >/dev/null'
  tool "bzip3" "$set" packed.bz3 'bzip3 -e -j 1 -c "$in" >"$out"' 'bzip3 -d -j 1 -c "$out" >/dev/null'
  for m in 4 5; do
    tool "zpaq -m$m" "$set" packed.zpaq \
      '(cd "$work" && zpaq a "$out" "$set" -method '$m' -threads 1 >/dev/null 2>&1)' \
      '(cd "$dir" && zpaq x "$out" -threads 1 >/dev/null 2>&1)'
  done
done
echo "load after: $(uptime)"
