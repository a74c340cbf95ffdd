#!/usr/bin/env bash
# Peak resident memory of many small files: what each file costs to
# compress, extract, list and test, without -M and under it, and whether a
# limit a refusal names holds. Makes the folders of one-line or few-line
# text files, a thousand to a subfolder (200,000 one-line files; 150,000;
# 50,000 files of 1 to 4 lines; and by shapes.py 50,000 files with names of
# 100 to 200 bytes, 200,000 such files, 200,000 files under 8 levels of
# folders, 1,000,000 files), then for each program given prints one table
# row per run: the program, the run, the peak (/usr/bin/time -v's maximum
# resident set size, in MiB), the peak less the program alone (the larger
# peak of mkav c -fast and mkav d of a one-byte file under the same -M, as
# run.sh measures it), whether that stays within the -M given, the wall
# time, the archive's size, and the exit code with the limit a refusal
# names. A compression refused for its files is run again under the limit
# it names, and so is an extraction. Extracted trees are checked against
# the folders. Last, for each program: an extraction under -M16 of the
# million files' archive made without -M (by the first program), and one
# under -M2 of a file under 100,000 folders no entry names (deep_file.py).
# 7z a and 7z x of the 200,000 files stand beside them for comparison.
# Timings depend on what else the machine runs; the peaks do not.
# Usage: bench/memory/many_files.sh [[LABEL=]MKAV...]   (default
#        build/cli/mkav); run it with the build before and after a change
#        ("before=/tmp/base/build/cli/mkav after=build/cli/mkav") to see both.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=("$here/build/cli/mkav")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# folder count most_lines: the files, the same for the same count.
make_files() { python3 "$here/tests/support/small_files.py" "$work/$1" "$2" "$3"; }

make_files one200k 200000 1
make_files one150k 150000 1
make_files few50k 50000 4
for shape in names long deep million; do
  python3 "$here/bench/memory/shapes.py" "$work/$shape" "$shape"
done
python3 "$here/bench/memory/deep_file.py" 100000 "$work/deep-file.kav"

# Runs a command under /usr/bin/time -v in $work; prints "peak_MiB seconds
# exit_code", and keeps its standard error in $work/err.
measure() {
  local code=0
  (cd "$work" && /usr/bin/time -v "$@") > /dev/null 2> "$work/time" || code=$?
  grep -v '^\s' "$work/time" | grep -v 'Command exited' > "$work/err" || true
  awk -v code="$code" '/Maximum resident/ {kb = $6} /Elapsed/ {n = split($8, t, ":"); s = 0;
       for (i = 1; i <= n; i++) s = s * 60 + t[i]}
       END {printf "%.0f %.1f %d\n", kb / 1024, s, code}' "$work/time"
}

printf 'x' > "$work/one"
# The program alone under `limit` (empty: none): the larger of its peaks
# compressing and extracting one byte.
alone() {
  local program=$1 limit=$2 c d
  read -r c _ _ < <(measure "$program" c -fast $limit -f one one.kav)
  read -r d _ _ < <(measure "$program" d $limit -f one.kav one-out)
  rm -rf "$work/one.kav" "$work/one-out"
  echo $((c > d ? c : d))
}

# The limit the last refusal named ("-M<n>"), or nothing.
named() { grep -o 'give -M[0-9]*' "$work/err" | head -1 | cut -c6- || true; }

row() {  # name run peak alone limit seconds archive code
  local note="" within=""
  [ "$8" = 0 ] || note=" refused, exit $8: $(grep -o 'need about .*' "$work/err" | head -1)"
  [ -z "$5" ] || within=$( [ $(($3 - $4)) -le "${5#-M}" ] && echo yes || echo NO )
  printf '| %s | %s | %s | %s | %s | %s | %s%s |\n' "$1" "$2" "$3" "$(($3 - $4))" "$within" "$6" \
    "$7" "$note"
}

