#!/usr/bin/env bash
# mkav against the tools users would pick instead, class by class: builds the
# corpus (bench/corpus/build_corpus.sh) and mkav (Release, build-bench), then
# compresses each class with mkav at every tier and with the executable-code
# codecs (-codec=kavbin-f, -b, -m; their single-thread speeds from
# bench_kavbin go beside their Speed figure) and, in the same run, with
# 7z -mx9, xz -9e, zstd -19 --long=27 -T8, bzip3 and zpaq -m4 and -m5 (and
# mkav -fast with every content filter off, to show what the filters save); checks
# every round trip and writes compare.md, compare.tsv and compare.png.
# Usage: run_compare.sh [options] [CLASS...]   (default: every class)
#   --small         4 MB per class, to try the scripts out (labelled a smoke test)
#   --mb MB         megabytes per class (default 100)
#   --corpus DIR    corpus cache folder (default $KAV_CORPUS, else ~/.cache/kav-corpus)
#   --mkav PATH     the mkav to measure (default: built here in build-bench)
#   --out DIR       where the results go (default bench/results)
#   --repeat N      runs per tool, taking turns; medians are shown (default 1)
#   --threads N     threads for mkav and zstd (default 8)
#   --tiers LIST    mkav tiers, comma-separated (default fast,balanced,max,supermax)
#   --codecs LIST   mkav codecs for -codec=, comma-separated (default kavbin-f,kavbin-b,kavbin-m)
#   --others LIST   the other tools by name, separated by '|' (default all), e.g. "7z -mx9"
#   --timeout S     seconds one compression or extraction may take (default 3600)
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
corpus_args=()
compare_args=()
classes=()
mkav=""
out="$repo/bench/results"
label=""
while [ $# -gt 0 ]; do
  case "$1" in
    --small) corpus_args+=(--small); label="smoke test on a 4 MB-a-class corpus: not a measurement" ;;
    --mb) corpus_args+=(--mb "$2"); shift ;;
    --corpus) corpus_args+=(--root "$2"); shift ;;
    --mkav) mkav=$2; shift ;;
    --out) out=$2; shift ;;
    --repeat|--threads|--tiers|--codecs|--others|--timeout) compare_args+=("$1" "$2"); shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 1 ;;
    *) classes+=("$1") ;;
  esac
  shift
done

source "$repo/scripts/deps"
kav_install_deps p7zip-full xz-utils zstd bzip3 zpaq gcab gnuplot-nox time tar diffutils

corpus=$("$repo/bench/corpus/build_corpus.sh" "${corpus_args[@]}" "${classes[@]}" | tail -n 1)
cmake -S "$repo" -B "$repo/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAV_TESTS=OFF >/dev/null
if [ -z "$mkav" ]; then
  ninja -C "$repo/build-bench" mkav >/dev/null
  mkav="$repo/build-bench/cli/mkav"
fi
ninja -C "$repo/build-bench" bench_kavbin >/dev/null
compare_args+=(--kavbin-bench "$repo/build-bench/bench/kavbin/bench_kavbin")
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exec python3 "$repo/bench/compare/compare.py" --corpus "$corpus" --mkav "$mkav" --out "$out" \
  --label "$label" "${compare_args[@]}" "${classes[@]}"
