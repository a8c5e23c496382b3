#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Time of the level search in whole shrinks of 24-megapixel camera photos (JPEG, 6000 x 4000,
# painted by make_photo camera-KIND), by the size rule at one level:
#  - AVIF against JPEG 2000 with the same build (goal: AVIF no slower);
#  - with --baseline OLD (a pixolind-shrink built before the levels were searched): JPEG and
#    WebP against the same shrink by OLD (goal: at most 1.5 x).
# Each pair runs in turn (A B A B ...) and the ratio is taken pair by pair, so that a machine
# whose speed drifts still gives steady ratios; the median of the runs is printed.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bash bench/compare/levels_speed.sh --shrink PATH [--baseline OLD] [--runs N]
                                          [--kinds foliage,sky] [--level 7] [--data DIR]
EOF
}
die() {
  echo "levels_speed: $*" >&2
  exit 1
}

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck source=bench/compare/common.sh
source "$here/common.sh"
shrink="" baseline="" runs=5 kinds="foliage,sky" level=7 data="$root/build-bench/levels-speed-data"
while (($#)); do
  case "$1" in
    --shrink) (($# >= 2)) || die "--shrink needs a path"; shrink="$2"; shift 2 ;;
    --baseline) (($# >= 2)) || die "--baseline needs a path"; baseline="$2"; shift 2 ;;
    --runs) (($# >= 2)) || die "--runs needs a number"; runs="$2"; shift 2 ;;
    --kinds) (($# >= 2)) || die "--kinds needs a list"; kinds="$2"; shift 2 ;;
    --level) (($# >= 2)) || die "--level needs a number"; level="$2"; shift 2 ;;
    --data) (($# >= 2)) || die "--data needs a folder"; data="$2"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done
[[ -x "$shrink" ]] || die "--shrink PATH is needed"
[[ -z "$baseline" || -x "$baseline" ]] || die "--baseline must be a program"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs must be a positive whole number"
shrink="$(realpath "$shrink")"
[[ -z "$baseline" ]] || baseline="$(realpath "$baseline")"

prepare_data "$data/new" "$data/old"
gen="$(build_make_photo)"

# Wall seconds of one shrink.
wall() {
  /usr/bin/time -f "%e" -o "$data/time.txt" "$@" >/dev/null 2>&1 || die "failed: $*"
  cat "$data/time.txt"
}

# Median A, median B and median of the pairwise A / B over the runs, after one warm-up each.
# The commands are plain words (paths without spaces).
pairs() {  # "A command" "B command"
  local a b i rows cmd_a cmd_b
  read -r -a cmd_a <<<"$1"
  read -r -a cmd_b <<<"$2"
  if ! "${cmd_a[@]}" >/dev/null 2>&1 || ! "${cmd_b[@]}" >/dev/null 2>&1; then die "failed: $1 or $2"; fi
  rows=$(for ((i = 0; i < runs; i++)); do
    a=$(wall "${cmd_a[@]}")
    b=$(wall "${cmd_b[@]}")
    echo "$a $b $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')"
  done)
  echo "$(cut -d' ' -f1 <<<"$rows" | median) s | $(cut -d' ' -f2 <<<"$rows" | median) s |" \
    "$(cut -d' ' -f3 <<<"$rows" | median)"
}

echo "## Level $level, 24 MP camera photos shrunk by the size rule (median of $runs pairs)"
echo
echo "| photo | A | B | A s | B s | A / B |"
echo "|---|---|---|--:|--:|--:|"
IFS=, read -r -a kind_list <<<"$kinds"
for kind in "${kind_list[@]}"; do
  photo="$data/new/$kind.jpg"
  [[ -s "$photo" ]] || "$gen" 6000 4000 "$photo" 5 "camera-$kind" || die "make_photo failed"
  cp -f "$photo" "$data/old/$kind.jpg"
  q="--quality $level"
  echo "| $kind | AVIF | JPEG 2000 | $(pairs "$shrink $q --format avif $photo" "$shrink $q --format jpeg2000 $photo") |"
  if [[ -n "$baseline" ]]; then
    for fmt in jpeg webp; do
      echo "| $kind | ${fmt^^} | ${fmt^^} before | $(pairs "$shrink $q --format $fmt $photo" \
        "$baseline $q --format $fmt $data/old/$kind.jpg") |"
    done
  fi
done