# One compression and its extraction under `limit` (empty: none), checked;
# a list and a test of the archive without a limit at -fast. A compression
# or an extraction refused for its files is run again under the limit it
# names.
round_trip() {
  local name=$1 program=$2 level=$3 limit=$4 folder=$5 base peak seconds code size given
  base=$(alone "$program" "$limit")
  read -r peak seconds code < <(measure "$program" c "-$level" $limit -f "$folder" a.kav)
  size=$( [ -f "$work/a.kav" ] && stat -c %s "$work/a.kav" || echo -)
  row "$name" "c -$level $limit $folder" "$peak" "$base" "$limit" "$seconds" "$size" "$code"
  if [ "$code" != 0 ]; then
    given=$(named)
    rm -rf "$work/a.kav" "$work/out"
    [ -z "$given" ] || [ "$given" = "$limit" ] || round_trip "$name" "$program" "$level" "$given" "$folder"
    return
  fi
  extract "$name" "$program" "$limit" "$folder" "$size"
  if [ -z "$limit" ] && [ "$level" = fast ]; then
    for command in l t; do
      read -r peak seconds code < <(measure "$program" $command a.kav)
      row "$name" "$command $folder" "$peak" "$base" "" "$seconds" "$size" "$code"
    done
  fi
  rm -rf "$work/a.kav" "$work/out"
}

# Extracts a.kav under `limit`, and again under the limit a refusal names.
extract() {
  local name=$1 program=$2 limit=$3 folder=$4 size=$5 base peak seconds code given
  base=$(alone "$program" "$limit")
  read -r peak seconds code < <(measure "$program" d $limit -f a.kav out)
  row "$name" "d $limit $folder" "$peak" "$base" "$limit" "$seconds" "$size" "$code"
  if [ "$code" = 0 ]; then
    diff -r "$work/$folder" "$work/out/$folder" > /dev/null || { echo "$folder: not exact" >&2; exit 1; }
  else
    given=$(named)
    rm -rf "$work/out"
    [ -z "$given" ] || [ "$given" = "$limit" ] || extract "$name" "$program" "$given" "$folder" "$size"
  fi
}

# An extraction of the archive `archive` under `limit` into a folder of its
# own, and again under the limit a refusal names.
extract_archive() {
  local name=$1 program=$2 limit=$3 archive=$4 base peak seconds code given
  base=$(alone "$program" "$limit")
  read -r peak seconds code < <(measure "$program" d $limit -f "$archive" out)
  row "$name" "d $limit $archive" "$peak" "$base" "$limit" "$seconds" \
    "$(stat -c %s "$work/$archive")" "$code"
  rm -rf "$work/out"
  given=$(named)
  [ "$code" = 0 ] || [ -z "$given" ] || [ "$given" = "$limit" ] ||
    extract_archive "$name" "$program" "$given" "$archive"
}

printf '| program | run | peak (MiB) | less alone | within -M | time (s) | archive (bytes) |\n'
printf '|---|---|---|---|---|---|---|\n'
first=${programs[0]#*=}
(cd "$work" && "$first" c -fast -f million million.kav > /dev/null)
for given in "${programs[@]}"; do
  name=${given%%=*}
  program=${given#*=}
  [ "$name" != "$given" ] || name=$program
  for run in "fast 0 one200k" "balanced 0 one200k" "fast 64 one150k" "fast 64 one200k" \
             "fast 16 few50k" "fast 8 names" "fast 8 long" "fast 8 deep" "fast 64 million"; do
    read -r level mib folder <<< "$run"
    limit=""
    [ "$mib" = 0 ] || limit="-M$mib"
    round_trip "$name" "$program" "$level" "$limit" "$folder"
  done
  extract_archive "$name" "$program" -M16 million.kav
  extract_archive "$name" "$program" -M2 deep-file.kav
done
if command -v 7z > /dev/null; then
  read -r peak seconds code < <(measure 7z a -bd a.7z one200k)
  row 7z "a one200k" "$peak" 0 "" "$seconds" "$(stat -c %s "$work/a.7z")" "$code"
  read -r peak seconds code < <(measure 7z x -bd -oout a.7z)
  row 7z "x one200k" "$peak" 0 "" "$seconds" "$(stat -c %s "$work/a.7z")" "$code"
fi
