#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Large pictures: peak memory and time of pixolind-shrink on a 96-megapixel JPEG (12000 x 8000),
# a 192-megapixel JPEG (16000 x 12000), a 90-megapixel PNG (12000 x 7500) and the 96-megapixel
# photo as a tiled TIFF (256 x 256 tiles, written by libvips), each shrunk by the
# size rule (÷ 3) to JPEG, against libvips doing the same resize (`vips resize`, Mitchell) and
# save in the same run; and the 24-megapixel JPEG with --max-side 1920 against vipsthumbnail
# -s 1920. With --before PATH a second pixolind-shrink (an older build) is measured beside it.
# Peaks are GNU time's maximum resident set size. Prints a table of medians; not part of the
# test suite.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bash bench/compare/big.sh --shrink PATH [--before PATH] [--runs N] [--data DIR] [--pictures LIST]

  --shrink PATH   pixolind-shrink to measure
  --before PATH   another pixolind-shrink measured in the same runs (e.g. a build of an older commit)
  --runs N        timed runs per row after one untimed warm-up (default 3)
  --data DIR      scratch folder (default <root>/build-bench/big-data)
  --pictures LIST any of 96 192 90png 96tif 24side (default: all)
EOF
}
die() {
  echo "big: $*" >&2
  exit 1
}
note() { echo "big: $*" >&2; }

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck source=bench/compare/common.sh
source "$here/common.sh"
shrink="" before="" runs=3 data="$root/build-bench/big-data" pictures="96 192 90png 96tif 24side"
while (($#)); do
  case "$1" in
    --shrink) (($# >= 2)) || die "--shrink needs a path"; shrink="$2"; shift 2 ;;
    --before) (($# >= 2)) || die "--before needs a path"; before="$2"; shift 2 ;;
    --runs) (($# >= 2)) || die "--runs needs a number"; runs="$2"; shift 2 ;;
    --data) (($# >= 2)) || die "--data needs a folder"; data="$2"; shift 2 ;;
    --pictures) (($# >= 2)) || die "--pictures needs a list"; pictures="$2"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done
[[ -x "$shrink" ]] || die "--shrink PATH is needed"
[[ -z "$before" || -x "$before" ]] || die "--before: $before is not executable"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs must be a positive whole number"
[[ -x /usr/bin/time ]] || die "GNU time (/usr/bin/time) is missing"
shrink="$(realpath "$shrink")"
[[ -z "$before" ]] || before="$(realpath "$before")"
vips_cmd="$(command -v vips || true)"
vt="$(command -v vipsthumbnail || true)"
[[ -n "$vips_cmd" ]] || note "libvips is not installed (apt-get install libvips-tools): its rows are left out"

prepare_data "$data/in" "$data/out"
gen="$(build_make_photo)"

# picture: file width height
picture_of() {
  case "$1" in
    96) echo "photo96.jpg 12000 8000" ;;
    192) echo "photo192.jpg 16000 12000" ;;
    90png) echo "photo90.png 12000 7500" ;;
    96tif) echo "photo96-tiled.tif 12000 8000" ;;
    24side) echo "photo24.jpg 6000 4000" ;;
    *) die "unknown picture '$1'" ;;
  esac
}

# One run under GNU time: "wall_seconds peak_MB cpu_seconds" (cpu: user + system, the steadier
# figure on a shared machine).
run_once() {
  /usr/bin/time -f "%e %M %U %S" -o "$data/time.txt" "$@" >/dev/null 2>"$data/err.txt" || {
    tail -n 3 "$data/err.txt" >&2
    return 1
  }
  awk '{ printf "%.2f %.0f %.2f\n", $1, $2 / 1024, $3 + $4 }' "$data/time.txt"
}

echo "machine: $(nproc) cores; load at start: $(uptime | sed 's/.*load average: //')"
echo
echo "| picture | tool | s (median of $runs) | cpu s | peak MB (median) |"
echo "|---|---|---|---|---|"
for p in $pictures; do
  read -r file w h < <(picture_of "$p")
  in="$data/in/$file"
  if [[ ! -s "$in" && $p == 96tif ]]; then
    # The 96-megapixel photo as a tiled TIFF (256 x 256 tiles, deflate), written by libvips.
    [[ -n "$vips_cmd" ]] || die "96tif needs libvips to write the tiled TIFF"
    [[ -s "$data/in/photo96.jpg" ]] || "$gen" "$w" "$h" "$data/in/photo96.jpg" 1 || die "picture generator failed"
    note "writing $file from photo96.jpg"
    "$vips_cmd" tiffsave "$data/in/photo96.jpg" "$in.tmp.tif" --tile --tile-width 256 --tile-height 256 \
      --compression deflate || die "libvips could not write the tiled TIFF"
    mv "$in.tmp.tif" "$in"
  fi
  if [[ ! -s "$in" ]]; then
    note "generating $file (${w}x$h)"
    "$gen" "$w" "$h" "$in.tmp.${file##*.}" 1 || die "picture generator failed"
    mv "$in.tmp.${file##*.}" "$in"
  fi
  tw=$((w / 3)) th=$((h / 3))
  declare -a tools=() commands=()
  if [[ $p == 24side ]]; then
    args=(--format jpeg --quality 7 --max-side 1920)
    [[ -z "$vt" ]] || { tools+=("vipsthumbnail -s 1920"); commands+=("$vt $in -s 1920 -o $data/out/vt.jpg[Q=70]"); }
  else
    args=(--format jpeg --quality 7)
    [[ -z "$vips_cmd" ]] || {
      tools+=("libvips resize")
      commands+=("$vips_cmd resize $in $data/out/vips.jpg[Q=70] $(awk -v a=$tw -v b=$w 'BEGIN{printf "%.17g", a/b}') --vscale $(awk -v a=$th -v b=$h 'BEGIN{printf "%.17g", a/b}') --kernel mitchell --gap 0")
    }
  fi
  for which in now before; do
    bin=$shrink
    [[ $which == now ]] || bin=$before
    [[ -n "$bin" ]] || continue
    mkdir -p "$data/out/$which"
    ln -sf "$in" "$data/out/$which/$file"
    tools+=("Pixolind ($which)")
    commands+=("$bin ${args[*]} $data/out/$which/$file")
  done
  for i in "${!tools[@]}"; do
    # shellcheck disable=SC2086  # the command is split into its words on purpose
    run_once ${commands[$i]} >/dev/null || { echo "| $p | ${tools[$i]} | failed | | |"; continue; }
    rows=""
    for ((r = 0; r < runs; r++)); do
      # shellcheck disable=SC2086
      rows+="$(run_once ${commands[$i]})"$'\n'
    done
    echo "| $p ($w x $h) | ${tools[$i]} | $(cut -d' ' -f1 <<<"${rows%$'\n'}" | median) | $(cut -d' ' -f3 <<<"${rows%$'\n'}" | median) | $(cut -d' ' -f2 <<<"${rows%$'\n'}" | median) |"
  done
  unset tools commands
done
echo
echo "load at end: $(uptime | sed 's/.*load average: //')"
