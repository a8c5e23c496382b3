#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Lanes benchmark: a folder of photograph-like 12-megapixel pictures shrunk by the folder job
# of two pixolind-shrink builds (--baseline, the old one, and --shrink, the new one) and, with
# --lanes, by the new one with its lanes forced through PIXOLIND_FOLDER_LANES. Rows: JPEG →
# JPEG, PNG → PNG (256 colours) and JPEG → JPEG 2000. The variants take turns within each run,
# so a machine whose load changes (other builds) slows them alike. Prints the median and the
# least wall time, the median CPU time (user + system) and the ratio to the baseline, and the
# load average before and after. Not part of the test suite.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bash bench/compare/lanes.sh --shrink PATH --baseline PATH [options]

  --shrink PATH     pixolind-shrink to measure
  --baseline PATH   an older pixolind-shrink to measure it against
  --lanes "N ..."   also the new one with its lanes forced to each N (PIXOLIND_FOLDER_LANES)
  --also NAME=PATH  also another pixolind-shrink, labelled NAME (may be repeated)
  --nice N          run the timed jobs at this niceness (negative, as root: the other
                    programs of a shared machine then take little from them)
  --runs N          timed runs per variant after one untimed warm-up (default 5)
  --pictures N      pictures in the folder (default 8)
  --rows "R ..."    rows to run, of jpg:jpeg png:png jpg:jpeg2000 (default all three)
  --data DIR        scratch folder (default <root>/build-bench/lanes-data)
EOF
}
die() {
  echo "lanes: $*" >&2
  exit 1
}

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck source=bench/compare/common.sh
source "$here/common.sh"
shrink="" baseline="" lanes="" also=() niceness="" runs=5 pictures=8 rows="jpg:jpeg png:png jpg:jpeg2000" data="$root/build-bench/lanes-data"
while (($#)); do
  case "$1" in
    --shrink) shrink="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    --lanes) lanes="$2"; shift 2 ;;
    --also) also+=("$2"); shift 2 ;;
    --nice) niceness="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --pictures) pictures="$2"; shift 2 ;;
    --rows) rows="$2"; shift 2 ;;
    --data) data="$2"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done
[[ -x "$shrink" ]] || die "--shrink PATH is needed"
[[ -x "$baseline" ]] || die "--baseline PATH is needed"
shrink="$(realpath "$shrink")"
baseline="$(realpath "$baseline")"

prepare_data "$data/in-jpg" "$data/in-png"
unset PIXOLIND_FOLDER_LANES

gen="$(build_make_photo)"
for ((i = 1; i <= pictures; i++)); do
  for ext in jpg png; do
    file="$data/in-$ext/photo$i.$ext"
    [[ -s "$file" ]] || "$gen" 4032 3024 "$file" "$i" || die "picture generator failed"
  done
done
for ext in jpg png; do
  # A folder of exactly the pictures asked for (an earlier run may have made more).
  for file in "$data/in-$ext"/photo*."$ext"; do
    n=${file##*/photo}
    ((${n%.*} <= pictures)) || rm -f "$file"
  done
done

variants=(baseline machine)
for n in $lanes; do variants+=("lanes=$n"); done
declare -A binaries=([baseline]="$baseline" [machine]="$shrink")
for entry in "${also[@]}"; do
  name=${entry%%=*} path=${entry#*=}
  [[ -x "$path" && $name != "$entry" ]] || die "--also NAME=PATH: $entry"
  variants+=("$name")
  binaries[$name]="$(realpath "$path")"
done
run_nice=()
[[ -z "$niceness" ]] || run_nice=(nice -n "$niceness")

# Runs one variant's folder job; prints "wall cpu" in seconds.
run_variant() {  # variant ext format
  local variant=$1 ext=$2 format=$3 in="$data/in-$2" binary=$shrink env=()
  rm -rf "$in/_compressOUT"
  [[ -z "${binaries[$variant]:-}" ]] || binary=${binaries[$variant]}
  [[ $variant != lanes=* ]] || env=("PIXOLIND_FOLDER_LANES=${variant#lanes=}")
  local TIMEFORMAT='%R %U %S' measured
  measured=$({ time "${run_nice[@]}" env "${env[@]}" "$binary" --format "$format" --quality 7 "$in" >/dev/null 2>&1; } 2>&1) ||
    die "failed: $variant $ext → $format"
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' <<<"$measured"
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

echo "# Lanes benchmark: $pictures × 12 MP, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores${niceness:+, nice $niceness}, uptime: $(uptime)"
for row in $rows; do
  ext=${row%%:*} format=${row##*:}
  declare -A walls=() cpus=()
  for variant in "${variants[@]}"; do run_variant "$variant" "$ext" "$format" >/dev/null; done  # warm-up
  for ((run = 0; run < runs; run++)); do
    # Each run starts with the next variant, so none always follows the same one.
    for ((k = 0; k < ${#variants[@]}; k++)); do
      variant=${variants[$(((run + k) % ${#variants[@]}))]}
      read -r wall cpu < <(run_variant "$variant" "$ext" "$format")
      walls[$variant]+="$wall " cpus[$variant]+="$cpu "
    done
  done
  base=$(tr ' ' '\n' <<<"${walls[baseline]}" | grep . | median)
  for variant in "${variants[@]}"; do
    wall=$(tr ' ' '\n' <<<"${walls[$variant]}" | grep . | median)
    least=$(tr ' ' '\n' <<<"${walls[$variant]}" | grep . | sort -n | head -1)
    cpu=$(tr ' ' '\n' <<<"${cpus[$variant]}" | grep . | median)
    printf '%-22s %-9s median %6.2f s  least %6.2f s  cpu %6.2f s  ×%.3f of baseline   (%s)\n' \
      "${ext^^} → ${format^^}" "$variant" "$wall" "$least" "$cpu" "$(awk -v a="$wall" -v b="$base" 'BEGIN { print a / b }')" \
      "${walls[$variant]% }"
  done
  unset walls cpus
done
echo "# done $(date -u '+%H:%M UTC'), uptime: $(uptime)"
rm -rf "$data/in-jpg/_compressOUT" "$data/in-png/_compressOUT"
