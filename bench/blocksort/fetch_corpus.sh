#!/bin/sh
# Fetches the block-sorting benchmark corpus: Debian packages unpacked into a
# cache folder outside the repository, then two file sets made of them:
#   text/   documentation, man pages, plain text and HTML
#   source/ source code
# Usage: fetch_corpus.sh [folder]   (default: $HOME/.cache/kav-bench)
# Idempotent: packages already unpacked are not fetched again.
set -eu

root=${1:-"$HOME/.cache/kav-bench"}
mkdir -p "$root/tree"
root=$(cd "$root" && pwd)

text_packages="python3.11-doc manpages manpages-dev perl-doc debian-reference-en"
source_packages="libpython3.11-stdlib perl-modules-5.36 linux-libc-dev libstdc++-12-dev golang-1.19-src"

# Fetching and unpacking is the benchmark corpus's own (ROOT/tree/PACKAGE).
unpack() {
  python3 "$(dirname "$0")/../corpus/corpus.py" unpack --root "$root" "$@"
}

# collect SET PATTERN PACKAGES...: copies the matching regular files of the
# packages into SET (names flattened, man pages uncompressed).
collect() {
  set_dir="$root/$1"
  pattern=$2
  shift 2
  [ -e "$set_dir/.done" ] && return 0
  rm -rf "$set_dir"
  mkdir -p "$set_dir"
  for p in "$@"; do
    find "$root/tree/$p" -type f | grep -E "$pattern" | LC_ALL=C sort | while read -r f; do
      name=$(echo "${f#"$root/tree/"}" | tr '/' '_')
      case "$f" in
        *.gz) gzip -dc "$f" > "$set_dir/${name%.gz}" ;;
        *) cp "$f" "$set_dir/$name" ;;
      esac
    done
  done
  touch "$set_dir/.done"
}

unpack $text_packages $source_packages
collect text '(\.html|\.txt|\.pod|/man/.*\.[1-9][a-z]*(\.gz)?)$' $text_packages
collect source '(\.py|\.pm|\.pl|\.h|\.go)$' $(echo "$source_packages" | sed 's/golang-1.19-src//')
# Go's sources without their test data keep the set within a few tens of MB.
if [ ! -e "$root/source/.go-done" ]; then
  find "$root/tree/golang-1.19-src/usr/share/go-1.19/src" -name '*.go' ! -path '*/testdata/*' \
    ! -name '*_test.go' | LC_ALL=C sort | while read -r f; do
    cp "$f" "$root/source/$(echo "${f#"$root/tree/"}" | tr '/' '_')"
  done
  touch "$root/source/.go-done"
fi
du -sh "$root/text" "$root/source"
