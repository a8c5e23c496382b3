#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Shrinks 24-megapixel photos whose Exif is hostile (loops, counts in the billions) with their
# metadata carried and without, and prints each run's peak memory and time (GNU time); checks
# the goal: within 200 MB and 3 s, with the picture written.
#   bash bench/hostile/metadata.sh [BUILD_DIR]      (default: build-bench, configured in Release)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench}"
if [[ ! -x "$build/bench/hostile_make_metadata" || ! -x "$build/batch/pixolind-shrink" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXOLIND_BUILD_GUI=OFF >/dev/null
  ninja -C "$build" -j2 hostile_make_metadata pixolind-shrink >/dev/null
fi
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
export HOME="$data/home" XDG_CONFIG_HOME="$data/home/.config"
mkdir -p "$data/files" "$HOME"
"$build/bench/hostile_make_metadata" "$data/files"

printf '| file | metadata | peak | time | output |\n|---|---|--:|--:|---|\n'
missed=0
for file in "$data"/files/*.jpg; do
  for mode in all none; do
    rm -f "$data/files/compres_"*
    read -r kb seconds < <(/usr/bin/time -f '%M %e' "$build/batch/pixolind-shrink" --format jpeg --metadata "$mode" \
      "$file" 2>&1 >/dev/null | tail -n 1)
    output="written"
    [[ -s "$data/files/compres_$(basename "$file")" ]] || output="MISSING"
    printf '| %s | %s | %.1f MB | %s s | %s |\n' "$(basename "$file")" "$mode" "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')" \
      "$seconds" "$output"
    if [[ "$output" != written ]] || awk -v k="$kb" -v s="$seconds" 'BEGIN { exit !(k > 200 * 1024 || s > 3) }'; then
      missed=1
    fi
  done
done
if ((missed)); then
  echo "Goal missed: a photo with hostile Exif needs more than 200 MB or 3 s, or is not written"
  exit 1
fi
echo "Goal met: every photo with hostile Exif is shrunk within 200 MB and 3 s"
