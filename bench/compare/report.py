#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Turns the comparison benchmark's raw measurements into its table and goal lines.

Usage: report.py DATA_DIR   (reads header.tsv, results.tsv and notes.tsv written by run.sh)

Times are medians of the timed runs (whole process, wall clock); memory is the median of the
peak resident set size that GNU time reports. 1 MB = 10^6 bytes throughout.
"""

import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import codestream  # noqa: E402  (bench/compare/codestream.py)

# The J2K rows of "... + opj_compress" resize with that tool and code with OpenJPEG's own
# opj_compress, which writes Pixolind's codestream; the two tools' own JPEG 2000 writers make
# other files and are listed for information only.
TOOLS = ["Pixolind", "libvips + opj_compress", "ImageMagick + opj_compress", "ImageMagick", "ImageMagick's writer",
         "libvips", "libvips's JP2"]
INFORMATION_ONLY = {
    "ImageMagick's writer": "its own JPEG 2000 writer always applies the RGB to YCC colour transform, otherwise "
    "Pixolind's options",
    "libvips's JP2": "its own save codes tiles of chroma-subsampled YCC at a quality, not a ratio: a different file",
}
SAME_CODESTREAM_TOOLS = ("libvips + opj_compress", "ImageMagick + opj_compress")
# A same-codestream peer's file may differ from Pixolind's by this share of its size (its
# resize gives slightly different pixels, and the rate allocation stops near the target).
SIZE_TOLERANCE = 0.01
FORMATS = ["J2K", "PNG8", "JPEG", "WEBP"]
MEMORY_GOAL_MB = 160.0
GOAL_PICTURE = "24 MP"
# Pixolind's WebP against its JPEG at the same quality rate, on every picture.
WEBP_SIZE_GOAL = 0.75
WEBP_SSIM_GOAL = 0.005

# What a peer does differently, printed next to a row where Pixolind is not faster.
PEER_DIFFERENCES = {
    ("libvips + opj_compress", "J2K"): "libvips streams decode and resize in tiles on every core; the coding "
    "is the same (OpenJPEG on every core)",
    ("ImageMagick + opj_compress", "J2K"): "ImageMagick resizes on every core (OpenMP); the coding is the same "
    "(OpenJPEG on every core)",
    ("libvips", "PNG8"): "libvips streams the picture in tiles on every core and quantises with libimagequant",
    ("ImageMagick", "PNG8"): "ImageMagick resizes and quantises on every core (OpenMP)",
    ("libvips", "JPEG"): "libvips streams the picture in tiles through decode, resize and save, on every core",
    ("libvips", "WEBP"): "libvips streams decode and resize in tiles on every core before the save",
    ("ImageMagick", "JPEG"): "ImageMagick resizes on every core (OpenMP)",
    ("ImageMagick", "WEBP"): "ImageMagick resizes on every core (OpenMP)",
}


def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def picture_facts(path):
    """Returns (width, height, kind) of an output file, or None when it cannot be read."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) >= 26:
        w = int.from_bytes(data[16:20], "big")
        h = int.from_bytes(data[20:24], "big")
        depth, colour = data[24], data[25]
        kind = "palette" if colour == 3 and depth == 8 else f"PNG type {colour}/{depth}"
        return w, h, kind
    at = data.find(b"\xff\x4f\xff\x51")  # SOC + SIZ, bare or inside a JP2 file
    if at >= 0 and len(data) >= at + 24:
        siz = at + 4
        x1 = int.from_bytes(data[siz + 4 : siz + 8], "big")
        y1 = int.from_bytes(data[siz + 8 : siz + 12], "big")
        x0 = int.from_bytes(data[siz + 12 : siz + 16], "big")
        y0 = int.from_bytes(data[siz + 16 : siz + 20], "big")
        return x1 - x0, y1 - y0, "codestream" if at == 0 else "JP2 file"
    if data.startswith(b"\xff\xd8\xff"):
        at = 2
        while at + 9 <= len(data) and data[at] == 0xFF:
            marker = data[at + 1]
            if marker in (0xC0, 0xC1, 0xC2):  # start of frame: baseline, extended, progressive
                h = int.from_bytes(data[at + 5 : at + 7], "big")
                w = int.from_bytes(data[at + 7 : at + 9], "big")
                return w, h, "progressive JPEG" if marker == 0xC2 else "JPEG"
            at += 2 + int.from_bytes(data[at + 2 : at + 4], "big")
        return None
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP" and len(data) >= 30:
        chunk = data[12:16]
        if chunk == b"VP8 " and data[23:26] == b"\x9d\x01\x2a":
            w = int.from_bytes(data[26:28], "little") & 0x3FFF
            h = int.from_bytes(data[28:30], "little") & 0x3FFF
            return w, h, "WebP lossy"
        if chunk == b"VP8L":
            bits = int.from_bytes(data[21:25], "little")
            return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, "WebP lossless"
        if chunk == b"VP8X":
            return int.from_bytes(data[24:27], "little") + 1, int.from_bytes(data[27:30], "little") + 1, "WebP extended"
    return None


