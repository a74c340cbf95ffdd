#!/usr/bin/env bash
# Speculative coding on a real folder: each tier compressed with speculation
# on and with MKAV_NO_SPECULATION=1, on 1 thread and on 8, the two runs taking
# turns. The archives must be byte-identical; the bar is the median wall time
# with speculation no longer than without it. Prints one line per round and
# a median line per tier and thread count.
# Usage: bench/speculation/run.sh [FOLDER [ROUNDS [TIERS]]]
#   FOLDER  default: the structured class of the 100 MB corpus
#   ROUNDS  runs of each form (default 3)
#   TIERS   comma-separated (default fast,balanced,max)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
corpus="${KAV_CORPUS:-$HOME/.cache/kav-corpus}"
folder="${1:-$corpus/100mb/structured}"
rounds="${2:-3}"
tiers="${3:-fast,balanced,max}"
[ -d "$folder" ] || { echo "no folder $folder (bench/corpus/build_corpus.sh builds the corpus)" >&2; exit 1; }
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAV_TESTS=OFF >/dev/null
ninja -C "$root/build-bench" mkav >/dev/null
mkav="$root/build-bench/cli/mkav"
work="$(mktemp -d "${TMPDIR:-/tmp}/kav-bench-spec.XXXXXX")"
trap 'rm -rf "$work"' EXIT

source "$root/bench/timing.sh"

# Compresses the folder into $work/$1.kav with the rest of the arguments;
# prints the wall seconds.
timed() {
  local out="$work/$1.kav"
  shift
  rm -f "$out"
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  awk "BEGIN {print $t1 - $t0}"
}

echo "folder: $folder ($(du -sb "$folder" | cut -f1) bytes); load: $(cut -d' ' -f1-3 /proc/loadavg)"
for tier in ${tiers//,/ }; do
  for threads in 1 8; do
    : >"$work/on"; : >"$work/off"
    for r in $(seq "$rounds"); do
      args=(c "-$tier" "-T$threads" "$folder")
      timed on "$mkav" "${args[@]}" "$work/on.kav" >>"$work/on"
      timed off env MKAV_NO_SPECULATION=1 "$mkav" "${args[@]}" "$work/off.kav" >>"$work/off"
      cmp -s "$work/on.kav" "$work/off.kav" || { echo "-$tier -T$threads: the archives differ" >&2; exit 1; }
      echo "-$tier -T$threads round $r: speculation $(tail -1 "$work/on") s, none $(tail -1 "$work/off") s, $(stat -c %s "$work/on.kav") bytes each"
    done
    "$mkav" t "$work/on.kav" >/dev/null
    on=$(median <"$work/on"); off=$(median <"$work/off")
    echo "-$tier -T$threads median: speculation $on s, none $off s, ratio $(awk "BEGIN {printf \"%.3f\", $on / $off}") (bar: at most 1.000); archives identical"
  done
done
