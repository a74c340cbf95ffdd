#!/usr/bin/env bash
# Single-thread speed of kavcm-bal, kavcm-max, kavcm-super and bsc-e2 in two
# builds side by side: this tree (build-bench, Release) against REF, whose
# source is exported and built with this tree's bench program. Both code the
# first MiB of each class of the benchmark corpus (text and ELF unless told);
# the builds take turns, ROUNDS runs each; the table gives medians of the
# thread CPU time, after/before, and whether both builds coded the same
# bytes. The load is printed before and after. On a shared machine the
# medians of two copies of the same build can differ by a fifth and more;
# the best run of each side ("best x", the ratio of the fastest runs) is
# what other programs slow down least: compare with a control run of the
# same build on both sides (--before with a copy of this tree's program).
# Usage: compare_builds.sh [options]
#   --ref REF       the commit to compare with (default main)
#   --before BENCH  a bench_kavcm built already, instead of building REF
#   --corpus DIR    a folder with text/ and elf/ (default: bench/corpus, 40 MB)
#   --mib N         MiB of each class (default 8)
#   --rounds N      runs of each build (default 3)
#   --calls N       calls of each codec per run, the median counted (default 1);
#                   from the second call on, a codec may find the memory its
#                   tables had in the call before
#   --codecs LIST   codecs, space-separated (default "kavcm-bal kavcm-max kavcm-super bsc-e2")
#   --sets LIST     corpus classes, space-separated (default "text elf"); text,
#                   source and structured are coded as text, the others as binary
#   --cpu N         runs both builds on processor N only (default: anywhere)
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
ref=main
before=""
corpus=""
mib=8
rounds=3
calls=1
codecs="kavcm-bal kavcm-max kavcm-super bsc-e2"
sets="text elf"
pin=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ref) ref=$2; shift ;;
    --before) before=$2; shift ;;
    --corpus) corpus=$2; shift ;;
    --mib) mib=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --calls) calls=$2; shift ;;
    --codecs) codecs=$2; shift ;;
    --sets) sets=$2; shift ;;
    --cpu) pin=(taskset -c "$2"); shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 1 ;;
  esac
  shift
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$repo" -B "$repo/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAV_TESTS=OFF >/dev/null
ninja -C "$repo/build-bench" bench_kavcm >/dev/null
after="$repo/build-bench/bench/kavcm/bench_kavcm"
if [ -z "$before" ]; then
  commit=$(git -C "$repo" rev-parse "$ref")
  src="$repo/build-ref/src-$commit"
  if [ ! -d "$src" ]; then
    mkdir -p "$src"
    git -C "$repo" archive "$commit" | tar -x -C "$src"
  fi
  cp "$repo/bench/kavcm/bench_kavcm.cpp" "$src/bench/kavcm/"
  cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAV_TESTS=OFF >/dev/null
  ninja -C "$src/build" bench_kavcm >/dev/null
  before="$src/build/bench/kavcm/bench_kavcm"
fi
if [ -z "$corpus" ]; then
  # shellcheck disable=SC2086  # one word per class
  corpus=$("$repo/bench/corpus/build_corpus.sh" --mb 40 $sets | tail -n 1)
fi

for set in $sets; do
  find "$corpus/$set" -type f -print0 | LC_ALL=C sort -z | xargs -0 cat 2>/dev/null |
    head -c $((mib * 1048576)) >"$work/$set" || true
done

echo "load before: $(uptime)"
for round in $(seq "$rounds"); do
  for set in $sets; do
    kind=binary
    case $set in text | source | structured) kind=text ;; esac
    for side in before after; do
      bench=$before
      [ "$side" = after ] && bench=$after
      # shellcheck disable=SC2086  # one word per codec
      "${pin[@]}" "$bench" "$work/$set" "$kind" "$calls" $codecs |
        awk -v set="$set" -v side="$side" '{ print set, $1, side, $8, $11, $13 }' >>"$work/runs"
    done
  done
done
echo "load after: $(uptime)"

# Medians and best runs by set, codec and side; MB/s of encode and decode,
# thread CPU time.
awk '
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) {
      t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
    }
    return v[int((n + 1) / 2)]
  }
  function best(list,   v, n, i, b) {
    n = split(list, v, " ")
    b = v[1]
    for (i = 2; i <= n; ++i) if (v[i] + 0 > b + 0) b = v[i]
    return b
  }
  {
    key = $1 " " $2
    if (!(key in seen)) { seen[key] = 1; order[++keys] = key }
    enc[key, $3] = enc[key, $3] " " $4
    dec[key, $3] = dec[key, $3] " " $5
    if (!((key, $3) in hash)) hash[key, $3] = $6
    else if (hash[key, $3] != $6) hash[key, $3] = "varies"
  }
  END {
    printf "%-5s %-12s %9s %9s %6s %6s %9s %9s %6s %6s  %s\n", "set", "codec", "enc bef",
           "enc aft", "x", "best x", "dec bef", "dec aft", "x", "best x", "same bytes"
    for (k = 1; k <= keys; ++k) {
      key = order[k]
      split(key, part, " ")
      eb = median(enc[key, "before"]); ea = median(enc[key, "after"])
      db = median(dec[key, "before"]); da = median(dec[key, "after"])
      ebx = best(enc[key, "after"]) / best(enc[key, "before"])
      dbx = best(dec[key, "after"]) / best(dec[key, "before"])
      printf "%-5s %-12s %9.2f %9.2f %6.2f %6.2f %9.2f %9.2f %6.2f %6.2f  %s\n", part[1], part[2],
             eb, ea, ea / eb, ebx, db, da, da / db, dbx,
             hash[key, "before"] == hash[key, "after"] ? "yes" : "NO"
    }
  }' "$work/runs"
