#!/usr/bin/env bash
# Whether more threads are ever slower than one when testing and extracting:
# times `t` and `d` of ARCHIVE at each -T given (median wall seconds of three
# runs, run in turn so that drift spreads over every column) and, on Linux,
# counts the threads a `t` starts (strace -f -c, clone and clone3 calls).
# Timings depend on what else the machine runs: pin with taskset and repeat.
# Usage: bench/threads/run.sh ARCHIVE [THREADS...]   (default 1 8); MKAV
#        names the program as a command line (default build/cli/mkav;
#        "wine build-windows/engine/cli/mkav.exe" for the Windows one).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
read -r -a mkav <<< "${MKAV:-$here/build/cli/mkav}"
archive=$1
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 8)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Wall seconds of one run of the command.
wall() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}

median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

printf '| command |'; for n in "${counts[@]}"; do printf ' -T%s (s) |' "$n"; done; printf '\n'
printf '|---|'; for _ in "${counts[@]}"; do printf '%s|' '---'; done; printf '\n'
for op in t d; do
  declare -A runs=()
  for round in 1 2 3; do
    for n in "${counts[@]}"; do
      rm -rf "$work/out"
      if [ "$op" = t ]; then
        runs[$n]+=" $(wall "${mkav[@]}" t "-T$n" "$archive")"
      else
        runs[$n]+=" $(wall "${mkav[@]}" d "-T$n" "$archive" "$work/out")"
      fi
    done
  done
  printf '| %s |' "$op"
  for n in "${counts[@]}"; do
    read -r -a list <<< "${runs[$n]}"
    printf ' %.2f |' "$(median "${list[@]}")"
  done
  printf '\n'
  unset runs
done

if [ "${mkav[0]}" != wine ] && command -v strace > /dev/null; then
  for n in "${counts[@]}"; do
    started=$(strace -f -c -e trace=clone,clone3 "${mkav[@]}" t "-T$n" "$archive" 2>&1 > /dev/null |
              awk '$NF == "clone" || $NF == "clone3" {s += $4} END {print s + 0}')
    echo "t -T$n started $started threads"
  done
fi
