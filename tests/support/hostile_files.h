// SPDX-License-Identifier: GPL-3.0-or-later
// Small hand-made files that declare far more picture than they hold: the hostile inputs of the
// memory-budget tests and of bench/hostile. Each is a well-formed header with little or no data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pixolind::test {

using Bytes = std::vector<uint8_t>;

// A bare JPEG 2000 codestream: SIZ, COD, QCD and one tile-part of `data_bytes` empty packets
// (one a component and resolution makes the first tile decode).
struct CodestreamLayout {
  uint32_t width = 16384;
  uint32_t height = 16384;
  uint32_t components = 4;
  uint32_t cblk_exponent = 6;  // code-blocks of 2^n x 2^n (2..6)
  uint32_t levels = 0;         // decomposition levels
  uint32_t tile = 0;           // tile side, 0: one tile
  uint32_t data_bytes = 0;
  uint32_t tile_cblk_exponent = 0;  // a COD of this code-block size in the tile-part header
};
Bytes HostileCodestream(const CodestreamLayout& layout);

// A GIF whose logical screen is `screen_width` x `screen_height` with `frames` 1 x 1 frames
// (each with a graphic control extension when there are several).
Bytes HostileGif(uint32_t screen_width, uint32_t screen_height, uint32_t frames);

// A JPEG header (progressive or baseline, greyscale or YCbCr 4:4:4) with a 2-byte scan.
Bytes HostileJpeg(uint32_t width, uint32_t height, uint32_t components, bool progressive);

// A BMP file and info header without pixels.
Bytes HostileBmp(int32_t width, int32_t height, uint32_t bit_count);

// A PNG with a valid IHDR and one IDAT of the first `data_bytes` bytes of the zlib stream of an
// all-zero picture; no IEND.
Bytes HostilePng(uint32_t width, uint32_t height, int colour_type, int bit_depth, uint32_t data_bytes);

// A little-endian TIFF of 8-bit RGB in one deflate strip: the first `data_bytes` bytes of the
// stream of an all-zero picture.
Bytes HostileTiff(uint32_t width, uint32_t height, uint32_t data_bytes);

// A lossless WebP (VP8L) whose bitstream holds its header and `data_bytes` zero bytes.
Bytes HostileWebp(uint32_t width, uint32_t height, uint32_t data_bytes);

// The coding-block fields of an HEVC sequence parameter set (log2 sizes); the defaults are
// those of a sound stream.
struct HevcCoding {
  uint32_t min_cb_log2 = 3;
  uint32_t ctb_log2 = 6;
  uint32_t min_tb_log2 = 2;
  uint32_t max_tb_log2 = 5;
  uint32_t depth = 2;
};

// A HEIC of one HEVC item and 16 bytes of coded data that declares a picture of `width` x
// `height`: in its ispe, in a grid's descriptor (the grid's ispe 64 x 64), in the sequence
// parameter set of its hvcC (the ispe 64 x 64), or in both its ispe and an SPS whose coding
// blocks are `coding`.
struct HeifLayout {
  enum Kind { kIspe, kGrid, kSpsBeyondIspe, kDamagedSps } kind = kIspe;
  uint32_t width = 0;
  uint32_t height = 0;
  HevcCoding coding = {};
};
Bytes HostileHeif(const HeifLayout& layout);

// One hostile file of every kind that the budget and proportion rules must refuse, named for
// the table of the tests and the benchmark script; `scale` picks larger declared sizes (1..3).
struct HostileFile {
  std::string name;
  Bytes bytes;
};
std::vector<HostileFile> HostileFileSet(int scale);
// Files of the same kinds, under 1 KB, at the largest sizes the rules still let through on any
// machine (pictures of the always-plausible size, or as large as their data allows): they
// load, and must do so within 64 MB.
std::vector<HostileFile> BoundaryFileSet();

}  // namespace pixolind::test
