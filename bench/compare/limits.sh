#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Size-choice and byte-limit benchmark. Three parts, each printed as a table:
#  1. target size: the 24-megapixel photo (JPEG) shrunk to JPEG and WebP with --max-bytes 300K,
#     against the plain shrink of the same picture (goal: at most 2.5 x its time); AVIF beside
#     them for information;
#  2. size choice: the same photo with --max-side 1920 to JPEG (quality 70), against
#     vipsthumbnail -s 1920 and ImageMagick -resize 1920x1920 at the same quality (goal: faster
#     than both);
#  3. use of the limit: photos of six kinds (landscape, smooth, grainy, dark, foliage, night
#     sky; two of each, JPEG and PNG, 2560 x 1600 to 6000 x 4000) at 100 KB, 300 KB and 2 KB in
#     JPEG, WebP, JPEG 2000 and AVIF: every output at or under its limit, and the median of
#     output / limit.
# Not part of the test suite; the peers are installed with apt-get when missing (as root).
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bash bench/compare/limits.sh --shrink PATH [--runs N] [--data DIR] [--no-install]

  --shrink PATH   pixolind-shrink to measure
  --runs N        timed runs per row after one untimed warm-up (default 5)
  --data DIR      scratch folder (default <root>/build-bench/limits-data)
  --no-install    never call apt-get; rows of missing peers are left out
  --timing-only   only the first two tables
EOF
}
die() {
  echo "limits: $*" >&2
  exit 1
}
note() { echo "limits: $*" >&2; }

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck source=bench/compare/common.sh
source "$here/common.sh"
shrink="" runs=5 data="$root/build-bench/limits-data" install=1 use=1
while (($#)); do
  case "$1" in
    --shrink) (($# >= 2)) || die "--shrink needs a path"; shrink="$2"; shift 2 ;;
    --runs) (($# >= 2)) || die "--runs needs a number"; runs="$2"; shift 2 ;;
    --data) (($# >= 2)) || die "--data needs a folder"; data="$2"; shift 2 ;;
    --no-install) install=0; shift ;;
    --timing-only) use=0; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done
[[ -x "$shrink" ]] || die "--shrink PATH is needed"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs must be a positive whole number"
shrink="$(realpath "$shrink")"

# ---------------------------------------------------------------- tools

find_imagemagick() {
  local c
  for c in "${IM_CONVERT:-}" magick /usr/bin/convert; do
    [[ -n "$c" ]] || continue
    if command -v "$c" >/dev/null && "$c" -version 2>/dev/null | grep -q ImageMagick; then
      echo "$c"
      return 0
    fi
  done
  return 1
}
if ((install)) && { ! command -v vipsthumbnail >/dev/null || ! find_imagemagick >/dev/null; }; then
  note "installing libvips-tools and imagemagick"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libvips-tools imagemagick >/dev/null ||
    note "could not install the peers"
fi
im="$(find_imagemagick || true)"
vt="$(command -v vipsthumbnail || true)"

prepare_data "$data/in" "$data/out"

gen="$(build_make_photo)"

# Wall and processor seconds (user + system) of one command, as "wall cpu".
seconds() {
  /usr/bin/time -f "%e %U %S" -o "$data/time.txt" "$@" >/dev/null 2>&1 || return 1
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$data/time.txt"
}

# Median wall time and median processor time of a command over the runs, after one warm-up,
# as "wall (cpu)". On a shared machine the processor time is the steadier figure.
timed() {
  "$@" >/dev/null 2>&1 || return 1
  local i rows
  rows=$(for ((i = 0; i < runs; i++)); do seconds "$@"; done)
  echo "$(cut -d' ' -f1 <<<"$rows" | median) ($(cut -d' ' -f2 <<<"$rows" | median))"
}
ratio() { awk -v a="${1%% *}" -v b="${2%% *}" -v c="${1##*(}" -v d="${2##*(}" 'BEGIN { printf "%.2f (%.2f)", a / b, c / d }'; }

photo24="$data/in/photo24.jpg"
[[ -s "$photo24" ]] || "$gen" 6000 4000 "$photo24" 1 || die "picture generator failed"
ln -sf "$photo24" "$data/out/p24.jpg"

echo "## Target size (24 MP JPEG photo, median of $runs runs)"
echo
echo "| output | plain shrink s (cpu) | --max-bytes 300K s (cpu) | ratio (cpu) | bytes |"
echo "|---|---|---|---|---|"
# The output's extension for a --format name.
extension() { case $1 in webp) echo webp ;; avif) echo avif ;; png) echo png ;; *) echo jpg ;; esac; }

