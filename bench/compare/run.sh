#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Comparison benchmark: shrinks generated photograph-like pictures (24, 12 and 2 megapixels,
# JPEG and PNG, and the 12-megapixel one as a phone's HEIC too) with pixolind-shrink and, in the
# same run, does the same work with ImageMagick and libvips (decode, Mitchell resize by the size
# rule, then JPEG 2000 at ratio 10, a 256-colour PNG, JPEG or WebP at quality 70; the HEIC only
# to JPEG 2000, against libvips). JPEG 2000 is judged against peers that write the same
# codestream (j2k_peers.sh). Prints median wall time, peak memory, output size, SSIM against the
# resized picture and Pixolind ÷ peer ratios.
# Nothing here runs in the test suite; see bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bash bench/compare/run.sh [options]

  --shrink PATH   pixolind-shrink to measure (default: $PIXOLIND_SHRINK, else build it
                  in <root>/build-bench with CMake and Ninja, Release)
  --data DIR      scratch folder for pictures, outputs and results
                  (default: $BENCH_DATA, else <root>/build-bench/compare-data)
  --runs N        timed runs per measurement, after one untimed warm-up
                  (default: $BENCH_RUNS, else 5)
  --pictures LIST sizes to use, any of 24 12 2 (default: "24 12 2")
  --formats LIST  outputs to measure, any of J2K PNG8 JPEG WEBP (default: all four)
  --peers-only    measure only ImageMagick and libvips (no pixolind-shrink)
  --no-install    never call apt-get; fail if ImageMagick or GNU time is missing
  -h, --help      this text

Environment: PIXOLIND_SHRINK, BENCH_DATA, BENCH_RUNS, BENCH_TIMEOUT (seconds per command,
default 600), IM_CONVERT (ImageMagick command, default magick, else /usr/bin/convert).
EOF
}

die() {
  echo "compare: $*" >&2
  exit 1
}
note() { echo "compare: $*" >&2; }

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck source=bench/compare/j2k_peers.sh
source "$here/j2k_peers.sh"

shrink="${PIXOLIND_SHRINK:-}"
data="${BENCH_DATA:-$root/build-bench/compare-data}"
runs="${BENCH_RUNS:-5}"
timeout_s="${BENCH_TIMEOUT:-600}"
pictures="24 12 2"
formats="J2K PNG8 JPEG WEBP"
peers_only=0
install=1

