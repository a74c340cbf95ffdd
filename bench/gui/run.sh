#!/usr/bin/env bash
# The graphical program against the console program on the same tree: one
# compression at the default tier ("balanced") and the default threads
# through the scripted mkav_gui (its window on Xvfb, Compress clicked, the
# program closed when the job ends) and through `mkav c`, interleaved, with
# the median wall times. The bar: the graphical run within 10 % of the
# console run.
# Usage: bench/gui/run.sh [BUILD_DIR [MIB [ROUNDS]]]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
mib="${2:-300}"
rounds="${3:-3}"
ninja -C "$build" mkav mkav_gui_scripted >/dev/null
mkav="$build/cli/mkav"
gui="$build/tests/gui/mkav_gui_scripted"
work="$(mktemp -d "${TMPDIR:-/tmp}/kav-bench-gui.XXXXXX")"
xpid=""
trap '[ -n "$xpid" ] && kill "$xpid"; rm -rf "$work"' EXIT

source "$root/bench/timing.sh"

# A tree of real files (documentation, libraries, programs) up to MIB MiB.
mkdir -p "$work/tree"
limit=$((mib * 1048576))
find /usr/share/doc /usr/lib/x86_64-linux-gnu /usr/bin -type f -size -20M 2>/dev/null | sort |
  while read -r f; do
    s=$(stat -c %s "$f")
    total=$(( ${total:-0} + s ))
    [ "$total" -gt "$limit" ] && break
    mkdir -p "$work/tree$(dirname "$f")"
    cp "$f" "$work/tree$f"
  done || true  # the listing ends early when the tree is full
echo "tree: $(du -sb "$work/tree" | cut -f1) bytes; load: $(uptime | sed 's/.*load average: //')"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xpid=$!
while [ ! -s "$work/display" ]; do sleep 0.1; done
display=$(cat "$work/display")
printf 'frames 5\nmove 752 746\nframes 2\ndown\nframes 2\nup\nframes 2\nwait-idle\n' >"$work/script"

: >"$work/console"; : >"$work/gui"
for r in $(seq "$rounds"); do
  rm -f "$work/tree.kav"
  t0=$(now); "$mkav" c "$work/tree" "$work/tree.kav" >/dev/null; t1=$(now)
  awk "BEGIN {print $t1 - $t0}" >>"$work/console"
  console_size=$(stat -c %s "$work/tree.kav")
  rm -f "$work/tree.kav"
  t0=$(now)
  DISPLAY=":$display" SDL_VIDEODRIVER=x11 MKAV_GUI_SCRIPT="$work/script" "$gui" --compress "$work/tree" >/dev/null
  t1=$(now)
  awk "BEGIN {print $t1 - $t0}" >>"$work/gui"
  echo "round $r: console $(tail -1 "$work/console") s ($console_size bytes), graphical $(tail -1 "$work/gui") s ($(stat -c %s "$work/tree.kav") bytes)"
done
c=$(median <"$work/console"); g=$(median <"$work/gui")
echo "median: console $c s, graphical $g s, ratio $(awk "BEGIN {printf \"%.3f\", $g / $c}") (bar: at most 1.100)"