for fmt in jpeg webp avif; do
  plain=$(timed "$shrink" --format "$fmt" "$data/out/p24.jpg")
  limited=$(timed "$shrink" --format "$fmt" --max-bytes 300K "$data/out/p24.jpg")
  ext=$(extension "$fmt")
  bytes=$(stat -c %s "$data/out/compres_p24.$ext")
  echo "| ${fmt^^} | $plain | $limited | $(ratio "$limited" "$plain") | $bytes |"
done
echo

echo "## Size choice: longest side 1920 (24 MP JPEG photo to JPEG quality 70, median of $runs runs)"
echo
echo "| tool | s (cpu) |"
echo "|---|---|"
echo "| Pixolind --max-side 1920 | $(timed "$shrink" --format jpeg --max-side 1920 "$data/out/p24.jpg") |"
if [[ -n "$vt" ]]; then
  echo "| vipsthumbnail -s 1920 | $(timed "$vt" "$photo24" -s 1920 -o "$data/out/vips.jpg[Q=70]") |"
fi
if [[ -n "$im" ]]; then
  echo "| ImageMagick -resize 1920x1920 | $(timed "$im" "$photo24" -resize 1920x1920 -quality 70 "$data/out/im.jpg") |"
fi
echo

((use)) || exit 0

# Photos of six kinds from the generator, two of each: one a JPEG, one a PNG, of two of the
# four sizes.
kinds="landscape smooth grainy dark foliage night"
sizes=(2560x1600 4000x3000 5120x2880 6000x4000)
mkdir -p "$data/use"
n=0
for kind in $kinds; do
  for ext in jpg png; do
    size=${sizes[$((n % 4))]}
    n=$((n + 1))
    file="$data/use/$kind-$size.$ext"
    [[ -s "$file" ]] || "$gen" "${size%x*}" "${size#*x}" "$file" "$((10 + n))" "$kind" || die "picture generator failed"
  done
done

echo "## Use of the limit (output / limit over $(find "$data/use" -maxdepth 1 -type f ! -name 'compres_*' | wc -l) photos)"
echo
echo "| output | limit | median use | lowest | highest | lowest photo | scaled down | over the limit or failed |"
echo "|---|---|---|---|---|---|---|---|"
for fmt in jpeg webp jpeg2000 avif; do
  for limit in 100000 300000 2000; do
    uses=()
    over=0 scaled=0
    for file in "$data/use"/*; do
      [[ $file == *compres_* ]] && continue
      said=$("$shrink" --format "$fmt" --max-bytes "$limit" "$file" 2>/dev/null) || { over=$((over + 1)); continue; }
      [[ $said == *"scaled down"* ]] && scaled=$((scaled + 1))
      base="${file%.*}"
      out="$(dirname "$file")/compres_$(basename "$base").$(extension "$fmt")"
      size=$(stat -c %s "$out")
      ((size <= limit)) || over=$((over + 1))
      uses+=("$(awk -v s="$size" -v l="$limit" 'BEGIN { printf "%.4f", s / l }') $(basename "$base")")
      rm -f "$out"
    done
    stats=$(printf '%s\n' "${uses[@]}" | sort -g | awk '{ v[NR] = $1; n[NR] = $2 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f %% | %.1f %% | %.1f %% | %s", 100 * m, 100 * v[1], 100 * v[NR], n[1] }')
    echo "| ${fmt^^} | $limit | $stats | $scaled | $over |"
  done
done
