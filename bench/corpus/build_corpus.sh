#!/usr/bin/env bash
# Builds the benchmark corpus from Debian packages (apt-get download, dpkg -x)
# outside the repository, in classes of about MB megabytes each:
#   text source elf pe image png jpeg deflate jar structured workbook numeric mixed
# (corpus.py beside this script lists the packages and the files each class
# takes). Idempotent: a second run fetches and copies nothing.
# Usage: build_corpus.sh [--small] [--mb MB] [--root DIR] [CLASS...]
#   --mb MB     megabytes per class (default 100)
#   --small     4 MB per class, for trying the scripts out
#   --root DIR  cache folder (default $KAV_CORPUS, else ~/.cache/kav-corpus)
# Prints the corpus folder, DIR/<MB>mb, whose subfolders are the classes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=${KAV_CORPUS:-"$HOME/.cache/kav-corpus"}
mb=100
classes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --small) mb=4 ;;
    --mb) mb=$2; shift ;;
    --root) root=$2; shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 1 ;;
    *) classes+=("$1") ;;
  esac
  shift
done

exec python3 "$here/corpus.py" build --root "$root" --mb "$mb" "${classes[@]}"
