#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Folder benchmark: eight photograph-like 12-megapixel pictures (JPEG, and the same as PNG)
# shrunk as one folder, to JPEG 2000 (ratio 10) and to a 256-colour PNG: Pixolind's folder job
# (`pixolind-shrink FOLDER`) against pixolind-shrink, ImageMagick and libvips each running two
# files at a time (xargs -P2), and optionally an older pixolind-shrink (--baseline) for the
# speed-up. JPEG 2000 is judged against peers that write Pixolind's codestream (libvips or
# ImageMagick resizing, opj_compress coding: resize_then_opj.sh); the two tools' own JPEG 2000
# writers make other files and are timed for information. Prints the median wall time of each
# row. Not part of the test suite.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bash bench/compare/folders.sh --shrink PATH [--baseline PATH] [--runs N] [--data DIR]

  --shrink PATH     pixolind-shrink to measure
  --baseline PATH   an older pixolind-shrink whose folder job is measured beside it
  --runs N          timed runs per row after one untimed warm-up (default 3)
  --data DIR        scratch folder (default <root>/build-bench/folder-data)
  --vips-q Q        libvips's jp2ksave quality (default 55: ratio 10 on these pictures)
EOF
}
die() {
  echo "folders: $*" >&2
  exit 1
}

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck source=bench/compare/common.sh
source "$here/common.sh"
shrink="" baseline="" runs=3 data="$root/build-bench/folder-data" vips_q=55
while (($#)); do
  case "$1" in
    --shrink) shrink="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --data) data="$2"; shift 2 ;;
    --vips-q) vips_q="$2"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done
[[ -x "$shrink" ]] || die "--shrink PATH is needed"
shrink="$(realpath "$shrink")"
[[ -z "$baseline" ]] || baseline="$(realpath "$baseline")"
command -v vips >/dev/null || die "libvips (vips) is missing: apt-get install libvips-tools"
if ! command -v opj_compress >/dev/null && [[ $(id -u) -eq 0 ]]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libopenjp2-tools >/dev/null || true
fi
command -v opj_compress >/dev/null || die "opj_compress is missing: apt-get install libopenjp2-tools"
im="${IM_CONVERT:-$(command -v magick || command -v convert)}"
[[ -n "$im" ]] || die "ImageMagick is missing"

prepare_data "$data/in-jpg" "$data/in-png"

gen="$(build_make_photo)"
for i in 1 2 3 4 5 6 7 8; do
  for ext in jpg png; do
    file="$data/in-$ext/photo$i.$ext"
    [[ -s "$file" ]] || "$gen" 4032 3024 "$file" "$i" || die "picture generator failed"
  done
done
readonly tw=1344 th=1008  # 4032 x 3024 by the size rule

# Median of the wall times (seconds) of N timed runs of a command, after one warm-up; `reset`
# runs before each.
time_rows=()
measure() {  # label reset-command -- command...
  local label=$1 reset=$2
  shift 3
  local times=() run t0 t1
  for ((run = 0; run <= runs; run++)); do
    eval "$reset"
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || die "failed: $label"
    t1=$(date +%s%N)
    ((run == 0)) || times+=("$(((t1 - t0) / 1000000))")
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] / 1000 }')
  time_rows+=("$label	$median")
  printf '%-52s %6.2f s   (%s ms)\n' "$label" "$median" "${times[*]}"
}

two_at_a_time() {  # folder ext -- command with {} for the file...
  local folder=$1 ext=$2
  shift 3
  find "$folder" -maxdepth 1 -name "*.$ext" -print0 | xargs -0 -P2 -I{} "$@"
}

# Compares the files a same-codestream peer wrote with the folder job's (kept in $data/mine).
check_codestreams() {  # label peer-prefix
  local label=$1 prefix=$2 i lines
  lines=$(for i in 1 2 3 4 5 6 7 8; do
    python3 "$here/codestream.py" "$data/mine/photo$i.j2k" "$data/out/$prefix-photo$i.j2k" || true
  done)
  # "same options, N bytes (+D)" per file: count them and give the range of D.
  printf '%-52s %s\n' "  $label, files" "$(awk -F': ' '
    $2 ~ /^same options/ { same++; d = $2; sub(/.*\(/, "", d); sub(/\).*/, "", d); d += 0
                           if (same == 1 || d < lo) lo = d; if (same == 1 || d > hi) hi = d; next }
    $2 == "identical" { identical++; next }
    { other = other "; " $0 }
    END { printf "%d identical, %d same options (sizes %+d to %+d bytes against the folder job'"'"'s)%s",
                 identical, same, lo, hi, other }' <<<"$lines")"
}

