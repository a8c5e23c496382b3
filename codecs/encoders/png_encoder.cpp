// SPDX-License-Identifier: GPL-3.0-or-later
// PNG encoder (ISO/IEC 15948) through libpng: depths 1 to 8 write palette indices from the
// palette quantiser, any other depth truecolour rows; filter None on every row, zlib level 9.
#include <png.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include "codecs/codecs.h"
#include "codecs/encoders/output_file.h"
#include "image/palette_quantizer.h"
#include "image/save_image.h"

namespace pixolind {

namespace {

// Writes a picture as PNG through libpng, either as palette indices or as truecolour rows. The
// three table functions differ in colour type and compositing and share EncodePng, which opens the
// file, prepares a quantiser or a row buffer where needed, and passes it as a plain pointer in
// PngRows to WritePng. libpng's error handler must not return, so it jumps back into WritePng,
// which frees the libpng structures and returns false. EncodePng then releases its own resources
// and closes the file.
[[noreturn]] void JumpOnPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void IgnorePngWarning(png_structp, png_const_charp) {}

struct PngRows {
  const uint8_t* pixels;
  int32_t width;
  int32_t height;
  int32_t pitch;
  bool bottom_up;
  int color_type;               // PNG_COLOR_TYPE_RGB or PNG_COLOR_TYPE_RGBA (truecolour path)
  int depth;                    // palette bits a pixel, or 0 for truecolour
  PaletteQuantizer* quantizer;  // palette path only
  uint8_t* over_white;          // truecolour RGB rows from RGBA rows: one row composited here
};

// Holds no C++ object with a destructor: libpng's error handler longjmps into this frame.
bool WritePng(FILE* file, const PngRows& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, JumpOnPngError, IgnorePngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Must come before the calls below, since an error in one of them jumps here. Both pointers are
  // set earlier and not changed until they are destroyed, so their values are still defined after
  // the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 9);
  const auto width = static_cast<png_uint_32>(rows.width);
  const auto height = static_cast<png_uint_32>(rows.height);
  if (rows.depth) {
    png_set_IHDR(png, info, width, height, rows.depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    const uint8_t* entries = QuantizerPalette(rows.quantizer);
    if (!entries) png_error(png, "no palette");
    png_color palette[256];
    const int count = 1 << rows.depth;
    // The quantiser's entries are four bytes apart and the fourth byte is not used; depth 4 copies
    // 16 colours.
    for (int i = 0; i < count; ++i) palette[i] = {entries[4 * i], entries[4 * i + 1], entries[4 * i + 2]};
    png_set_PLTE(png, info, palette, count);
  } else {
    png_set_IHDR(png, info, width, height, 8, rows.color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
  }
  png_write_info(png, info);
  for (int32_t i = 0; i < rows.height; ++i) {
    // PNG stores the top row first, so a bottom-up buffer of 3 rows is read as 2, 1, 0.
    const int32_t y = rows.bottom_up ? rows.height - 1 - i : i;
    const uint8_t* row =
        rows.depth ? QuantizeRow(rows.quantizer, y) : rows.pixels + static_cast<ptrdiff_t>(y) * rows.pitch;
    if (!row) png_error(png, "no row");
    if (!rows.depth && rows.over_white) {
      // One buffer can serve every row because libpng has taken the data in by the time
      // png_write_row returns.
      CompositeOverWhite(row, rows.width, 1, rows.pitch, rows.over_white, 0);
      row = rows.over_white;
    }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// `over_white`: RGBA rows written as the RGB rows CompositeOverWhite makes of them.
int32_t EncodePng(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                  uint32_t buffer_flags, int32_t flags, int32_t depth, int color_type, bool over_white = false) {
  OutputFile output = OpenOutputFile(path);
  if (!output.file) return 0;
  PngRows rows{pixels, width, height, pitch, (buffer_flags & kEncodeBottomUp) != 0, color_type, 0, nullptr, nullptr};
  std::vector<uint8_t> row;
  bool ok = true;
  // Any other depth, such as 0 or 24, leaves rows.depth at 0, which selects truecolour in
  // WritePng.
  if (depth >= 1 && depth <= 8) {
    rows.depth = depth;
    // Describes the input pixels, not the file: compositing writes RGB but still reads four bytes
    // a pixel.
    const int32_t source_depth = over_white || color_type == PNG_COLOR_TYPE_RGBA ? 32 : 24;
    rows.quantizer = CreatePaletteQuantizer(pixels, width, height, source_depth, pitch, depth,
                                            over_white ? flags | kQuantizeOverWhite : flags);
    ok = rows.quantizer != nullptr;
  } else if (over_white) {
    // Caught here so that a failed allocation still reaches CloseOutputFile.
    try {
      row.resize(3 * static_cast<size_t>(width));
      rows.over_white = row.data();
    } catch (...) {
      ok = false;
    }
  }
  ok = ok && WritePng(output.file, rows);
  if (rows.quantizer) DestroyPaletteQuantizer(rows.quantizer);
  return CloseOutputFile(&output, path, ok) ? 1 : 0;
}

int32_t EncodePngRgb(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                     uint32_t buffer_flags, int32_t flags, int32_t depth) {
  return EncodePng(path, pixels, width, height, pitch, buffer_flags, flags, depth, PNG_COLOR_TYPE_RGB);
}

int32_t EncodePngRgba(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                      uint32_t buffer_flags, int32_t flags, int32_t depth) {
  return EncodePng(path, pixels, width, height, pitch, buffer_flags, flags, depth, PNG_COLOR_TYPE_RGBA);
}

int32_t EncodePngOverWhite(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                           uint32_t buffer_flags, int32_t flags, int32_t depth) {
  // Rows are read as four bytes a pixel, so 100 pixels need a pitch of at least 400; checked
  // before the path is opened and truncated.
  if (pitch < 4 * width) return 0;
  return EncodePng(path, pixels, width, height, pitch, buffer_flags, flags, depth, PNG_COLOR_TYPE_RGB, true);
}

// The null slots hold the tuned encode and the level look in the JPEG encoder's table; PNG
// provides neither.
const ImageEncoder kPngEncoder{kFormatPng, EncodePngRgb, EncodePngRgba, nullptr, nullptr, EncodePngOverWhite};
std::atomic<bool> g_registered{false};

}  // namespace

int RegisterPngEncoder() {
  if (!g_registered.exchange(true)) return RegisterImageEncoder(&kPngEncoder);
  return 1;
}

}  // namespace pixolind
