// SPDX-License-Identifier: GPL-3.0-or-later
// Registration of every decoder and encoder, in the order that fixes content detection.
#pragma once

namespace pixolind {

// Codec registry, BMP, image store, then GIF, JPEG 2000, JPEG and PNG decoders and encoders,
// then the WebP and AVIF encoders, then the HEIF, WebP and TIFF decoders.
// Runs once per process; later calls do nothing.
void InitImageCore();

int RegisterBmpDecoder();  // also registers the BMP encoder
int RegisterGifDecoder();
int RegisterJpeg2000Decoder();
int RegisterJpegDecoder();
int RegisterPngDecoder();
int RegisterHeifDecoder();
int RegisterWebpDecoder();
int RegisterTiffDecoder();

int RegisterBmpEncoder();
int RegisterJpeg2000Encoder();
int RegisterJpegEncoder();
int RegisterPngEncoder();
int RegisterWebpEncoder();
int RegisterAvifEncoder();

}  // namespace pixolind
