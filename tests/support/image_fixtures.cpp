// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/image_fixtures.h"

#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "image/save_image.h"
#include "support/test_support.h"

// x265, which writes the HEIC fixtures, keeps a few blocks of every encoder it opens; the
// sanitizer build's leak check passes over those, and only those. (Every test that writes a
// HEIC links this file.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace pixolind::test {

// Red ramps from left to right, green from top to bottom and blue in diagonal bands, with the same
// noise added to all three. The noise depends on nothing but the seed and the pixel's place in row
// order, so equal arguments give equal pictures.
Picture MakeTestPicture(int width, int height, uint32_t seed) {
  Picture picture{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  // Unsigned arithmetic wraps, so any seed is valid.
  uint32_t state = seed * 2654435761u + 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      // Four bits of the state give 0..15, shifted to -8..7.
      const int noise = static_cast<int>((state >> 24) & 15) - 8;
      uint8_t* p = picture.Pixel(x, y);
      auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      // The divisor makes the last column reach 255, and falls back to 1 for a one-pixel width to
      // avoid dividing by zero. Noise can push the ends out of range, such as 255 + 7, hence the
      // clamp.
      p[0] = clamp(x * 255 / (width > 1 ? width - 1 : 1) + noise);
      p[1] = clamp(y * 255 / (height > 1 ? height - 1 : 1) + noise);
      // Without noise this stays within 64..191, so blue never reaches the clamp.
      p[2] = clamp(((x + y) * 7) % 256 / 2 + 64 + noise);
      p[3] = 255;
    }
  }
  return picture;
}

// The colour is stored as given, not multiplied by alpha.
Picture MakeSolidPicture(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Picture picture{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (size_t i = 0; i < picture.rgba.size(); i += 4) {
    picture.rgba[i] = r;
    picture.rgba[i + 1] = g;
    picture.rgba[i + 2] = b;
    picture.rgba[i + 3] = a;
  }
  return picture;
}

// Sends each stored pixel to the place where a viewer honouring the Exif orientation would show
// it. Loader tests can compare against the result; values outside 2..8 give a plain copy.
Picture UprightPicture(const Picture& stored, int orientation) {
  const int w = stored.width, h = stored.height;
  // Orientations 5 to 8 include a quarter turn or a transposition, so width and height change
  // places.
  const bool turned = orientation >= 5 && orientation <= 8;
  Picture upright{turned ? h : w, turned ? w : h, std::vector<uint8_t>(stored.rgba.size())};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int ux = x, uy = y;
      switch (orientation) {
        case 2: ux = w - 1 - x; break;
        case 3: ux = w - 1 - x, uy = h - 1 - y; break;
        case 4: uy = h - 1 - y; break;
        case 5: ux = y, uy = x; break;
        // For a 3 x 2 picture, stored pixel (0, 0) lands at (1, 0), the top right corner of the 2
        // x 3 result: a clockwise quarter turn.
        case 6: ux = h - 1 - y, uy = x; break;
        case 7: ux = h - 1 - y, uy = w - 1 - x; break;
        case 8: ux = y, uy = w - 1 - x; break;
        default: break;
      }
      std::memcpy(upright.Pixel(ux, uy), stored.Pixel(x, y), 4);
    }
  }
  return upright;
}

double MeanAbsoluteDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Real differences cannot exceed 255, so 1e9 fails any sensible tolerance. It also keeps an
  // empty pair from dividing by zero or passing as equal.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return sum / static_cast<double>(a.size());
}

// Yields tightly packed rows of three bytes a pixel. WriteWebpFile uses it when alpha is off,
// whereas the PNG, JPEG, TIFF and HEIF writers simply leave out the alpha sample.
std::vector<uint8_t> CompositedRgb(const Picture& picture) {
  std::vector<uint8_t> rgb(static_cast<size_t>(picture.width) * picture.height * 3);
  CompositeOverWhite(picture.rgba.data(), picture.width, picture.height, picture.width * 4, rgb.data(),
                     picture.width * 3);
  return rgb;
}

