#!/usr/bin/env bash
# The math codec file by file, in one run: every file above 16 KiB of a set
# is packed on its own by mkav -codec=mathcodec-b and -codec=bsc-e2 (one
# thread; each archive tested and extracted byte for byte) and by xz -9e
# (decompressed and compared). One row per file: its size, the region
# kinds the math codec chose (from the MKAV_MATH_DEBUG "mathcodec block:"
# lines), the three sizes and encode and decode MB/s. A file is accepted
# when a kind other than "raw" appears. Per set, the totals over the
# accepted files and their share of all the set's bytes.
# Bar (structured class): accepted files hold at least 40 % of the bytes,
# and over them mathcodec-b is smaller in total than bsc-e2 and xz -9e.
# With --stubs (always for the set "numeric") each file is also coded as a
# bare block by plan_gain, with the numeric planners and without them; the
# two block sizes are added to the row. Bar (numeric): over the accepted
# files mathcodec-b is at least 10 % smaller in total than xz -9e, and the
# planned blocks are smaller in total than the blocks without the planners.
# The set "tables" is coded by plan_gain with table discovery and without
# it instead, and the bytes in table regions are added to the row. Bar
# (tables): table regions hold at least 60 % of the set's bytes; over the
# set mathcodec-b is at least 15 % smaller than xz -9e and smaller than
# bsc-e2, and the blocks with table discovery are smaller in total than
# those without.
# The set "records" is written by make_records.py from the tables class
# (JSON lines and one-line XML records, cells of a column's most common
# value left out) and coded by plan_gain with fields discovery and without
# it; the bytes in fields regions are added to the row. Bar (records):
# fields regions hold at least 80 % of the set's bytes; over the set
# mathcodec-b is at least 25 % smaller than xz -9e, and the blocks with
# fields discovery are smaller in total than those without.
# Usage: bench/mathcodec/files.sh [options] [SET...]   (default: structured)
#   SET           a class of the benchmark corpus (bench/corpus builds it),
#                 "records" (made from the class tables), or a folder (any
#                 argument holding a '/'; one named numeric, tables or
#                 records is measured as that set)
#   --mb MB       megabytes per corpus class (default 100)
#   --corpus DIR  corpus cache folder (default $KAV_CORPUS, else ~/.cache/kav-corpus)
#   --build DIR   build folder whose mkav is measured (default build)
#   --limit N     only the first N files of each set, to try the script out
#   --stubs       add the block sizes with and without the numeric planners
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build"
corpus_args=()
limit=0
stubs=0
sets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --mb) corpus_args+=(--mb "$2"); shift ;;
    --corpus) corpus_args+=(--root "$2"); shift ;;
    --build) build=$2; shift ;;
    --limit) limit=$2; shift ;;
    --stubs) stubs=1 ;;
    -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 1 ;;
    *) sets+=("$1") ;;
  esac
  shift