# The same-codestream peers, two at a time, and their check against the folder job's files.
same_codestream_rows() {  # kind folder ext
  local kind=$1 in=$2 ext=$3 clean="rm -rf '$data/out'; mkdir -p '$data/out'" resizer prefix label
  for resizer in vips "$im"; do
    if [[ $resizer == vips ]]; then prefix=vips-opj label="libvips + opj_compress"; else prefix=im-opj label="ImageMagick + opj_compress"; fi
    measure "$kind  $label, two at a time" "$clean" -- two_at_a_time "$in" "$ext" -- \
      sh -c 'exec bash "$0" "$1" "$2" "$3/$4-$(basename "${2%.*}").j2k" 4032 3024 '"$tw $th"' 10' \
      "$here/resize_then_opj.sh" "$resizer" {} "$data/out" "$prefix"
    check_codestreams "$kind  $label" "$prefix"
  done
}

# Keeps the folder job's JPEG 2000 files for the codestream check.
keep_mine() {  # folder
  rm -rf "$data/mine"
  mkdir -p "$data/mine"
  local f
  for f in "$1"/_compressOUT/compres_*; do
    [[ -e "$f" ]] || die "the folder job wrote nothing under $1/_compressOUT"
    local base=${f##*/compres_}
    cp "$f" "$data/mine/${base%.*}.j2k"
  done
}

echo "# Folder benchmark: 8 × 12 MP, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for ext in jpg png; do
  in="$data/in-$ext"
  out="$data/out"
  clean="rm -rf '$in/_compressOUT' '$out' '$in'/compres_*; mkdir -p '$out'"
  for fmt in jpeg2000 png; do
    kind="${ext^^} → ${fmt^^}"
    measure "$kind  Pixolind folder job" "$clean" -- "$shrink" --format "$fmt" --quality 7 "$in"
    [[ $fmt != jpeg2000 ]] || keep_mine "$in"
    if [[ -n "$baseline" ]]; then
      measure "$kind  Pixolind folder job (baseline)" "$clean" -- "$baseline" --format "$fmt" --quality 7 "$in"
    fi
    measure "$kind  pixolind-shrink, two at a time" "$clean" -- \
      two_at_a_time "$in" "$ext" -- "$shrink" --format "$fmt" --quality 7 {}
    if [[ $fmt == jpeg2000 ]]; then
      same_codestream_rows "$kind" "$in" "$ext"
      measure "$kind  ImageMagick's writer ×2 (information)" "$clean" -- two_at_a_time "$in" "$ext" -- \
        sh -c '"$0" "$1" -filter Mitchell -resize '"${tw}x${th}"'! -define jp2:rate=10 "j2k:$2/$(basename "$1").j2k"' \
        "$im" {} "$out"
      measure "$kind  libvips's JP2 ×2 (information)" "$clean" -- two_at_a_time "$in" "$ext" -- \
        sh -c 'vips resize "$0" "$1/$(basename "$0").j2k[Q='"$vips_q"']" '"$(awk "BEGIN{print $tw/4032}")"' --kernel mitchell --gap 0' \
        {} "$out"
    else
      measure "$kind  ImageMagick, two at a time" "$clean" -- two_at_a_time "$in" "$ext" -- \
        sh -c '"$0" "$1" -filter Mitchell -resize '"${tw}x${th}"'! -colors 256 "PNG8:$2/$(basename "$1").png"' \
        "$im" {} "$out"
      measure "$kind  libvips, two at a time" "$clean" -- two_at_a_time "$in" "$ext" -- \
        sh -c 'vips resize "$0" "$1/$(basename "$0").png[palette,bitdepth=8]" '"$(awk "BEGIN{print $tw/4032}")"' --kernel mitchell --gap 0' \
        {} "$out"
    fi
  done
done

# The goal: each JPEG 2000 folder job faster than every same-codestream peer two at a time.
misses=()
for row in "${time_rows[@]}"; do
  label=${row%%	*}
  [[ $label == *"opj_compress, two at a time" ]] || continue
  kind=${label%%  *}
  mine=""
  for other in "${time_rows[@]}"; do [[ ${other%%	*} == "$kind  Pixolind folder job" ]] && mine=${other##*	}; done
  if awk -v a="$mine" -v b="${row##*	}" 'BEGIN { exit !(a >= b) }'; then misses+=("$label ${row##*	} s, folder job $mine s"); fi
done
if ((${#misses[@]})); then
  echo "Goal (JPEG 2000 folder job faster than the same-codestream peers two at a time): MISSED"
  printf '  %s\n' "${misses[@]}"
else
  echo "Goal (JPEG 2000 folder job faster than the same-codestream peers two at a time): met"
fi
