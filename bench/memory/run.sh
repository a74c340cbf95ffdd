#!/usr/bin/env bash
# Peak resident memory of mkav c and d under a memory limit: for each LEVEL:MIB
# pair, compresses FOLDER with -LEVEL -MMIB, extracts the archive with the
# same -M, checks the tree comes back exactly, and prints one table row:
# level, limit, peak of c and of d (/usr/bin/time -v's maximum resident set
# size, in MiB), the same for a file of one byte at -fast under the same -M
# (the program alone: its code, libraries and threads, which -M does not
# count), the peaks less that, wall times, archive size. A MIB of 0 runs
# without -M.
# Timings depend on what else the machine runs; the peaks do not.
# Usage: bench/memory/run.sh FOLDER [LEVEL:MIB...]   (default fast:256
#        balanced:256 max:256 supermax:1100); MKAV names the program
#        (default build/cli/mkav).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
mkav=${MKAV:-"$here/build/cli/mkav"}
folder=$(cd "$1" && pwd)
shift
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(fast:256 balanced:256 max:256 supermax:1100)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a command under /usr/bin/time -v; prints "peak_MiB seconds".
measure() {
  /usr/bin/time -v "$@" > /dev/null 2> "$work/time" || { tail -3 "$work/time" >&2; return 1; }
  awk '/Maximum resident/ {kb = $6} /Elapsed/ {n = split($8, t, ":"); s = 0;
       for (i = 1; i <= n; i++) s = s * 60 + t[i]}
       END {printf "%.0f %.1f\n", kb / 1024, s}' "$work/time"
}

printf 'x' > "$work/one"
printf '| level | -M (MiB) | c peak (MiB) | d peak (MiB) | alone c/d (MiB) | c less alone | d less alone | c time (s) | d time (s) | archive (bytes) |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for run in "${runs[@]}"; do
  level=${run%%:*}
  mib=${run##*:}
  limit=()
  [ "$mib" = 0 ] || limit=("-M$mib")
  # At -fast: a higher level's coder would size its tables even for one byte.
  read -r calone _ < <(measure "$mkav" c -fast "${limit[@]}" -f "$work/one" "$work/one.kav")
  read -r dalone _ < <(measure "$mkav" d "${limit[@]}" -f "$work/one.kav" "$work/one-out")
  read -r cpeak ctime < <(measure "$mkav" c "-$level" "${limit[@]}" -f "$folder" "$work/a.kav")
  read -r dpeak dtime < <(measure "$mkav" d "${limit[@]}" -f "$work/a.kav" "$work/out")
  diff -r "$folder" "$work/out/$(basename "$folder")" > /dev/null || { echo "$run: not exact" >&2; exit 1; }
  printf '| %s | %s | %s | %s | %s/%s | %s | %s | %s | %s | %s |\n' "$level" "$mib" "$cpeak" "$dpeak" \
    "$calone" "$dalone" "$((cpeak - calone))" "$((dpeak - dalone))" "$ctime" "$dtime" \
    "$(stat -c %s "$work/a.kav")"
  rm -rf "$work/out" "$work/a.kav" "$work/one-out" "$work/one.kav"
done
