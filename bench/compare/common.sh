# shellcheck shell=bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the comparison scripts once `here`, `data` and `die` are set.
# shellcheck disable=SC2154  # here and data belong to the sourcing script

# The work folder and the sub-folders given, made absolute, with a home of its own so that the
# program starts from an empty config.dat.
prepare_data() {  # sub-folders...
  mkdir -p "$data/bin" "$@"
  data="$(realpath "$data")"
  export HOME="$data/home" XDG_CONFIG_HOME="$data/home/.config"
  mkdir -p "$XDG_CONFIG_HOME"
}

# The photo painter (make_photo.cpp), compiled again when its source is newer; prints its path.
build_make_photo() {
  local gen="$data/bin/make_photo"
  if [[ ! -x "$gen" || "$here/make_photo.cpp" -nt "$gen" ]]; then
    # shellcheck disable=SC2046  # pkg-config prints several words
    g++ -std=c++20 -O2 -o "$gen" "$here/make_photo.cpp" -ljpeg -lpng $(pkg-config --cflags --libs libheif) ||
      die "could not compile make_photo.cpp"
  fi
  echo "$gen"
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
