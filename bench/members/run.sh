#!/usr/bin/env bash
# Member deduplication on a source tree stored beside the same tree as a
# .tar.gz (python's tarfile, gzip by zlib): the -balanced archive of the
# folder against the archive of the tree alone, and the same folder with
# MKAV_NO_MEMBER_DEDUP. Checks that the listing counts at least one part
# duplicate per non-empty tar member and that t and d restore every file.
# The tree: the regular .py files of python's standard library (about 32 MB
# for python 3.11); the run takes a few minutes on 8 threads.
# Usage: bench/members/run.sh [BUILD_DIR [RESULT_FILE]]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
result="${2:-$root/bench/results/members.md}"
ninja -C "$build" mkav >/dev/null
mkav="$build/cli/mkav"
work="$(mktemp -d "${TMPDIR:-/tmp}/kav-bench-members.XXXXXX")"
trap 'rm -rf "$work"' EXIT

members=$(cd "$work" && python3 - <<'PYTHON'
import os, shutil, sys, sysconfig, tarfile
lib = sysconfig.get_paths()['stdlib']
for top, dirs, files in os.walk(lib):
    dirs[:] = sorted(d for d in dirs if d not in ('__pycache__', 'site-packages', 'dist-packages'))
    for name in sorted(files):
        path = os.path.join(top, name)
        if name.endswith('.py') and not os.path.islink(path):
            to = os.path.join('both/py', os.path.relpath(path, lib))
            os.makedirs(os.path.dirname(to), exist_ok=True)
            shutil.copyfile(path, to)
with tarfile.open('both/py.tar.gz', 'w:gz') as t:
    t.add('both/py', arcname='py')
shutil.copytree('both/py', 'tree/py')
print(sum(1 for m in tarfile.open('both/py.tar.gz') if m.isfile() and m.size > 0))
PYTHON
)

compress() {  # folder, archive, environment...
  local folder="$1" archive="$2"
  shift 2
  (cd "$work/$(dirname "$folder")" && env "$@" "$mkav" c -balanced "$(basename "$folder")" >/dev/null)
  mv "$work/$folder.kav" "$work/$archive"
  stat -c %s "$work/$archive"
}
tree=$(compress tree/py tree.kav)
both=$(compress both dedup.kav)
plain=$(compress both plain.kav MKAV_NO_MEMBER_DEDUP=1)
duplicates=$("$mkav" l "$work/dedup.kav" | sed -n 's/.*bytes as parts, \([0-9]*\) of them duplicates.*/\1/p')
"$mkav" t "$work/dedup.kav" >/dev/null && tested=yes || tested=no
"$mkav" d "$work/dedup.kav" "$work/out" >/dev/null && diff -r "$work/both" "$work/out/both" &&
  restored=yes || restored=no

pct() { awk "BEGIN {printf \"%.1f\", ($1 / $2 - 1) * 100}"; }
judge() { awk "BEGIN {print ($1) ? \"yes\" : \"no\"}"; }
{
  echo "# Member deduplication"
  echo
  echo "python $(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])') standard library .py" \
    "files ($(du -sb "$work/tree/py" | cut -f1) bytes, $members non-empty tar members) beside" \
    "py.tar.gz ($(stat -c %s "$work/both/py.tar.gz") bytes); mkav -balanced, commit" \
    "$(git -C "$root" rev-parse --short HEAD), $(nproc) threads."
  echo
  echo "| archive | bytes | against the tree alone |"
  echo "|---|---:|---:|"
  echo "| the tree alone | $tree | |"
  echo "| tree and .tar.gz | $both | +$(pct "$both" "$tree") % |"
  echo "| tree and .tar.gz, MKAV_NO_MEMBER_DEDUP | $plain | +$(pct "$plain" "$tree") % |"
  echo
  echo "| target | result |"
  echo "|---|---|"
  echo "| tree and .tar.gz at most 10 % larger than the tree alone | $(judge "$both <= $tree * 1.10") |"
  echo "| with MKAV_NO_MEMBER_DEDUP at least 60 % larger | $(judge "$plain >= $tree * 1.60") |"
  echo "| part duplicates listed ($duplicates) at least the non-empty members ($members) | $(judge "$duplicates >= $members") |"
  echo "| mkav t | $tested |"
  echo "| mkav d restores every file | $restored |"
} | tee "$result"
