#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds Pixolind and starts it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXOLIND_BUILD_TESTS=OFF \
  -DPIXOLIND_BUILD_BENCH=OFF >/dev/null
ninja -C "$root/build" -j2 pixolind
exec "$root/build/pixolind"
