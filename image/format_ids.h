// SPDX-License-Identifier: GPL-3.0-or-later
// Format ids shared by a format's decoder and encoder: the letters of the format in memory order.
#pragma once

#include <cstdint>

namespace pixolind {

inline constexpr uint32_t kFormatBmp = 0x504D42;         // "BMP"
inline constexpr uint32_t kFormatGif = 0x474946;         // "GIF", G in the highest byte
inline constexpr uint32_t kFormatJpeg2000 = 0x4B32504A;  // "JP2K"
inline constexpr uint32_t kFormatJpeg = 0x4745504A;      // "JPEG"
inline constexpr uint32_t kFormatPng = 0x474E50;         // "PNG"
inline constexpr uint32_t kFormatHeif = 0x46494548;      // "HEIF" (HEIC and AVIF)
inline constexpr uint32_t kFormatWebp = 0x50424557;      // "WEBP"
inline constexpr uint32_t kFormatTiff = 0x46464954;      // "TIFF"
inline constexpr uint32_t kFormatAvif = 0x46495641;      // "AVIF" (the AVIF encoder; HEIF reads it)

}  // namespace pixolind
