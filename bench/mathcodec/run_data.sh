#!/usr/bin/env bash
# The math codec on real binary data, in one run: the record set (the
# .rela.dyn and .dynsym sections of libLLVM-14, cut out with objcopy) and
# the raster set (the 16-bit photograph hdr_room.png of libjxl-testdata as
# raw big-endian samples, the PNM header cut off) are each packed by mkav
# with "mathcodec" and "mathcodec-b" (one thread, the archive tested and
# extracted byte for byte) and by xz -9e and zstd -19; the photograph's
# grey plane (ppmtopgm) is a third set, and the tuple sets of
# make_tuples.py are two more: "packages" (the installed-package list) and
# "tables" (one record stream per CSV or tab-separated table of the
# benchmark corpus's structured class, from the corpus cache; bench/corpus
# builds it). Prints sizes and
# single-thread encode and decode MB/s. Bar: "mathcodec" smaller than both
# xz -9e and zstd -19 on each set.
# Usage: bench/mathcodec/run_data.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"

source "$root/scripts/deps"
kav_install_deps binutils libllvm14 libjxl-testdata netpbm xz-utils zstd
ninja -C "$build" -j4 mkav >/dev/null
mkav="$build/cli/mkav"
[ -x "$mkav" ] || mkav="$(find "$build" -name mkav -type f -perm -u+x | head -1)"
work="$(mktemp -d "${TMPDIR:-/tmp}/kav-bench-mathdata.XXXXXX")"
trap 'rm -rf "$work"' EXIT

source "$root/bench/mathcodec/data_sets.sh"
gather_math_sets "$work"
corpus="${KAV_CORPUS:-$HOME/.cache/kav-corpus}/tree"
structured=(python3-sklearn python3-statsmodels opencv-data unicode-data iso-codes hwdata python3-botocore)
python3 "$root/bench/mathcodec/make_tuples.py" "$work/tuples" "${structured[@]/#/$corpus/}"
mkdir -p "$work/packages"
mv "$work/tuples/packages.tup" "$work/packages/"
sets=(record raster grey packages)
if compgen -G "$work/tuples/tables/*.tup" >/dev/null; then
  mv "$work/tuples/tables" "$work/tables"
  sets+=(tables)
else
  echo "no tables in $corpus: the tables set is left out (bench/corpus/build_corpus.sh makes them)" >&2
fi

now() { date +%s.%N; }
mbs() { awk "BEGIN {printf \"%.2f\", $1 / 1e6 / ($3 - $2)}"; }
echo "load before: $(uptime | sed 's/.*load average: //')"
printf '| set | bytes | coder | size | encode MB/s | decode MB/s |\n|---|---:|---|---:|---:|---:|\n'
for set in "${sets[@]}"; do
  files=("$work/$set"/*)
  bytes=$(cat "${files[@]}" | wc -c)
  cat "${files[@]}" >"$work/$set.cat"
  for codec in mathcodec mathcodec-b; do
    rm -rf "$work/out" "$work/$set-$codec.kav"
    t0=$(now)
    MKAV_MATH_DEBUG=1 "$mkav" c -T1 -codec="$codec" "${files[@]}" "$work/$set-$codec.kav" \
      >/dev/null 2>"$work/$set-$codec.log"
    t1=$(now)
    "$mkav" t "$work/$set-$codec.kav" >/dev/null
    t2=$(now)
    "$mkav" d -T1 "$work/$set-$codec.kav" "$work/out" >/dev/null
    t3=$(now)
    for f in "${files[@]}"; do
      cmp -s "$f" "$(find "$work/out" -name "$(basename "$f")" | head -1)" ||
        { echo "$codec: $f does not extract byte for byte" >&2; exit 1; }
    done
    size=$(stat -c %s "$work/$set-$codec.kav")
    echo "| $set | $bytes | $codec | $size | $(mbs "$bytes" "$t0" "$t1") | $(mbs "$bytes" "$t2" "$t3") |"
    grep -h "mathcodec block" "$work/$set-$codec.log" | sed 's/^/    /' >&2
  done
  t0=$(now); xz -9e -T1 -k -c "$work/$set.cat" >"$work/$set.xz"; t1=$(now)
  xz -d -c "$work/$set.xz" >/dev/null; t2=$(now)
  echo "| $set | $bytes | xz -9e | $(stat -c %s "$work/$set.xz") | $(mbs "$bytes" "$t0" "$t1") | $(mbs "$bytes" "$t1" "$t2") |"
  t0=$(now); zstd -19 -T1 -q -c "$work/$set.cat" >"$work/$set.zst"; t1=$(now)
  zstd -d -q -c "$work/$set.zst" >/dev/null; t2=$(now)
  echo "| $set | $bytes | zstd -19 | $(stat -c %s "$work/$set.zst") | $(mbs "$bytes" "$t0" "$t1") | $(mbs "$bytes" "$t1" "$t2") |"
done
echo "load after: $(uptime | sed 's/.*load average: //')"