def ssim_of(data, reference, out):
    """SSIM of an output against the resized reference (bench/compare/ssim.cpp), or None."""
    tool = os.path.join(data, "bin", "ssim")
    if not reference or not os.path.exists(tool) or not os.path.exists(out):
        return None
    result = subprocess.run([tool, reference, out], capture_output=True, text=True)
    if result.returncode != 0:
        return None
    return float(result.stdout.strip())


def memory_why(picture, fmt, sizes, memory_rows):
    """Explains a Pixolind row over the memory goal from the sizes of the buffers it must hold."""
    if picture not in sizes:
        return ""
    w, h, tw, th = sizes[picture]
    text = f": the picture decoded whole is {w}×{h}×4 B = {w * h * 4 / 1e6:.0f} MB (by design)"
    if fmt == "J2K":
        text += (f"; OpenJPEG holds the {tw}×{th} result again, as 32-bit samples ({tw}×{th}×3×4 B = "
                 f"{tw * th * 12 / 1e6:.0f} MB), while it codes")
        png = [m for p, f, m in memory_rows if p == picture and f == "PNG8"]
        if png:
            text += f"; the PNG8 row of the same picture peaks at {png[0]:.0f} MB"
    return text


def webp_goal_lines(pictures, times, cpus, failed, out_sizes, ssims):
    """Pixolind's WebP against its JPEG (size, SSIM) and its JPEG 2000 (time), per picture."""
    rows, misses = [], []
    for picture in pictures:
        webp, jpeg, j2k = ((picture, f, "Pixolind") for f in ("WEBP", "JPEG", "J2K"))
        if any(k not in times or k in failed for k in (webp, jpeg)):
            continue
        share = out_sizes[webp] / out_sizes[jpeg] if out_sizes.get(jpeg) else None
        loss = ssims[jpeg] - ssims[webp] if ssims.get(webp) is not None and ssims.get(jpeg) is not None else None
        t_webp = statistics.median(times[webp])
        t_j2k = statistics.median(times[j2k]) if j2k in times and j2k not in failed else None
        rows.append(f"{picture}: size {share * 100:.0f} % of JPEG" if share is not None else f"{picture}: size ?")
        rows[-1] += f", SSIM {-loss:+.4f} against JPEG" if loss is not None else ", SSIM not measured"
        if t_j2k is not None:
            rows[-1] += (f", time {fmt_seconds(t_webp)} against J2K {fmt_seconds(t_j2k)} (CPU "
                         f"{fmt_seconds(statistics.median(cpus[webp]))} and {fmt_seconds(statistics.median(cpus[j2k]))})")
        if share is None or share > WEBP_SIZE_GOAL or loss is None or loss > WEBP_SSIM_GOAL:
            misses.append(picture)
        if t_j2k is not None and t_webp > t_j2k:
            misses.append(picture)
    if not rows:
        print("- Pixolind WebP against its JPEG and J2K: not measured")
        return
    state = "**met**" if not misses else "**missed** on " + ", ".join(sorted(set(misses)))
    print(f"- Pixolind WebP at most {WEBP_SIZE_GOAL * 100:.0f} % of its JPEG's size, SSIM at most "
          f"{WEBP_SSIM_GOAL} below the JPEG's, whole shrink no slower than with J2K: {state}")
    for row in rows:
        print(f"  - {row}")


def same_codestream_check(mine_path, out, size):
    """The check column of a same-codestream peer: its options and size against Pixolind's file."""
    try:
        with open(mine_path, "rb") as f:
            mine = f.read()
        with open(out, "rb") as f:
            other = f.read()
    except OSError:
        return "not compared"
    same, text = codestream.compare(mine, other)
    if same and text != "identical" and abs(size - len(mine)) > SIZE_TOLERANCE * len(mine):
        return f"size {size - len(mine):+d} bytes against Pixolind's {len(mine)}"
    return text


