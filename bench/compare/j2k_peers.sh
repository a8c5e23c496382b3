# SPDX-License-Identifier: GPL-3.0-or-later
# JPEG 2000 rows judged against peers that write the same codestream as Pixolind (sourced by
# run.sh). Pixolind's JPEG 2000 file is the one OpenJPEG's own opj_compress writes for the same
# pixels, so the peers resize with libvips or ImageMagick and code with opj_compress
# (resize_then_opj.sh). ImageMagick's own writer (which always applies the colour transform)
# and libvips's own JP2 save (tiled, chroma-subsampled, at a quality instead of a ratio) write
# other files; their rows stay in the table for information and are not judged.
#
# Uses from run.sh: here, data, runs, ratio, im, shrink, peers_only, apt_install, note, measure.

opj_cmd=""

find_opj_compress() {
  command -v opj_compress >/dev/null || apt_install libopenjp2-tools || true
  if command -v opj_compress >/dev/null; then
    opj_cmd=opj_compress
  else
    note "opj_compress is not available (libopenjp2-tools): the same-codestream J2K rows are left out"
  fi
}

# The timed same-codestream rows of one picture and run.
measure_same_codestream() {  # label run input stem width height target_w target_h outdir with_magick
  local label=$1 run=$2 in=$3 stem=$4 w=$5 h=$6 tw=$7 th=$8 outdir=$9 with_magick=${10}
  [[ -n "$opj_cmd" ]] || return 0
  if [[ -n "$vips_cmd" ]]; then
    measure "$label" J2K "libvips + opj_compress" "$run" "$outdir/vips-opj-$stem.j2k" "$tw" "$th" -- \
      bash "$here/resize_then_opj.sh" vips "$in" "$outdir/vips-opj-$stem.j2k" "$w" "$h" "$tw" "$th" "$ratio"
  fi
  if ((with_magick)); then
    measure "$label" J2K "ImageMagick + opj_compress" "$run" "$outdir/im-opj-$stem.j2k" "$tw" "$th" -- \
      bash "$here/resize_then_opj.sh" "$im" "$in" "$outdir/im-opj-$stem.j2k" "$w" "$h" "$tw" "$th" "$ratio"
  fi
}

# Fed the same resized pixels (the lossless reference picture), Pixolind and opj_compress must
# write the same bytes. Writes "LABEL<tab>same-pixels<tab>RESULT" to notes.tsv.
check_same_pixels() {  # label stem reference
  local label=$1 stem=$2 ref=$3
  [[ -n "$opj_cmd" && -s "$ref" ]] && ((!peers_only)) || return 0
  local dir="$data/same-pixels" result
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$ref" "$dir/$stem.png"
  if ! "$shrink" --format jpeg2000 --quality "$quality" "$dir/$stem.png" >/dev/null 2>&1 ||
    ! opj_compress -i "$dir/$stem.png" -o "$dir/opj.j2k" -r "$ratio" -mct 0 >/dev/null 2>&1; then
    result="not checked (a coder failed)"
  elif cmp -s "$dir/compres_$stem.jpg" "$dir/opj.j2k"; then
    result="identical ($(stat -c %s "$dir/opj.j2k") bytes)"
  else
    result="DIFFERENT: $(python3 "$here/codestream.py" "$dir/compres_$stem.jpg" "$dir/opj.j2k" | sed 's/^[^:]*: //')"
  fi
  note "$label fed the same resized pixels: Pixolind and opj_compress $result"
  printf '%s\tsame-pixels\t%s\n' "$label" "$result" >>"$data/notes.tsv"
}