// Works on its own copy and changes alpha alone, so pixels with alpha 0 keep their colour.
Picture WithMixedAlpha(Picture picture) {
  // Holds both extremes and their neighbours 1 and 254, where rounding and shortcuts for opaque or
  // clear pixels differ.
  static const uint8_t kAlpha[] = {255, 0, 128, 255, 1, 254, 77, 255, 200};
  for (int y = 0; y < picture.height; ++y) {
    // The index mixes x and y so that rows differ: (2, 0) gives 6 and alpha 77, (0, 1) gives 5 and
    // alpha 254. The 9 must match the length of the table.
    for (int x = 0; x < picture.width; ++x) picture.Pixel(x, y)[3] = kAlpha[(3 * x + 5 * y + x * y) % 9];
  }
  return picture;
}

std::vector<uint8_t> FlipRows(const std::vector<uint8_t>& rows, size_t row_bytes) {
  std::vector<uint8_t> flipped;
  flipped.reserve(rows.size());
  // Testing before the decrement lets the unsigned counter visit row 0 and then stop: 12 bytes in
  // rows of 4 are copied as rows 2, 1, 0. Bytes after the last whole row are dropped, and
  // `row_bytes` must not be zero.
  for (size_t y = rows.size() / row_bytes; y-- > 0;) {
    flipped.insert(flipped.end(), rows.begin() + y * row_bytes, rows.begin() + (y + 1) * row_bytes);
  }
  return flipped;
}