def fmt_seconds(s):
    return f"{s:.2f} s" if s >= 0.1 else f"{s * 1000:.0f} ms"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: report.py DATA_DIR")
    data = sys.argv[1]
    header = dict((row[0], row[1]) for row in read_tsv(os.path.join(data, "header.tsv")) if len(row) >= 2)
    notes = read_tsv(os.path.join(data, "notes.tsv"))
    vips_q = {row[0]: row[2] for row in notes if len(row) == 3 and row[1] == "libvips-q"}
    sizes = {row[0]: tuple(int(v) for v in row[2].split()) for row in notes if len(row) == 3 and row[1] == "size"}
    references = {row[0]: row[2] for row in notes if len(row) == 3 and row[1] == "reference"}
    same_pixels = {row[0]: row[2] for row in notes if len(row) == 3 and row[1] == "same-pixels"}

    times, cpus, mems, outputs, expected, failed = {}, {}, {}, {}, {}, set()
    pictures = []
    for row in read_tsv(os.path.join(data, "results.tsv")):
        picture, fmt, tool, run, seconds, kib, out, tw, th, cpu = row
        key = (picture, fmt, tool)
        if picture not in pictures:
            pictures.append(picture)
        outputs[key] = out
        expected[key] = (int(tw), int(th))
        if run == "failed":
            failed.add(key)
            continue
        times.setdefault(key, []).append(float(seconds))
        cpus.setdefault(key, []).append(float(cpu))
        mems.setdefault(key, []).append(int(kib) * 1024 / 1e6)

    print(f"# Pixolind comparison benchmark, {header.get('date', '?')}")
    print()
    print(f"- machine: {header.get('machine', '?')}; load average before {header.get('load-before', '?')}, "
          f"after {header.get('load-after', '?')}")
    print(f"- {header.get('runs', '?')} timed runs per row after one warm-up; median wall time and median peak "
          "memory of the whole process (GNU time %M); CPU is user + system time of all threads, "
          "which other load on the machine changes far less than wall time; 1 MB = 10^6 bytes")
    print(f"- ImageMagick {header.get('imagemagick', 'missing')}; "
          f"libvips {header.get('libvips', 'not available')}; OpenJPEG {header.get('openjpeg', 'not available')}; "
          f"pixolind-shrink {header.get('pixolind', 'not measured')}")
    print("- J2K: ratio 10 (Pixolind quality 7). Judged against the same work: libvips or ImageMagick resizes "
          "(Mitchell) into a PPM and opj_compress codes it with Pixolind's options (-r 10 -mct 0, one layer, "
          "everything else OpenJPEG's default, -threads ALL_CPUS); the check column compares each file's main "
          "header (SIZ, COD, QCD) and size with Pixolind's. For information only, not judged: ImageMagick's own "
          "writer (-define jp2:rate=10; it always applies the colour transform) and libvips's own JP2 save "
          "(tiled, chroma-subsampled; it has no ratio setting, so its Q is the one whose output size comes "
          "nearest to ratio 10 for that picture"
          + (": " + ", ".join(f"{p}: Q={q}" for p, q in vips_q.items()) if vips_q else "") + ")")
    print("- PNG8: 256-colour palette PNG (ImageMagick -colors 256 PNG8:, libvips pngsave palette bitdepth=8)")
    print("- JPEG and WEBP: quality 70 (Pixolind quality 7; ImageMagick -quality 70; libvips jpegsave and "
          "webpsave Q=70, their other settings the defaults)")
    print("- SSIM: mean over R, G and B of the 11×11 Gaussian-window SSIM (bench/compare/ssim.cpp) against the "
          "picture resized by the size rule with libvips's Mitchell kernel, kept lossless; J2K outputs are not read")
    print()
    print("| picture | output | tool | time | CPU | peak memory | output size | SSIM | check | time P÷peer "
          "| memory P÷peer |")
    print("|---|---|---|--:|--:|--:|--:|--:|---|--:|--:|")

    speed_misses, memory_rows, problems = [], [], []
    out_sizes, ssims = {}, {}
    for picture in pictures:
        for fmt in FORMATS:
            mine = (picture, fmt, "Pixolind")
            my_time = statistics.median(times[mine]) if mine in times and mine not in failed else None
            my_mem = statistics.median(mems[mine]) if mine in mems and mine not in failed else None
            for tool in TOOLS:
                key = (picture, fmt, tool)
                if key not in outputs:
                    continue
                if key in failed:
                    print(f"| {picture} | {fmt} | {tool} | failed | | | | | | | |")
                    problems.append(f"{tool} failed on {picture} → {fmt}")
                    continue
                t = statistics.median(times[key])
                m = statistics.median(mems[key])
                out = outputs[key]
                size = os.path.getsize(out) if os.path.exists(out) else 0
                facts = picture_facts(out)
                if facts is None:
                    check = "unreadable"
                else:
                    w, h, kind = facts
                    check = kind if (w, h) == expected[key] else f"{w}×{h}, wanted {expected[key][0]}×{expected[key][1]}"
                    if (w, h) != expected[key] or kind.startswith("PNG type"):
                        problems.append(f"{tool} on {picture} → {fmt}: {check}")
                    elif tool in SAME_CODESTREAM_TOOLS and mine in outputs and mine not in failed:
                        check = same_codestream_check(outputs[mine], out, size)
                        if not check.startswith("same options") and check != "identical":
                            problems.append(f"{tool} on {picture} → {fmt} is not Pixolind's codestream: {check}")
                    if tool in INFORMATION_ONLY:
                        check += " (for information)"
                ratio_t = ratio_m = ""
                if tool != "Pixolind" and my_time is not None:
                    ratio_t = f"{my_time / t:.2f}"
                    ratio_m = f"{my_mem / m:.2f}"
                    if my_time >= t and tool not in INFORMATION_ONLY:
                        my_cpu = statistics.median(cpus[mine])
                        speed_misses.append((picture, fmt, tool, t, my_time, statistics.median(cpus[key]), my_cpu))
                if tool == "Pixolind" and picture.startswith(GOAL_PICTURE):
                    memory_rows.append((picture, fmt, m))
                cpu = statistics.median(cpus[key])
                ssim = ssim_of(data, references.get(picture), out)
                out_sizes[key] = size
                ssims[key] = ssim
                ssim_text = f"{ssim:.4f}" if ssim is not None else ""
                print(f"| {picture} | {fmt} | {tool} | {fmt_seconds(t)} | {fmt_seconds(cpu)} | {m:.0f} MB | {size / 1000:.0f} kB "
                      f"| {ssim_text} | {check} | {ratio_t} | {ratio_m} |")
            if my_time is None and mine in failed:
                speed_misses.append((picture, fmt, "every peer", None, None, None, None))
    print()
    print("Ratios below 1 mean Pixolind needs less time or memory than that peer. Rows marked "
          "\"for information\" are not judged: " + "; ".join(f"{t}: {why}" for t, why in INFORMATION_ONLY.items()) + ".")
    if same_pixels:
        print()
        print("Fed the same resized pixels (the lossless reference picture), Pixolind and opj_compress -r 10 -mct 0 "
              "wrote: " + "; ".join(f"{p}: {r}" for p, r in same_pixels.items()) + ".")
        problems += [f"{p}: Pixolind and opj_compress, fed the same pixels, wrote {r}"
                     for p, r in same_pixels.items() if not r.startswith("identical")]
    print()

    measured = any(key[2] == "Pixolind" for key in outputs)
    print("## Goals")
    print()
    if not measured:
        print("- Pixolind faster than every peer on every row: not measured (no pixolind-shrink)")
        print(f"- Pixolind at most {MEMORY_GOAL_MB:.0f} MB peak for a 24-megapixel picture: not measured")
    else:
        if not speed_misses:
            print("- Pixolind faster than every peer on every row (J2K: the peers that write the same codestream): "
                  "**met**")
        else:
            print("- Pixolind faster than every peer on every row (J2K: the peers that write the same codestream): "
                  f"**missed** on {len(speed_misses)} row(s):")
            for picture, fmt, tool, t, mine, cpu, my_cpu in speed_misses:
                if t is None:
                    print(f"  - {picture} → {fmt}: Pixolind failed")
                    continue
                why = PEER_DIFFERENCES.get((tool, fmt), "")
                print(f"  - {picture} → {fmt}: {tool} {fmt_seconds(t)}, Pixolind {fmt_seconds(mine)} "
                      f"(CPU {fmt_seconds(cpu)} and {fmt_seconds(my_cpu)})"
                      + (f": {why}" if why else ""))
        webp_goal_lines(pictures, times, cpus, failed, out_sizes, ssims)
        if not memory_rows:
            print(f"- Pixolind at most {MEMORY_GOAL_MB:.0f} MB peak for a 24-megapixel picture: not measured")
        else:
            worst = max(m for _, _, m in memory_rows)
            over = [(p, f, m) for p, f, m in memory_rows if m > MEMORY_GOAL_MB]
            state = "**met**" if not over else "**missed**"
            print(f"- Pixolind at most {MEMORY_GOAL_MB:.0f} MB peak for a 24-megapixel picture: {state} "
                  f"(highest {worst:.0f} MB)")
            for picture, fmt, m in over:
                print(f"  - {picture} → {fmt}: {m:.0f} MB" + memory_why(picture, fmt, sizes, memory_rows))
    if problems:
        print()
        print("## Problems")
        print()
        for p in problems:
            print(f"- {p}")


if __name__ == "__main__":
    main()
