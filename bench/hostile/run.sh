#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Loads every hostile file of tests/support/hostile_files (each kind at three sizes) and prints
# its size beside the peak memory and time of its load (bench/hostile/load_peak, one process a
# file), and of a whole `pixolind-shrink` run on it (GNU time), then checks the goals: no file
# under 1 KB needs more than 64 MB or 1 s, and no load exceeds the budget.
#   bash bench/hostile/run.sh [BUILD_DIR]      (default: build-bench, configured in Release)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench}"
if [[ ! -x "$build/bench/hostile_load_peak" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXOLIND_BUILD_GUI=OFF >/dev/null
  ninja -C "$build" -j2 hostile_make_files hostile_load_peak pixolind-shrink >/dev/null
fi
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
export HOME="$data/home" XDG_CONFIG_HOME="$data/home/.config"
mkdir -p "$data/files" "$HOME"
"$build/bench/hostile_make_files" "$data/files"
shrink="$build/batch/pixolind-shrink"
timer=""
[[ -x /usr/bin/time ]] && timer=/usr/bin/time

printf '| file | bytes | load | budget | estimate | load peak | load time | load CPU | shrink peak | shrink time |\n'
printf '|---|--:|---|--:|--:|--:|--:|--:|--:|--:|\n'
missed=0
for file in "$data"/files/*; do
  read -r bytes result budget estimate peak wall cpu < <("$build/bench/hostile_load_peak" "$file")
  shrink_peak="-" shrink_time="-"
  if [[ -n "$timer" && -x "$shrink" ]]; then
    mkdir -p "$data/out"
    read -r shrink_kb shrink_time < <("$timer" -f '%M %e' "$shrink" --format jpeg2000 "$file" \
      2>&1 >/dev/null | tail -n 1) || true
    shrink_peak="$(awk -v k="${shrink_kb:-0}" 'BEGIN { printf "%.1f MB", k / 1024 }')"
    shrink_time="${shrink_time:-?} s"
  fi
  printf '| %s | %s | %s | %s MB | %s MB | %s MB | %s s | %s s | %s | %s |\n' "$(basename "$file")" "$bytes" \
    "$result" "$budget" "$estimate" "$peak" "$wall" "$cpu" "$shrink_peak" "$shrink_time"
  if awk -v b="$bytes" -v p="$peak" -v w="$wall" -v g="$budget" \
    'BEGIN { exit !((b < 1024 && (p > 64 || w > 1)) || p > g) }'; then
    echo "MISSED: $(basename "$file") needs $peak MB and $wall s"
    missed=1
  fi
done
if ((missed)); then
  echo "Goal missed: a file under 1 KB needs more than 64 MB or 1 s, or a load exceeds the budget"
  exit 1
fi
echo "Goal met: every file under 1 KB loads or is refused within 64 MB and 1 s, and within the budget"