// Kept free of C++ objects with destructors: libpng longjmps out of it on error.
bool WritePngRows(FILE* file, uint8_t** rows, int width, int height, const PngLayout& layout) {
  // With null handlers libpng uses its default error path, which prints a message and jumps to the
  // setjmp below.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 at first and nonzero when a later libpng call fails, so this one branch
  // cleans up for the whole function. `png` and `info` are not reassigned after it, which keeps
  // their values defined after the jump.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  // No packing or byte swapping is requested, so rows must already be in PNG's own form: packed
  // below 8 bits, high byte first at 16.
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), layout.bit_depth,
               layout.colour_type, layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.profile.empty()) {
    png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, layout.profile.data(),
                 static_cast<png_uint_32>(layout.profile.size()));
  }
  if (!layout.palette.empty()) {
    png_color entries[256];
    // Three bytes make one entry, an incomplete last one is ignored, and the limit is the size of
    // `entries`.
    const int count = static_cast<int>(std::min<size_t>(layout.palette.size() / 3, 256));
    for (int i = 0; i < count; ++i)
      entries[i] = {layout.palette[3 * i], layout.palette[3 * i + 1], layout.palette[3 * i + 2]};
    png_set_PLTE(png, info, entries, count);
  }
  if (!layout.palette_alpha.empty()) {
    png_set_tRNS(png, info, layout.palette_alpha.data(), static_cast<int>(layout.palette_alpha.size()), nullptr);
  }
  // A negative filter leaves libpng's own choice in place.
  if (layout.filter >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, layout.filter);
  // libpng writes an IDAT chunk whenever its compression buffer fills, so this size decides how
  // the data is split into chunks.
  if (layout.idat_bytes > 0) png_set_compression_buffer_size(png, layout.idat_bytes);
  // Writes the chunks that come before the pixels; the profile, palette and transparency have to
  // be set by now.
  png_write_info(png, info);
  // Takes all rows at once because an interlaced file needs seven passes over them, which this
  // call makes itself.
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Owns the sample and row buffers so that an error jump inside WritePngRows, which ends in that
// function, does not skip their destructors.
bool WritePngFile(const std::string& path, const Picture& picture, bool alpha, bool interlaced) {
  const int channels = alpha ? 4 : 3;
  std::vector<uint8_t> data(static_cast<size_t>(picture.width) * picture.height * channels);
  std::vector<png_bytep> rows(static_cast<size_t>(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    // These pointers stay valid because `data` has its full size from the start and is not
    // resized.
    rows[static_cast<size_t>(y)] = &data[static_cast<size_t>(y) * picture.width * channels];
    for (int x = 0; x < picture.width; ++x) {
      // Without alpha the fourth sample is dropped, with no blending.
      for (int c = 0; c < channels; ++c) rows[static_cast<size_t>(y)][x * channels + c] = picture.Pixel(x, y)[c];
    }
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const PngLayout layout{alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, 8, interlaced, {}};
  const bool ok = WritePngRows(file, rows.data(), picture.width, picture.height, layout);
  // Closes the file on failure as well; a partly written file may remain at the path.
  std::fclose(file);
  return ok;
}

namespace {

// Swallows the library's messages, so a failed encode shows only as an empty result.
void QuietOpenJpeg(const char*, void*) {}

}  // namespace

// Encodes through a temporary file and reads it back. The image is not destroyed here and stays
// with the caller.
std::vector<uint8_t> EncodeWithOpenJpeg(opj_image_t* image, opj_cparameters_t* parameters, OPJ_CODEC_FORMAT format) {
  TempDir dir;
  const std::string path = dir.File("encoded");
  opj_codec_t* codec = opj_create_compress(format);
  opj_set_info_handler(codec, QuietOpenJpeg, nullptr);
  opj_set_warning_handler(codec, QuietOpenJpeg, nullptr);
  opj_set_error_handler(codec, QuietOpenJpeg, nullptr);
  // OPJ_FALSE opens the stream for writing.
  opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
  // The steps must run in this order, and the chain stops at the first failure or at a null
  // stream.
  const bool ok = stream && opj_setup_encoder(codec, parameters, image) && opj_start_compress(codec, image, stream) &&
                  opj_encode(codec, stream) && opj_end_compress(codec, stream);
  // Destroying the stream closes the file and so flushes it; this has to happen before the file is
  // read back below.
  if (stream) opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  return ok ? ReadFileBytes(path) : std::vector<uint8_t>{};
}

// False means that the file could not be opened. Errors inside libjpeg go to its standard handler,
// which ends the process.
bool WriteJpegFile(const std::string& path, const Picture& picture, int quality) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error manager has to be in place before the compressor is created, since creation itself
  // can report errors.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(picture.width);
  cinfo.image_height = static_cast<JDIMENSION>(picture.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set first; they also reset the
  // quality, so that is set after.
  jpeg_set_defaults(&cinfo);
  // TRUE limits the quantisation values to 255, which keeps the file baseline even at very low
  // quality.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(picture.width) * 3);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      for (int c = 0; c < 3; ++c) row[static_cast<size_t>(x) * 3 + c] = picture.Pixel(x, y)[c];
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  // Writes the remaining data and the end marker, so it must come before fclose; libjpeg expects
  // all declared rows by then.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(file);
  return true;
}

namespace {

heif_compression_format HeifFormat(HeifCodec codec) {
  return codec == HeifCodec::kAv1 ? heif_compression_AV1 : heif_compression_HEVC;
}

// A little-endian Exif block ("Exif", two zeros, TIFF header) whose first IFD holds only the
// Orientation tag.
std::vector<uint8_t> ExifWithOrientation(int orientation) {
  // The offset 8 is counted from the 'I' of the TIFF header, not from "Exif". The tag bytes 0x12
  // 0x01 are 0x0112 in little-endian order, and the value is a SHORT whose low byte is the
  // orientation.
  return {'E',  'x',  'i', 'f', 0, 0, 'I', 'I', 42,
          0,    8,    0,   0,   0,  // header, IFD at 8
          1,    0,                  // one entry
          0x12, 0x01, 3,   0,   1, 0, 0,   0,   static_cast<uint8_t>(orientation),
          0,    0,    0,        // SHORT
          0,    0,    0,   0};  // no next IFD
}

// The picture as one interleaved plane of 8- or 10-bit samples (10-bit little-endian words).
heif_image* MakeHeifImage(const Picture& picture, int bits, bool alpha) {
  const int channels = alpha ? 4 : 3;
  const heif_chroma chroma = bits == 8
                                 ? (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB)
                                 : (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE);
  heif_image* image = nullptr;
  // On failure there is no image to release, unlike after a failed plane below.
  if (heif_image_create(picture.width, picture.height, heif_colorspace_RGB, chroma, &image).code != heif_error_Ok) {
    return nullptr;
  }
  if (heif_image_add_plane(image, heif_channel_interleaved, picture.width, picture.height, bits).code !=
      heif_error_Ok) {
    heif_image_release(image);
    return nullptr;
  }
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < picture.height; ++y) {
    // The stride is libheif's and may exceed the bytes of a row, so each row is located by it and
    // not by the width.
    uint8_t* row = plane + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < picture.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const uint8_t v = picture.Pixel(x, y)[c];
        if (bits == 8) {
          row[x * channels + c] = v;
        } else {
          // Scales 0..255 to 0..1023 with rounding: 128 gives (130944 + 127) / 255 = 514 and 255
          // gives 1023.
          const uint16_t wide = static_cast<uint16_t>((v * 1023 + 127) / 255);
          // Low byte first, as the LE layouts require: 1023 is stored as FF 03.
          row[(x * channels + c) * 2] = static_cast<uint8_t>(wide);
          row[(x * channels + c) * 2 + 1] = static_cast<uint8_t>(wide >> 8);
        }
      }
    }
  }
  // Ownership passes to the caller, which must release the image; WriteHeifFile does so at its
  // end.
  return image;
}

}  // namespace

