// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG encoder: JFIF (ITU-T T.81) through the libjpeg API, YCbCr with 8-bit quantisation tables
// scaled from the standard ones. The level is a visible quality: a few trial encodes of a sample
// of the picture find the lowest libjpeg quality that stays within the level's perceptual
// distance (image/quality_search.h). Chroma is subsampled 2 x 2 below level 9. The file is
// progressive with optimised Huffman tables; a small picture is written sequential instead
// when that is smaller. Both kinds open in every JPEG reader. RGBA rows are composited over
// white a band at a time as libjpeg takes them; a large picture is written straight into its
// file.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>
// jpeglib.h uses FILE and size_t without declaring them.
#include <jpeglib.h>

#include "codecs/codecs.h"
#include "codecs/encoders/output_file.h"
#include "image/perceptual_distance.h"
#include "image/quality_search.h"
#include "image/save_image.h"

namespace pixolind {

namespace {

// The error manager with the jump buffer right behind it, so the error exit finds it.
struct JpegErrorJump {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

[[noreturn]] void JumpOnJpegError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrorJump*>(info->err)->jump, 1);
}

void IgnoreJpegMessage(j_common_ptr) {}

void InstallErrorJump(jpeg_error_mgr* manager) {
  manager->error_exit = JumpOnJpegError;
  manager->output_message = IgnoreJpegMessage;
  manager->trace_level = -1;
}

constexpr int kLowestQuality = 10;
constexpr int kHighestQuality = 98;
// Levels from here on keep full-resolution chroma.
constexpr int32_t kFullChromaLevel = 9;
// Up to this many pixels the sequential file is written too, and the smaller one kept.
constexpr int64_t kTryBothPixels = 512 * 512;
// RGBA rows composited and handed to libjpeg at a time.
constexpr int32_t kBandRows = 16;

int32_t ClampedLevel(int32_t flags) { return flags < 1 ? 1 : flags > 10 ? 10 : flags; }

struct JpegChoice {
  int quality = 70;
  bool full_chroma = false;
  bool progressive = false;
  bool optimise = false;
};

// Compressed bytes from jpeg_mem_dest (malloc'ed by libjpeg); kept outside the frame that
// longjmps, so its value is defined after a jump.
struct JpegBytes {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  ~JpegBytes() { std::free(data); }
};

// The rows to compress: 24-bit rows as they are, or RGBA rows composited over white into `band`
// (kBandRows rows of 3 x width bytes) as libjpeg takes them.
struct JpegRows {
  const uint8_t* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t pitch = 0;
  bool bottom_up = false;
  bool rgba = false;
  uint8_t* band = nullptr;
};

// Holds no C++ object with a destructor: libjpeg's error exit longjmps into this frame. Writes
// into `file` when given, else into `out`; tells `finished` the rows it has read.
bool CompressJpeg(JpegBytes* out, FILE* file, const JpegRows& rows, const JpegChoice& choice, FinishedRows* finished) {
  jpeg_compress_struct info{};
  JpegErrorJump error{};
  info.err = jpeg_std_error(&error.manager);
  InstallErrorJump(&error.manager);
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  if (file) {
    jpeg_stdio_dest(&info, file);
  } else {
    jpeg_mem_dest(&info, &out->data, &out->size);
  }
  info.image_width = static_cast<JDIMENSION>(rows.width);
  info.image_height = static_cast<JDIMENSION>(rows.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  // Steps capped at 255 at every quality: 16-bit tables would make the file extended sequential
  // (SOF1), which some readers refuse.
  jpeg_set_quality(&info, choice.quality, TRUE);
  if (choice.full_chroma) {
    info.comp_info[0].h_samp_factor = 1;
    info.comp_info[0].v_samp_factor = 1;
  }
  info.optimize_coding = choice.optimise ? TRUE : FALSE;
  if (choice.progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  JSAMPROW pointers[kBandRows];
  const size_t band_pitch = static_cast<size_t>(rows.width) * 3;
  for (int32_t i = 0; i < rows.height;) {
    const int32_t count = std::min(kBandRows, rows.height - i);
    for (int32_t k = 0; k < count; ++k) {
      const int32_t row = rows.bottom_up ? rows.height - 1 - (i + k) : i + k;
      const uint8_t* source = rows.pixels + static_cast<ptrdiff_t>(row) * rows.pitch;
      if (rows.rgba) {
        pointers[k] = rows.band + static_cast<size_t>(k) * band_pitch;
        CompositeOverWhite(source, rows.width, 1, rows.pitch, pointers[k], static_cast<int32_t>(band_pitch));
      } else {
        pointers[k] = const_cast<JSAMPROW>(source);
      }
    }
    jpeg_write_scanlines(&info, pointers, static_cast<JDIMENSION>(count));
    i += count;
    if (finished) finished->Finished(i);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// Decodes a trial's bytes into packed RGB rows of the expected size.
bool DecompressJpeg(const JpegBytes& in, int32_t width, int32_t height, uint8_t* rgb) {
  jpeg_decompress_struct info{};
  JpegErrorJump error{};
  info.err = jpeg_std_error(&error.manager);
  InstallErrorJump(&error.manager);
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, in.data, in.size);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_width != static_cast<JDIMENSION>(width) || info.output_height != static_cast<JDIMENSION>(height) ||
      info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW pointer = rgb + static_cast<size_t>(info.output_scanline) * static_cast<size_t>(width) * 3;
    jpeg_read_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// The level's quality for this picture: the search on a sample, or 10 x the level where the
// picture is too small to measure.
JpegChoice ChooseJpeg(const JpegRows& rows, int32_t level) {
  JpegChoice choice;
  choice.full_chroma = level >= kFullChromaLevel;
  choice.quality = std::min(kHighestQuality, 10 * level);
  QualitySample sample;
  const bool taken =
      rows.rgba ? TakeQualitySampleOverWhite(rows.pixels, rows.width, rows.height, rows.pitch, rows.bottom_up, &sample)
                : TakeQualitySample(rows.pixels, rows.width, rows.height, rows.pitch, rows.bottom_up, &sample);
  if (!taken) return choice;
  const QualitySearchResult found = SearchQualitySetting(
      sample, TargetDistanceForLevel(level), {kLowestQuality, kHighestQuality, choice.quality},
      [&](int32_t quality, std::vector<uint8_t>& decoded) {
        JpegChoice trial = choice;
        trial.quality = quality;
        JpegBytes bytes;
        const JpegRows sample_rows{sample.rgb.data(), sample.width, sample.height, sample.width * 3};
        if (!CompressJpeg(&bytes, nullptr, sample_rows, trial, nullptr)) return false;
        decoded.resize(static_cast<size_t>(sample.width) * 3 * static_cast<size_t>(sample.height));
        return DecompressJpeg(bytes, sample.width, sample.height, decoded.data());
      });
  if (found.found) choice.quality = found.setting;
  return choice;
}

bool WriteBytes(const char* path, const JpegBytes& bytes) {
  OutputFile output = OpenOutputFile(path);
  if (!output.file) return false;
  const bool ok = std::fwrite(bytes.data, 1, bytes.size, output.file) == bytes.size;
  return CloseOutputFile(&output, path, ok);
}

// The level's file: progressive, and for a small picture the sequential file when that is
// smaller. A large picture goes straight into its file, and its rows are given back as libjpeg
// has read them when the caller gave them up.
int32_t EncodeJpegRows(const char* path, JpegRows rows, uint32_t buffer_flags, int32_t flags) {
  JpegChoice choice = ChooseJpeg(rows, ClampedLevel(flags));
  choice.optimise = true;
  choice.progressive = true;
  std::vector<uint8_t> band;
  if (rows.rgba) {
    try {
      band.resize(static_cast<size_t>(kBandRows) * 3 * static_cast<size_t>(rows.width));
    } catch (...) {
      return 0;
    }
    rows.band = band.data();
  }
  if (static_cast<int64_t>(rows.width) * rows.height > kTryBothPixels) {
    FinishedRows finished(rows.pixels, 4 * rows.width, rows.height, rows.pitch, rows.rgba ? buffer_flags : 0);
    OutputFile output = OpenOutputFile(path);
    if (!output.file) return 0;
    const bool ok = CompressJpeg(nullptr, output.file, rows, choice, &finished);
    return CloseOutputFile(&output, path, ok) ? 1 : 0;
  }
  JpegBytes progressive;
  if (!CompressJpeg(&progressive, nullptr, rows, choice, nullptr)) return 0;
  choice.progressive = false;
  JpegBytes sequential;
  const bool sequential_smaller =
      CompressJpeg(&sequential, nullptr, rows, choice, nullptr) && sequential.size < progressive.size;
  return WriteBytes(path, sequential_smaller ? sequential : progressive) ? 1 : 0;
}

int32_t EncodeJpeg(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                   uint32_t buffer_flags, int32_t flags, int32_t) {
  return EncodeJpegRows(path, {pixels, width, height, pitch, (buffer_flags & kEncodeBottomUp) != 0}, buffer_flags,
                        flags);
}

int32_t EncodeJpegOverWhite(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                            uint32_t buffer_flags, int32_t flags, int32_t) {
  if (pitch < 4 * width) return 0;
  return EncodeJpegRows(path, {pixels, width, height, pitch, (buffer_flags & kEncodeBottomUp) != 0, true}, buffer_flags,
                        flags);
}

// A byte-limited save's trial: libjpeg's own quality 1..100, written as the level's files are.
int32_t EncodeJpegTuned(const char* path, const uint8_t* rgb, int32_t width, int32_t height, int32_t pitch,
                        double setting, bool) {
  JpegChoice choice;
  choice.quality = static_cast<int>(std::lround(std::clamp(setting, 1.0, 100.0)));
  choice.optimise = true;
  choice.progressive = true;
  JpegBytes bytes;
  return CompressJpeg(&bytes, nullptr, {rgb, width, height, pitch}, choice, nullptr) && WriteBytes(path, bytes) ? 1 : 0;
}

// How the level looks: a small picture encoded at the quality its search finds (progression and
// Huffman tables change no pixel) and decoded. The other lossy formats match their levels to it.
bool JpegLevelLook(const uint8_t* rgb, int32_t width, int32_t height, int32_t level, uint8_t* decoded) {
  const JpegRows rows{rgb, width, height, width * 3};
  const JpegChoice choice = ChooseJpeg(rows, ClampedLevel(level));
  JpegBytes bytes;
  return CompressJpeg(&bytes, nullptr, rows, choice, nullptr) && DecompressJpeg(bytes, width, height, decoded);
}

// The level search measures with the perceptual distance: libjxl opens while the picture loads.
const ImageEncoder kJpegEncoder{
    kFormatJpeg, EncodeJpeg, nullptr, EncodeJpegTuned, JpegLevelLook, EncodeJpegOverWhite, PreparePerceptualDistance};
std::atomic<bool> g_registered{false};

}  // namespace

int RegisterJpegEncoder() {
  if (!g_registered.exchange(true)) RegisterImageEncoder(&kJpegEncoder);
  return 1;
}

}  // namespace pixolind
