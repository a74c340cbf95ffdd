#!/usr/bin/env bash
# The math codec's payloads must not depend on the compiler or the thread
# count: builds mkav with g++ and with clang++ (two build folders) and codes
# the record, raster and grey sets of run_data.sh, plus generated records
# with decimal floats (grid stages), integers 10k + 3 (intgrid stages) and a
# smooth 16-bit raster, with "mathcodec", "mathcodec-b" and "mathcodec-x";
# every archive must be byte for byte the same from both builds, with -T1
# and -T8. Prints one line per archive and exits non-zero on a difference.
# Usage: bench/mathcodec/run_identity.sh [GCC_BUILD_DIR [CLANG_BUILD_DIR]]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
gcc_build="${1:-$root/build}"
clang_build="${2:-$root/build-clang}"

source "$root/scripts/deps"
kav_install_deps binutils libllvm14 libjxl-testdata netpbm python3 clang
[ -f "$gcc_build/CMakeCache.txt" ] ||
  CC=gcc CXX=g++ cmake -S "$root" -B "$gcc_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
[ -f "$clang_build/CMakeCache.txt" ] ||
  CC=clang CXX=clang++ cmake -S "$root" -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$gcc_build" -j4 mkav >/dev/null
ninja -C "$clang_build" -j4 mkav >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/kav-bench-mathid.XXXXXX")"
trap 'rm -rf "$work"' EXIT

source "$root/bench/mathcodec/data_sets.sh"
gather_math_sets "$work"
mkdir -p "$work/generated"
python3 - "$work/generated" <<'PY'
import math, random, struct, sys
out = sys.argv[1]
rng = random.Random(7)
with open(out + "/decimals.bin", "wb") as f:
    for i in range(50000):
        f.write(struct.pack("<dfiH", round(rng.uniform(-5000, 5000), 2),
                            round(rng.uniform(0, 50), 2), 10 * rng.randint(0, 10**8) + 3,
                            rng.randint(0, 3)))
with open(out + "/smooth.raw", "wb") as f:
    for y in range(400):
        for x in range(700):
            v = 20000 + 8000 * math.sin(x / 40.0) * math.cos(y / 31.0) + rng.gauss(0, 30)
            f.write(struct.pack("<H", max(0, min(65535, int(v)))))
PY

status=0
for set in record raster grey generated; do
  for codec in mathcodec mathcodec-b mathcodec-x; do
    for threads in 1 8; do
      for compiler in gcc clang; do
        build="$gcc_build"
        [ "$compiler" = clang ] && build="$clang_build"
        "$build/cli/mkav" c -T"$threads" -codec="$codec" "$work/$set"/* \
          "$work/$set-$codec-T$threads-$compiler.kav" >/dev/null
      done
    done
    reference="$work/$set-$codec-T1-gcc.kav"
    for other in T1-clang T8-gcc T8-clang; do
      if cmp -s "$reference" "$work/$set-$codec-$other.kav"; then
        echo "same: $set $codec $other ($(stat -c %s "$reference") bytes)"
      else
        echo "DIFFERENT: $set $codec $other against T1-gcc"
        status=1
      fi
    done
  done
done
exit "$status"
