#!/usr/bin/env bash
# Recovery record against par2 on the same archive: making a 5 % record
# (ours: recovery::Append; par2 create -r5) and repairing 1 % damage in ten
# runs (ours: Find, Check, Repair; par2 repair), interleaved, with medians.
# Usage: bench/recovery/run.sh [BUILD_DIR [MIB [ROUNDS]]]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
mib="${2:-1024}"
rounds="${3:-3}"
source "$root/scripts/deps"
kav_install_deps par2
ninja -C "$build" bench_recovery >/dev/null
tool="$build/bench/recovery/bench_recovery"
work="$(mktemp -d "${TMPDIR:-/tmp}/kav-bench-recovery.XXXXXX")"
trap 'rm -rf "$work"' EXIT

source "$root/bench/timing.sh"

"$tool" make "$work/a.kav" "$mib"
size=$(stat -c %s "$work/a.kav")
echo "archive: $size bytes; load: $(uptime | sed 's/.*load average: //')"
: >"$work/ours_make"; : >"$work/par2_make"; : >"$work/ours_repair"; : >"$work/par2_repair"
for r in $(seq "$rounds"); do
  "$tool" append "$work/a.kav" "$work/rr.kav" 5 | awk '{print $2}' >>"$work/ours_make"
  mkdir -p "$work/p2"; cp "$work/a.kav" "$work/p2/a.kav"
  t0=$(now); par2 create -q -q -r5 "$work/p2/a.kav" >/dev/null; t1=$(now)
  awk "BEGIN {print $t1 - $t0}" >>"$work/par2_make"

  "$tool" damage "$work/rr.kav" "$size" 10 10 "$r"
  "$tool" damage "$work/p2/a.kav" "$size" 10 10 "$r"
  rm -f "$work/rr.repaired.kav"
  "$tool" repair "$work/rr.kav" "$work/rr.repaired.kav" | awk '{print $2}' >>"$work/ours_repair"
  cmp -n "$size" "$work/rr.repaired.kav" "$work/a.kav"
  t0=$(now); par2 repair -q -q "$work/p2/a.kav.par2" >/dev/null; t1=$(now)
  awk "BEGIN {print $t1 - $t0}" >>"$work/par2_repair"
  cmp "$work/p2/a.kav" "$work/a.kav"
  rm -rf "$work/p2" "$work/rr.kav" "$work/rr.repaired.kav"
  echo "round $r done; load: $(uptime | sed 's/.*load average: //')"
done
for what in make repair; do
  ours=$(median <"$work/ours_$what"); theirs=$(median <"$work/par2_$what")
  printf '%-7s ours %8.3f s   par2 %8.3f s   par2/ours %6.1fx   (runs: %s | %s)\n' "$what" "$ours" "$theirs" \
    "$(awk "BEGIN {print $theirs / $ours}")" "$(tr '\n' ' ' <"$work/ours_$what")" "$(tr '\n' ' ' <"$work/par2_$what")"
done