while (($#)); do
  case "$1" in
    --shrink) (($# >= 2)) || die "--shrink needs a path"; shrink="$2"; shift 2 ;;
    --data) (($# >= 2)) || die "--data needs a folder"; data="$2"; shift 2 ;;
    --runs) (($# >= 2)) || die "--runs needs a number"; runs="$2"; shift 2 ;;
    --pictures) (($# >= 2)) || die "--pictures needs a list"; pictures="$2"; shift 2 ;;
    --formats) (($# >= 2)) || die "--formats needs a list"; formats="$2"; shift 2 ;;
    --peers-only) peers_only=1; shift ;;
    --no-install) install=0; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done

[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs must be a positive whole number, not '$runs'"
[[ "$timeout_s" =~ ^[1-9][0-9]*$ ]] || die "BENCH_TIMEOUT must be a positive whole number of seconds"
for p in $pictures; do
  case "$p" in 24 | 12 | 2) ;; *) die "--pictures takes 24, 12 and 2, not '$p'" ;; esac
done
for f in $formats; do
  case "$f" in J2K | PNG8 | JPEG | WEBP) ;; *) die "--formats takes J2K, PNG8, JPEG and WEBP, not '$f'" ;; esac
done

# JPEG 2000 settings: Pixolind's quality 7 is compression ratio 10 (raw 24-bit size ÷ 10);
# for JPEG and WebP it is the libraries' quality 70.
readonly quality=7 ratio=10 percent=70

# ---------------------------------------------------------------- tools

apt_updated=0
apt_install() {  # packages...
  ((install)) || return 1
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { note "not root and no sudo: cannot install $*"; return 1; }
    sudo=(sudo)
  fi
  note "installing $*"
  export DEBIAN_FRONTEND=noninteractive
  if ((!apt_updated)); then
    "${sudo[@]}" apt-get update -qq >/dev/null || return 1
    apt_updated=1
  fi
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

have_package() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }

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

ensure_tools() {
  local need=()
  [[ -x /usr/bin/time ]] || need+=(time)
  command -v g++ >/dev/null || need+=(g++)
  have_package libjpeg62-turbo-dev || have_package libjpeg-dev || need+=(libjpeg62-turbo-dev)
  have_package libpng-dev || need+=(libpng-dev)
  have_package libwebp-dev || need+=(libwebp-dev)
  have_package libheif-dev || need+=(libheif-dev)
  find_imagemagick >/dev/null || need+=(imagemagick)
  if ((${#need[@]})); then
    apt_install "${need[@]}" || die "missing ${need[*]} (install them, or run as root without --no-install)"
  fi
  [[ -x /usr/bin/time ]] || die "GNU time (/usr/bin/time) is missing"
  im="$(find_imagemagick)" || die "ImageMagick is missing (set IM_CONVERT to its convert or magick)"
  if ! command -v vips >/dev/null; then
    apt_install libvips-tools || true
  fi
  if command -v vips >/dev/null; then vips_cmd=vips; else vips_cmd=""; note "libvips is not available: its rows are left out"; fi
  [[ " $formats " != *" J2K "* ]] || find_opj_compress
}

# ---------------------------------------------------------------- pixolind-shrink

build_shrink() {
  local dir="$root/build-bench" log="$data/build.log"
  note "building pixolind-shrink in $dir (log: $log)"
  if ((install)); then bash "$root/scripts/setup.sh" >"$log" 2>&1 || { tail -n 20 "$log" >&2; die "setup failed"; }; fi
  if ! cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXOLIND_BUILD_TESTS=OFF \
    -DPIXOLIND_BUILD_GUI=OFF -DPIXOLIND_BUILD_BENCH=OFF >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    die "cmake failed"
  fi
  if ! ninja -C "$dir" pixolind-shrink >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    die "could not build pixolind-shrink (pass --shrink PATH or --peers-only)"
  fi
  shrink="$dir/batch/pixolind-shrink"
  [[ -x "$shrink" ]] || shrink="$(find "$dir" -name pixolind-shrink -type f -perm -u+x | head -n 1)"
  [[ -n "$shrink" && -x "$shrink" ]] || die "built, but no pixolind-shrink executable found in $dir"
}

# ---------------------------------------------------------------- pictures

# name width height
picture_size() {
  case "$1" in
    24) echo "6000 4000" ;;
    12) echo "4032 3024" ;;
    2) echo "1920 1080" ;;
  esac
}

# The files made of each picture: JPEG and PNG, and for the 12-megapixel one (a phone's photo)
# HEIC too.
picture_kinds() {  # name
  if [[ $1 == 12 ]]; then echo "jpg png heic"; else echo "jpg png"; fi
}

# The size rule: a side above 3000 divides both by 3, else a side above 2000 divides by 2.
target_size() {  # width height
  local w=$1 h=$2 d=1
  if ((w > 3000 || h > 3000)); then d=3; elif ((w > 2000 || h > 2000)); then d=2; fi
  echo "$((w / d)) $((h / d))"
}

make_pictures() {
  local gen="$data/bin/make_photo" src="$here/make_photo.cpp"
  mkdir -p "$data/bin" "$data/in"
  if [[ ! -x "$gen" || "$src" -nt "$gen" ]]; then
    note "compiling the picture generator"
    # shellcheck disable=SC2046  # pkg-config prints several words
    g++ -std=c++20 -O2 -o "$gen" "$src" -ljpeg -lpng $(pkg-config --cflags --libs libheif) ||
      die "could not compile $src"
    rm -f "$data"/in/*  # pictures (and libvips Q values) from an older generator
  fi
  if [[ ! -x "$data/bin/ssim" || "$here/ssim.cpp" -nt "$data/bin/ssim" ]]; then
    note "compiling the SSIM tool"
    g++ -std=c++20 -O2 -o "$data/bin/ssim" "$here/ssim.cpp" -lpng -ljpeg -lwebp || die "could not compile ssim.cpp"
  fi
  local p w h ext
  for p in $pictures; do
    read -r w h < <(picture_size "$p")
    for ext in $(picture_kinds "$p"); do
      local file="$data/in/photo${p}mp-$ext.$ext"
      if [[ ! -s "$file" ]]; then
        note "generating $(basename "$file") (${w}x$h)"
        "$gen" "$w" "$h" "$file.tmp.$ext" "$p" || die "picture generator failed for $file"
        mv "$file.tmp.$ext" "$file"
      fi
    done
  done
}

# ---------------------------------------------------------------- libvips quality

# libvips saves JPEG 2000 at a fixed quality Q (a PSNR target), not at a ratio: find the Q whose
# output for this picture comes closest to the ratio's size. Cached per picture.
vips_q_for() {  # input width height target_w target_h
  local in=$1 w=$2 h=$3 tw=$4 th=$5
  local cache
  cache="$data/in/vips-q-$(basename "$in").txt"
  if [[ -s "$cache" ]]; then cat "$cache"; return 0; fi
  local tmp="$data/tmp" want=$((tw * th * 3 / ratio))
  mkdir -p "$tmp"
  if ((tw != w || th != h)); then
    vips resize "$in" "$tmp/resized.v" "$(scale "$tw" "$w")" --vscale "$(scale "$th" "$h")" \
      --kernel mitchell --gap 0 || return 1
  else
    vips copy "$in" "$tmp/resized.v" || return 1
  fi
  local lo=1 hi=100 mid size best=1
  while ((lo <= hi)); do  # largest Q whose file is not bigger than wanted
    mid=$(((lo + hi) / 2))
    vips copy "$tmp/resized.v" "$tmp/q.j2k[Q=$mid]" || return 1
    size=$(stat -c %s "$tmp/q.j2k")
    if ((size <= want)); then best=$mid; lo=$((mid + 1)); else hi=$((mid - 1)); fi
  done
  if ((best < 100)); then  # the next Q up may land nearer
    local below above
    vips copy "$tmp/resized.v" "$tmp/q.j2k[Q=$best]" && below=$(stat -c %s "$tmp/q.j2k")
    vips copy "$tmp/resized.v" "$tmp/q.j2k[Q=$((best + 1))]" && above=$(stat -c %s "$tmp/q.j2k")
    if ((above - want < want - below)); then best=$((best + 1)); fi
  fi
  rm -rf "$tmp"
  echo "$best" | tee "$cache"
}

scale() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.17g", a / b }'; }

# The resized picture that outputs are compared with (SSIM): libvips's Mitchell resize (else
# ImageMagick's), kept as a 24-bit PNG. The same reference serves every tool's output.
make_reference() {  # input width height target_w target_h reference
  local in=$1 w=$2 h=$3 tw=$4 th=$5 ref=$6
  [[ -s "$ref" && "$ref" -nt "$in" ]] && return 0
  rm -f "$ref"
  if [[ -n "$vips_cmd" ]]; then
    if ((tw != w || th != h)); then
      vips resize "$in" "$ref" "$(scale "$tw" "$w")" --vscale "$(scale "$th" "$h")" --kernel mitchell --gap 0
    else
      vips copy "$in" "$ref"
    fi
  else
    "$im" "$in" -filter Mitchell -resize "${tw}x${th}!" "PNG24:$ref"
  fi
}

# ---------------------------------------------------------------- measuring

results="" # TSV: picture format tool run seconds kib output expected_w expected_h cpu_seconds
declare -A failed=()

# Runs one command under GNU time; appends a row unless this is the warm-up (run 0).
measure() {  # picture format tool run output tw th -- command...
  local picture=$1 format=$2 tool=$3 run=$4 out=$5 tw=$6 th=$7
  shift 8
  local key="$picture|$format|$tool"
  [[ -z "${failed[$key]:-}" ]] || return 0
  rm -f "$out"
  local mem="$data/tmp-mem" err="$data/tmp-err" t0 t1 status=0
  t0=$(date +%s%N)
  timeout "$timeout_s" /usr/bin/time -f "%M %U %S" -o "$mem" "$@" >/dev/null 2>"$err" || status=$?
  t1=$(date +%s%N)
  if ((status != 0)) || [[ ! -s "$out" ]]; then
    failed[$key]=1
    note "FAILED ($tool, $picture → $format, exit $status): $*"
    sed 's/^/    /' "$err" | tail -n 5 >&2
    printf '%s\t%s\t%s\tfailed\t\t\t%s\t%s\t%s\t\n' "$picture" "$format" "$tool" "$out" "$tw" "$th" >>"$results"
    return 0
  fi
  ((run == 0)) && return 0
  local kib user sys
  read -r kib user sys < <(tail -n 1 "$mem")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$picture" "$format" "$tool" "$run" \
    "$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.4f", d / 1e9 }')" "$kib" "$out" "$tw" "$th" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')" >>"$results"
}

run_all() {
  local p w h tw th ext fmt run in stem
  for p in $pictures; do
    read -r w h < <(picture_size "$p")
    read -r tw th < <(target_size "$w" "$h")
    for ext in $(picture_kinds "$p"); do
      # The HEIC picture is a phone's photo shrunk to JPEG 2000, against libvips only.
      local picture_formats="$formats" magick=1
      if [[ $ext == heic ]]; then
        picture_formats=""
        [[ " $formats " == *" J2K "* ]] && picture_formats="J2K"
        magick=0
      fi
      [[ -n "$picture_formats" ]] || continue
      in="$data/in/photo${p}mp-$ext.$ext"
      stem="photo${p}mp-$ext"
      local label="$p MP ${ext^^}"
      label="${label/JPG/JPEG}"
      local resize=() hs="" vs=""
      if ((tw != w || th != h)); then
        resize=(-filter Mitchell -resize "${tw}x${th}!")
        hs=$(scale "$tw" "$w")
        vs=$(scale "$th" "$h")
      fi
      local vq=""
      if [[ -n "$vips_cmd" && " $picture_formats " == *" J2K "* ]]; then
        vq=$(vips_q_for "$in" "$w" "$h" "$tw" "$th") || { note "libvips Q calibration failed for $in"; vq=""; }
      fi
      local ref="$data/in/reference-$stem.png"
      make_reference "$in" "$w" "$h" "$tw" "$th" "$ref" || { note "no reference picture for $in"; rm -f "$ref"; }
      local outdir="$data/out"
      mkdir -p "$outdir"
      # pixolind-shrink writes beside its source: one folder of links per output format.
      for fmt in $picture_formats; do
        mkdir -p "$data/pixolind/$fmt"
        ln -sf "$in" "$data/pixolind/$fmt/$stem.$ext"
      done
      # Each run goes through every format and tool in turn, so that a change in the machine's
      # load hits all rows of a picture alike.
      for ((run = 0; run <= runs; run++)); do  # run 0 warms the caches and is not counted
        note "measuring $label, run $run of $runs ($picture_formats)"
        for fmt in $picture_formats; do
          local pixdir="$data/pixolind/$fmt"
          if ((!peers_only)); then
            case $fmt in
              J2K)
                measure "$label" "$fmt" Pixolind "$run" "$pixdir/compres_$stem.jpg" "$tw" "$th" -- \
                  "$shrink" --format jpeg2000 --quality "$quality" "$pixdir/$stem.$ext" ;;
              PNG8)
                measure "$label" "$fmt" Pixolind "$run" "$pixdir/compres_$stem.png" "$tw" "$th" -- \
                  "$shrink" --format png "$pixdir/$stem.$ext" ;;
              JPEG)
                measure "$label" "$fmt" Pixolind "$run" "$pixdir/compres_$stem.jpg" "$tw" "$th" -- \
                  "$shrink" --format jpeg --quality "$quality" "$pixdir/$stem.$ext" ;;
              WEBP)
                measure "$label" "$fmt" Pixolind "$run" "$pixdir/compres_$stem.webp" "$tw" "$th" -- \
                  "$shrink" --format webp --quality "$quality" "$pixdir/$stem.$ext" ;;
            esac
          fi
          if ((magick)); then
            case $fmt in
              J2K)
                measure "$label" "$fmt" "ImageMagick's writer" "$run" "$outdir/im-$stem.j2k" "$tw" "$th" -- \
                  "$im" "$in" "${resize[@]}" -define "jp2:rate=$ratio" "j2k:$outdir/im-$stem.j2k" ;;
              PNG8)
                measure "$label" "$fmt" ImageMagick "$run" "$outdir/im-$stem.png" "$tw" "$th" -- \
                  "$im" "$in" "${resize[@]}" -colors 256 "PNG8:$outdir/im-$stem.png" ;;
              JPEG)
                measure "$label" "$fmt" ImageMagick "$run" "$outdir/im-$stem.jpg" "$tw" "$th" -- \
                  "$im" "$in" "${resize[@]}" -quality "$percent" "jpg:$outdir/im-$stem.jpg" ;;
              WEBP)
                measure "$label" "$fmt" ImageMagick "$run" "$outdir/im-$stem.webp" "$tw" "$th" -- \
                  "$im" "$in" "${resize[@]}" -quality "$percent" "webp:$outdir/im-$stem.webp" ;;
            esac
          fi
          [[ $fmt != J2K ]] || measure_same_codestream "$label" "$run" "$in" "$stem" "$w" "$h" "$tw" "$th" "$outdir" "$magick"
          if [[ -n "$vips_cmd" ]]; then
            local out save vcmd
            case $fmt in
              J2K)
                [[ -n "$vq" ]] || continue
                out="$outdir/vips-$stem.j2k"
                save="${out}[Q=$vq]" ;;
              PNG8)
                out="$outdir/vips-$stem.png"
                save="${out}[palette,bitdepth=8]" ;;
              JPEG)
                out="$outdir/vips-$stem.jpg"
                save="${out}[Q=$percent]" ;;
              WEBP)
                out="$outdir/vips-$stem.webp"
                save="${out}[Q=$percent]" ;;
            esac
            if [[ -n "$hs" ]]; then
              vcmd=(vips resize "$in" "$save" "$hs" --vscale "$vs" --kernel mitchell --gap 0)
            else
              vcmd=(vips copy "$in" "$save")
            fi
            local vips_tool=libvips
            [[ $fmt != J2K ]] || vips_tool="libvips's JP2"
            measure "$label" "$fmt" "$vips_tool" "$run" "$out" "$tw" "$th" -- "${vcmd[@]}"
          fi
        done
      done
      printf '%s\tsize\t%s %s %s %s\n' "$label" "$w" "$h" "$tw" "$th" >>"$data/notes.tsv"
      [[ -s "$ref" ]] && printf '%s\treference\t%s\n' "$label" "$ref" >>"$data/notes.tsv"
      [[ -z "$vq" ]] || printf '%s\tlibvips-q\t%s\n' "$label" "$vq" >>"$data/notes.tsv"
      [[ " $picture_formats " != *" J2K "* ]] || check_same_pixels "$label" "$stem" "$ref"
    done
  done
}

# ---------------------------------------------------------------- main

command -v python3 >/dev/null || die "python3 is needed for the report"
mkdir -p "$data"
data="$(cd "$data" && pwd)"
ensure_tools
if ((!peers_only)); then
  if [[ -z "$shrink" ]]; then build_shrink; fi
  [[ -x "$shrink" ]] || die "pixolind-shrink not found or not executable: $shrink"
  shrink="$(cd "$(dirname "$shrink")" && pwd)/$(basename "$shrink")"
fi
make_pictures

# pixolind-shrink reads config.dat; keep it away from the real user's settings.
export HOME="$data/home" XDG_CONFIG_HOME="$data/home/.config"
mkdir -p "$XDG_CONFIG_HOME"

results="$data/results.tsv"
: >"$results"
: >"$data/notes.tsv"
{
  echo "date	$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine	$(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "load-before	$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "runs	$runs"
  echo "imagemagick	$("$im" -version | head -n 1 | sed 's/^Version: ImageMagick //; s/ http.*//')"
  [[ -z "$vips_cmd" ]] || echo "libvips	$(vips --version | sed 's/^vips-//')"
  [[ -z "$opj_cmd" ]] || echo "openjpeg	$(opj_compress -h 2>/dev/null | sed -n 's/.*openjp2 library v\([0-9.]*[0-9]\).*/\1/p')"
  ((peers_only)) || echo "pixolind	$shrink"
} >"$data/header.tsv"

run_all
echo "load-after	$(cut -d' ' -f1-3 /proc/loadavg)" >>"$data/header.tsv"

python3 "$here/report.py" "$data" | tee "$data/results.md"
note "results: $data/results.md (raw: $data/results.tsv)"