// An empty name means that libheif has no encoder for the codec, so a caller can tell this before
// trying to write.
std::string HeifEncoderName(HeifCodec codec) {
  const heif_encoder_descriptor* descriptor = nullptr;
  if (heif_context_get_encoder_descriptors(nullptr, HeifFormat(codec), nullptr, &descriptor, 1) < 1 || !descriptor) {
    return "";
  }
  return heif_encoder_descriptor_get_id_name(descriptor);
}

// Each step runs only while `ok` holds, and the function falls through to one shared cleanup, so a
// failure at any stage after the image exists frees the same objects.
bool WriteHeifFile(const std::string& path, const Picture& picture, const HeifWriteOptions& options) {
  heif_image* image = MakeHeifImage(picture, options.bits, options.alpha);
  if (!image) return false;
  if (!options.icc_profile.empty()) {
    // The profile belongs to the image and must be attached before encoding to reach the file.
    heif_image_set_raw_color_profile(image, "prof", options.icc_profile.data(), options.icc_profile.size());
  }
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  bool ok = heif_context_get_encoder_for_format(context, HeifFormat(options.codec), &encoder).code == heif_error_Ok;
  heif_encoding_options* encoding = heif_encoding_options_alloc();
  heif_image_handle* handle = nullptr;
  if (ok) {
    heif_encoder_set_lossy_quality(encoder, options.quality);
    heif_encoder_set_logging_level(encoder, 0);
    // This orientation is passed to the encoder to be recorded as HEIF image properties.
    // `exif_orientation` below goes into an Exif block alone, so the two can be set to disagree.
    encoding->image_orientation = static_cast<heif_orientation>(options.orientation);
    ok = heif_context_encode_image(context, image, encoder, encoding, &handle).code == heif_error_Ok;
  }
  // Zero means no generated block. Setting `exif` as well adds a second one.
  if (ok && options.exif_orientation) {
    const std::vector<uint8_t> exif = ExifWithOrientation(options.exif_orientation);
    ok = heif_context_add_exif_metadata(context, handle, exif.data(), static_cast<int>(exif.size())).code ==
         heif_error_Ok;
  }
  if (ok && !options.exif.empty()) {
    ok = heif_context_add_exif_metadata(context, handle, options.exif.data(), static_cast<int>(options.exif.size()))
             .code == heif_error_Ok;
  }
  if (ok && !options.xmp.empty()) {
    ok =
        heif_context_add_XMP_metadata(context, handle, options.xmp.data(), static_cast<int>(options.xmp.size())).code ==
        heif_error_Ok;
  }
  // Writing comes last, once the item and its metadata are in the context.
  ok = ok && heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
  // The handle stays null when encoding did not succeed, as the encoder does when none was found.
  if (handle) heif_image_handle_release(handle);
  heif_encoding_options_free(encoding);
  if (encoder) heif_encoder_release(encoder);
  heif_context_free(context);
  heif_image_release(image);
  return ok;
}

