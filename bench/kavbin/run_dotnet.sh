#!/usr/bin/env bash
# The .NET filter against no filter and against 7z -mx9, in one run: the .NET
# assemblies of the benchmark corpus's pe class (bench/corpus), each coded as a
# KBIN stream ("cm", profile 2) with the dotnet filter and with none by
# bench_kavbin_dotnet (which checks both round trips), then all of them packed
# into one archive by 7z a -mx9 (which 7z t checks). Writes the table and the
# targets: the dotnet total at least 2 % below the total without a filter, and
# below the 7z archive. Takes well under a minute on 4 threads.
# Usage: bench/kavbin/run_dotnet.sh [PE_FOLDER [BUILD_DIR [RESULT_FILE]]]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
pe="${1:-${KAV_CORPUS:-$HOME/.cache/kav-corpus}/100mb/pe}"
build="$(cd "${2:-$root/build}" && pwd)"
result="${3:-$root/bench/results/kavbin-dotnet.md}"
workers=4

source "$root/scripts/deps"
kav_install_deps p7zip-full
[ -d "$pe" ] || { echo "no folder $pe (bench/corpus/build_corpus.sh pe builds it)" >&2; exit 1; }
ninja -C "$build" -j"$workers" bench_kavbin_dotnet >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/kav-bench-dotnet.XXXXXX")"
trap 'rm -rf "$work"' EXIT

load="$(uptime | sed 's/.*load average: //')"
"$build/bench/kavbin/bench_kavbin_dotnet" "$pe" "$work/list" "$workers" >"$work/table"
read -r raw dotnet none < <(sed -n 's/^totals //p' "$work/table")
7z a -bd -mx9 "$work/all.7z" "@$work/list" >/dev/null
7z t -bd "$work/all.7z" >/dev/null && tested=yes || tested=no
seven=$(stat -c %s "$work/all.7z")
version="$(7z | sed -n '/^7-Zip/{s/ *:.*//;p;q}')"
count=$(wc -l <"$work/list")

pct() { awk "BEGIN {printf \"%+.2f\", ($1 / $2 - 1) * 100}"; }
judge() { awk "BEGIN {print ($1) ? \"yes\" : \"no\"}"; }
{
  echo "# kavbin: the .NET filter"
  echo
  echo "The $count .NET assemblies of the pe class (${pe/#$HOME/\~}, $raw bytes), each coded"
  echo "on its own as a KBIN stream (\"cm\", profile 2, one thread per stream) with the dotnet"
  echo "filter and with none; both streams of every file decode back. $version (7z a -mx9)"
  echo "packs all of them into one archive in the same run. Commit"
  echo "$(git -C "$root" rev-parse --short HEAD), $(nproc) cores, load before the run $load."
  echo
  grep -v '^totals ' "$work/table"
  echo
  echo "| totals | bytes | against no filter |"
  echo "|---|---:|---:|"
  echo "| input | $raw | |"
  echo "| kavbin cm, profile 2, dotnet filter | $dotnet | $(pct "$dotnet" "$none") % |"
  echo "| kavbin cm, profile 2, no filter | $none | |"
  echo "| 7z a -mx9, one archive | $seven | $(pct "$seven" "$none") % |"
  echo
  echo "| target | result |"
  echo "|---|---|"
  echo "| dotnet filter at least 2 % smaller than no filter | $(judge "$dotnet <= $none * 0.98") |"
  echo "| dotnet filter smaller than 7z -mx9 ($(pct "$dotnet" "$seven") %) | $(judge "$dotnet < $seven") |"
  echo "| 7z t | $tested |"
} | tee "$result"
