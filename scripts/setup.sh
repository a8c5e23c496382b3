#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs every build and test dependency that is missing (Debian 12). Quick when all is there.
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config clang-format
  qt6-base-dev libgl-dev
  libpng-dev libjpeg62-turbo-dev libopenjp2-7-dev libopenjp2-tools libgif-dev zlib1g-dev
  libheif-dev libde265-dev libdav1d-dev libwebp-dev libtiff-dev liblcms2-dev libexiv2-dev
  libavif-dev libjxl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus appstream
  qemu-user
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