done
[ ${#sets[@]} -gt 0 ] || sets=(structured)
build="$(cd "$build" && pwd)"

source "$root/scripts/deps"
kav_install_deps xz-utils
ninja -C "$build" -j4 mkav plan_gain >/dev/null
plan_gain="$build/bench/mathcodec/plan_gain"
mkav="$build/cli/mkav"
[ -x "$mkav" ] || mkav="$(find "$build" -name mkav -type f -perm -u+x | head -1)"
work="$(mktemp -d "${TMPDIR:-/tmp}/kav-bench-mathfiles.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The folder of a set: a corpus class (built when missing), the records
# written from the tables class, or a folder.
set_dir() {
  case "$1" in
    */*) (cd "$1" && pwd) ;;
    records)
      python3 "$root/bench/mathcodec/make_records.py" "$work/records" "$(set_dir tables)" >&2
      echo "$work/records" ;;
    *) "$root/bench/corpus/build_corpus.sh" "${corpus_args[@]}" "$1" | tail -n 1 | sed "s|\$|/$1|" ;;
  esac
}

now() { date +%s.%N; }
mbs() { awk "BEGIN {printf \"%.2f\", $1 / 1e6 / ($3 - $2)}"; }
fail() { echo "$*" >&2; exit 1; }

# Packs one file with one mkav codec; prints "size encode-MB/s decode-MB/s".
run_mkav() {
  local file=$1 codec=$2 bytes=$3 log=$4
  local kav="$work/$codec.kav" out="$work/out-$codec"
  rm -rf "$kav" "$out"
  local t0 t1 t2 t3
  t0=$(now)
  MKAV_MATH_DEBUG=1 "$mkav" c -T1 -codec="$codec" "$file" "$kav" >/dev/null 2>"$log" ||
    fail "$codec: packing $file failed"
  t1=$(now)
  "$mkav" t "$kav" >/dev/null || fail "$codec: the archive of $file does not test"
  t2=$(now)
  "$mkav" d -T1 "$kav" "$out" >/dev/null || fail "$codec: $file does not extract"
  t3=$(now)
  cmp -s "$file" "$(find "$out" -type f | head -1)" || fail "$codec: $file does not extract byte for byte"
  echo "$(stat -c %s "$kav") $(mbs "$bytes" "$t0" "$t1") $(mbs "$bytes" "$t2" "$t3")"
}

run_xz() {
  local file=$1 bytes=$2 t0 t1 t2
  t0=$(now); xz -9e -T1 -k -c "$file" >"$work/f.xz"; t1=$(now)
  xz -d -c "$work/f.xz" | cmp -s - "$file" || fail "xz: $file does not round-trip"
  t2=$(now)
  echo "$(stat -c %s "$work/f.xz") $(mbs "$bytes" "$t0" "$t1") $(mbs "$bytes" "$t1" "$t2")"
}

# The region kinds of the "mathcodec block:" lines, distinct, joined by '+'.
kinds_of() {
  sed -n 's/^mathcodec block: [^,]*, \([^,]*\), streams.*/\1/p' "$1" | tr '+' '\n' | sort -u | paste -sd+ -
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for set in "${sets[@]}"; do
  dir=$(set_dir "$set")
  mapfile -t files < <(find "$dir" -type f -size +16k | LC_ALL=C sort)
  [ "$limit" -gt 0 ] && files=("${files[@]:0:$limit}")
  [ ${#files[@]} -gt 0 ] || fail "$set: no files above 16 KiB in $dir"
  echo
  echo "## $set ($dir)"
  echo
  # A folder named like a set is measured as that set.
  kind=${set%/}
  kind=${kind##*/}
  with_stubs=$stubs
  [ "$kind" = numeric ] && with_stubs=1
  gain_args=()
  # A discovery set: the name of its regions, which is its plan_gain switch.
  regions=""
  case "$kind" in
    tables) regions=table; gain_args=(--tables) ;;
    records) regions=fields; gain_args=(--fields) ;;
  esac
  [ -n "$regions" ] && with_stubs=1
  printf '| file | bytes | kinds | mathcodec-b | bsc-e2 | xz -9e | enc MB/s (m b x) | dec MB/s (m b x) |'
  if [ -n "$regions" ]; then
    printf ' block | block without %s discovery | %s bytes |' "$regions" "$regions"
  elif [ "$with_stubs" = 1 ]; then
    printf ' block planned | block stubs |'
  fi
  printf '\n|---|---:|---|---:|---:|---:|---|---|'
  [ "$with_stubs" = 1 ] && printf -- '---:|---:|'
  [ -n "$regions" ] && printf -- '---:|'
  printf '\n'
  : >"$work/rows"
  for f in "${files[@]}"; do
    bytes=$(stat -c %s "$f")
    # Assignments, so that a failed round trip ends the run.
    m=$(run_mkav "$f" mathcodec-b "$bytes" "$work/math.log")
    kinds=$(kinds_of "$work/math.log")
    b=$(run_mkav "$f" bsc-e2 "$bytes" "$work/bsc.log")
    x=$(run_xz "$f" "$bytes")
    read -r ms me md <<<"$m"
    read -r bs be bd <<<"$b"
    read -r xs xe xd <<<"$x"
    accepted=0
    tr '+' '\n' <<<"$kinds" | grep -qvx -e raw -e refused -e '' && accepted=1
    ps=0 ss=0 ts=0 extra=""
    if [ "$with_stubs" = 1 ]; then
      g=$("$plan_gain" "${gain_args[@]}" "$f") || fail "plan_gain: $f"
      read -r _ ps ss ts <<<"$g"
      extra=" $ps | $ss |"
      [ -n "$regions" ] && extra="$extra $ts |"
    fi
    echo "$bytes $accepted $ms $bs $xs $ps $ss ${ts:-0}" >>"$work/rows"
    echo "| ${f#"$dir"/} | $bytes | ${kinds:-none} | $ms | $bs | $xs | $me $be $xe | $md $bd $xd |$extra"
  done
  awk -v set="$set" -v kind="$kind" -v stubs="$with_stubs" '
    { all += $1; am += $3; ab += $4; ax += $5; ap += $6; as += $7; at += $8 }
    $2 == 1 { n++; acc += $1; m += $3; b += $4; x += $5; p += $6; s += $7 }
    END {
      if (kind == "tables") {
        printf "\n%s: %d files, %d bytes, %d of them in table regions (%.1f %%)\n", set, NR, all, at,
          all ? 100 * at / all : 0
        printf "all files: mathcodec-b %d, bsc-e2 %d, xz -9e %d bytes\n", am, ab, ax
        printf "all files as bare blocks: with table discovery %d, without it %d bytes\n", ap, as
        printf "bar (60 %% in tables, mathcodec-b 15 %% below xz -9e and below bsc-e2, tables pay): %s\n",
          (at >= 0.6 * all && am <= 0.85 * ax && am < ab && ap < as) ? "met" : "missed"
        exit
      }
      if (kind == "records") {
        printf "\n%s: %d files, %d bytes, %d of them in fields regions (%.1f %%)\n", set, NR, all, at,
          all ? 100 * at / all : 0
        printf "all files: mathcodec-b %d, bsc-e2 %d, xz -9e %d bytes\n", am, ab, ax
        printf "all files as bare blocks: with fields discovery %d, without it %d bytes\n", ap, as
        printf "bar (80 %% in fields, mathcodec-b 25 %% below xz -9e, fields pay): %s\n",
          (at >= 0.8 * all && am <= 0.75 * ax && ap < as) ? "met" : "missed"
        exit
      }
      printf "\n%s: %d of %d files accepted, %d of %d bytes (%.1f %%)\n", set, n, NR, acc, all, all ? 100 * acc / all : 0
      if (n == 0) { print "no file accepted"; exit }
      printf "accepted files: mathcodec-b %d, bsc-e2 %d, xz -9e %d bytes\n", m, b, x
      if (kind == "numeric") {
        printf "accepted files as bare blocks: planned %d, without the planners %d bytes\n", p, s
        printf "bar (mathcodec-b 10 %% below xz -9e, planned below unplanned): %s\n",
          (m <= 0.9 * x && p < s) ? "met" : "missed"
        exit
      }
      if (stubs == 1) printf "accepted files as bare blocks: planned %d, without the planners %d bytes\n", p, s
      printf "bar (40 %% of the bytes accepted, mathcodec-b smallest over them): %s\n",
        (acc >= 0.4 * all && m < b && m < x) ? "met" : "missed"
    }' "$work/rows"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
