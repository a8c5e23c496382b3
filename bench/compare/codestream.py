#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Compares the coding options of JPEG 2000 codestreams: the main header's SIZ, COD and QCD
marker segments (size and components, progression, layers, colour transform, levels,
code-blocks, wavelet, quantisation) and whether the files are the same bytes.

Usage: codestream.py MINE OTHER...   prints one line per OTHER:
  "identical", "same options, N bytes (+D)" or "differs: what"
and exits 1 when any OTHER is not a bare codestream with the same options.
"""

import sys

MARKER_NAMES = {0x51: "SIZ", 0x52: "COD", 0x5C: "QCD", 0x53: "COC", 0x5D: "QCC", 0x64: "COM"}
PROGRESSIONS = ["LRCP", "RLCP", "RPCL", "PCRL", "CPRL"]


def main_header(data):
    """Marker segments from SOC to the first SOT as {name: [payload, ...]}, or None."""
    if not data.startswith(b"\xff\x4f"):
        return None
    at, segments = 2, {}
    while at + 4 <= len(data) and data[at] == 0xFF and data[at + 1] != 0x90:
        length = int.from_bytes(data[at + 2 : at + 4], "big")
        if length < 2 or at + 2 + length > len(data):
            return None
        name = MARKER_NAMES.get(data[at + 1], f"FF{data[at + 1]:02X}")
        segments.setdefault(name, []).append(data[at + 4 : at + 2 + length])
        at += 2 + length
    return segments


def describe_cod(cod):
    """The coding style in words (COD payload: Scod, SGcod, SPcod)."""
    if len(cod) < 10:
        return "short COD"
    order = PROGRESSIONS[cod[1]] if cod[1] < len(PROGRESSIONS) else f"order {cod[1]}"
    return (f"{order}, {int.from_bytes(cod[2:4], 'big')} layer(s), MCT {cod[4]}, {cod[5] + 1} resolutions, "
            f"code-blocks {1 << (cod[6] + 2)}x{1 << (cod[7] + 2)}, style {cod[8]}, "
            f"{'5/3' if cod[9] == 1 else '9/7'} wavelet, Scod {cod[0]}")


def compare(mine, other):
    """(same_options, text) for two files' bytes."""
    if mine == other:
        return True, "identical"
    a, b = main_header(mine), main_header(other)
    if b is None:
        return False, "differs: not a bare codestream"
    if a is None:
        return False, "differs: the first file is not a bare codestream"
    differences = []
    for name in ("SIZ", "COD", "QCD", "COC", "QCC"):
        if a.get(name) != b.get(name):
            if name == "COD" and a.get(name) and b.get(name):
                differences.append(f"COD {describe_cod(b[name][0])} against {describe_cod(a[name][0])}")
            else:
                differences.append(name)
    if differences:
        return False, "differs: " + "; ".join(differences)
    return True, f"same options, {len(other)} bytes ({len(other) - len(mine):+d})"


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: codestream.py MINE OTHER...")
    with open(sys.argv[1], "rb") as f:
        mine = f.read()
    all_same = True
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            same, text = compare(mine, f.read())
        all_same &= same
        print(f"{path}: {text}")
    sys.exit(0 if all_same else 1)


if __name__ == "__main__":
    main()
