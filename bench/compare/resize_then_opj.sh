#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A comparison-benchmark peer for JPEG 2000 that writes the codestream Pixolind writes: libvips
# or ImageMagick resizes (Mitchell, to the size the size rule gives) into a binary PPM, then
# OpenJPEG's own opj_compress codes it with the options of Pixolind's encoder: a bare
# codestream, one quality layer at the compression ratio, no colour transform (-mct 0), every
# other choice the library's default, on all cores.
# Usage: resize_then_opj.sh vips|IMAGEMAGICK_COMMAND INPUT OUTPUT.j2k WIDTH HEIGHT TARGET_W TARGET_H RATIO
set -euo pipefail
(($# == 8)) || {
  echo "usage: resize_then_opj.sh vips|IMAGEMAGICK_COMMAND INPUT OUTPUT.j2k WIDTH HEIGHT TARGET_W TARGET_H RATIO" >&2
  exit 2
}
resizer=$1 in=$2 out=$3 w=$4 h=$5 tw=$6 th=$7 ratio=$8
pixels="${out%.*}.resized.ppm"
trap 'rm -f "$pixels"' EXIT
if [[ $resizer == vips ]]; then
  if ((tw == w && th == h)); then
    vips copy "$in" "$pixels"
  else
    vips resize "$in" "$pixels" "$(awk -v a="$tw" -v b="$w" 'BEGIN { printf "%.17g", a / b }')" \
      --vscale "$(awk -v a="$th" -v b="$h" 'BEGIN { printf "%.17g", a / b }')" --kernel mitchell --gap 0
  fi
else
  resize=()
  ((tw == w && th == h)) || resize=(-filter Mitchell -resize "${tw}x${th}!")
  "$resizer" "$in" "${resize[@]}" "ppm:$pixels"
fi
opj_compress -i "$pixels" -o "$out" -r "$ratio" -mct 0 -threads ALL_CPUS >/dev/null