bool WriteWebpFile(const std::string& path, const Picture& picture, bool alpha, int quality) {
  // Declared outside the branch because `samples` may point into it until encoding is done.
  std::vector<uint8_t> rgb;
  const uint8_t* samples = picture.rgba.data();
  int stride = picture.width * 4;
  if (!alpha) {
    rgb = CompositedRgb(picture);
    samples = rgb.data();
    stride = picture.width * 3;
  }
  uint8_t* output = nullptr;
  size_t size = 0;
  // A negative quality selects lossless coding. With libwebp's default settings the colour under
  // fully transparent pixels may still change.
  if (quality < 0) {
    size = alpha ? WebPEncodeLosslessRGBA(samples, picture.width, picture.height, stride, &output)
                 : WebPEncodeLosslessRGB(samples, picture.width, picture.height, stride, &output);
  } else {
    const auto q = static_cast<float>(quality);
    size = alpha ? WebPEncodeRGBA(samples, picture.width, picture.height, stride, q, &output)
                 : WebPEncodeRGB(samples, picture.width, picture.height, stride, q, &output);
  }
  // A size of 0 means that encoding failed, and no file is created.
  FILE* file = size ? std::fopen(path.c_str(), "wb") : nullptr;
  const bool ok = file && std::fwrite(output, 1, size, file) == size;
  if (file) std::fclose(file);
  // The output was allocated by libwebp and goes back to its own free function, whether or not the
  // write succeeded.
  WebPFree(output);
  return ok;
}

bool WriteTiffFile(const std::string& path, const Picture& picture, bool alpha, int compression, int tile,
                   int orientation) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (!tiff) return false;
  const uint16_t channels = alpha ? 4 : 3;
  // TIFFSetField takes variable arguments, so the casts matter: it reads each value with the type
  // its tag expects.
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(picture.width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(picture.height));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
  if (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE) {
    // The predictor tag belongs to the LZW and deflate codecs, so libtiff accepts it only after
    // the compression has been set.
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  if (alpha) {
    // Unassociated alpha: the colours are stored without being multiplied by it.
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // Only the tag is written; the pixels are stored as they stand in `picture`. Orientation 1 is
  // the default and is left out.
  if (orientation != 1) TIFFSetField(tiff, TIFFTAG_ORIENTATION, static_cast<uint16_t>(orientation));
  bool ok = true;
  if (tile > 0) {
    // TIFF requires tile sides to be multiples of 16.
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(tile));
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, static_cast<uint32_t>(tile));
    // Edge tiles are padded with zeros beyond the picture.
    std::vector<uint8_t> block(static_cast<size_t>(tile) * tile * channels);
    for (int ty = 0; ty < picture.height && ok; ty += tile) {
      for (int tx = 0; tx < picture.width && ok; tx += tile) {
        // The block is reused, so without this an edge tile would carry samples of the tile before
        // it.
        std::fill(block.begin(), block.end(), uint8_t{0});
        for (int y = ty; y < std::min(ty + tile, picture.height); ++y) {
          for (int x = tx; x < std::min(tx + tile, picture.width); ++x) {
            // The position is relative to the tile: with tile 16 and tx 16, ty 0, pixel (18, 1)
            // goes to sample (1 * 16 + 2) * channels.
            std::memcpy(&block[(static_cast<size_t>(y - ty) * tile + (x - tx)) * channels], picture.Pixel(x, y),
                        channels);
          }
        }
        ok = TIFFWriteTile(tiff, block.data(), static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0, 0) >= 0;
      }
    }
    // Closing writes the directory, so it happens on failure too.
    TIFFClose(tiff);
    return ok;
  }
  // The default strip height is worked out from the bytes in a row, so width, depth and channels
  // must be set before this.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  std::vector<uint8_t> row(static_cast<size_t>(picture.width) * channels);
  // Rows go in ascending order, as compressed strips cannot be written at random; the first failed
  // row ends the loop.
  for (int y = 0; y < picture.height && ok; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      std::memcpy(&row[static_cast<size_t>(x) * channels], picture.Pixel(x, y), channels);
    }
    ok = TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) == 1;
  }
  TIFFClose(tiff);
  return ok;
}

}  // namespace pixolind::test
