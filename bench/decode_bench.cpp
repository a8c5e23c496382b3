// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of decoding through LoadImageFile against the library alone, in the same run: a
// generated 24-megapixel JPEG (libjpeg-turbo to an RGB buffer), and 12-megapixel PNG (libpng to
// an RGB buffer), HEIC (libheif to its own RGB image), WebP (libwebp to an RGB buffer) and TIFF
// (libtiff's strips to an RGB buffer). Both sides start from the file on disk and end with a
// filled buffer. The ratios are printed at the end; the goal is at most 1.15.
#include <benchmark/benchmark.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codecs/codecs.h"
#include "codecs/decoders/heif_plugins.h"
#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/pixel_memory.h"
#include "support/image_fixtures.h"
#include "synthetic_photo.h"

// After <cstdio>: the library header uses FILE and size_t without declaring them.
#include <jpeglib.h>

namespace {

constexpr int kJpegWidth = 6000, kJpegHeight = 4000;
constexpr int kPngWidth = 4000, kPngHeight = 3000;
constexpr int kPhoneWidth = 4032, kPhoneHeight = 3024;  // HEIC, WebP and TIFF: a phone's 12 MP

// The shared photograph-like picture, written by the tests' fixture writers.
pixolind::test::Picture Photo(int width, int height) {
  return {width, height, pixolind::bench::MakeSyntheticPhoto(width, height)};
}

struct Files {
  std::filesystem::path folder;
  std::string jpeg, png, heic, webp, tiff;

  Files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pixolind-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    jpeg = (folder / "photo.jpg").string();
    png = (folder / "picture.png").string();
    heic = (folder / "photo.heic").string();
    webp = (folder / "photo.webp").string();
    tiff = (folder / "scan.tif").string();
    const pixolind::test::Picture phone = Photo(kPhoneWidth, kPhoneHeight);
    if (!pixolind::test::WriteJpegFile(jpeg, Photo(kJpegWidth, kJpegHeight), 90) ||
        !pixolind::test::WritePngFile(png, Photo(kPngWidth, kPngHeight), false) ||
        !pixolind::test::WriteHeifFile(heic, phone, {.quality = 85}) ||
        !pixolind::test::WriteWebpFile(webp, phone, false, 85) ||
        !pixolind::test::WriteTiffFile(tiff, phone, false, COMPRESSION_LZW)) {
      std::abort();
    }
    pixolind::InitImageCore();
  }
  ~Files() {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  }
};

const Files& TestFiles() {
  static const Files files;
  return files;
}

void LoadThroughCore(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    const intptr_t handle = pixolind::LoadImageFile(pixolind::kNewDynamicImage, path.c_str(), 0);
    if (!handle) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(pixolind::ImagePixels(pixolind::ImageExists(handle)));
    pixolind::ReleaseImage(handle);
  }
  pixolind::TrimPixelMemory();
}

void BM_JpegLoadImageFile(benchmark::State& state) { LoadThroughCore(state, TestFiles().jpeg); }
void BM_PngLoadImageFile(benchmark::State& state) { LoadThroughCore(state, TestFiles().png); }
void BM_HeicLoadImageFile(benchmark::State& state) { LoadThroughCore(state, TestFiles().heic); }
void BM_WebpLoadImageFile(benchmark::State& state) { LoadThroughCore(state, TestFiles().webp); }
void BM_TiffLoadImageFile(benchmark::State& state) { LoadThroughCore(state, TestFiles().tiff); }

// The library alone writes into one RGB buffer, allocated and touched before the timing: the
// strictest baseline, with no allocation cost at all.
std::vector<uint8_t>& RgbBuffer(size_t bytes) {
  static std::vector<uint8_t> buffer;
  buffer.assign(bytes, 0);
  return buffer;
}

// libjpeg-turbo alone: the file read into memory (as the decoder does), decoded to RGB with
// the same settings, several rows a call.
void BM_JpegLibraryAlone(benchmark::State& state) {
  const std::string& path = TestFiles().jpeg;
  uint8_t* rgb = RgbBuffer(size_t{kJpegWidth} * kJpegHeight * 3).data();
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "rb");
    std::fseek(file, 0, SEEK_END);
    const size_t length = static_cast<size_t>(std::ftell(file));
    std::fseek(file, 0, SEEK_SET);
    auto* data = static_cast<uint8_t*>(std::malloc(length));
    const size_t read = std::fread(data, 1, length, file);
    std::fclose(file);

    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(read));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    const size_t pitch = static_cast<size_t>(cinfo.output_width) * 3;
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW rows[16];
      JDIMENSION count = 0;
      for (; count < 16 && cinfo.output_scanline + count < cinfo.output_height; ++count) {
        rows[count] = rgb + (cinfo.output_scanline + count) * pitch;
      }
      jpeg_read_scanlines(&cinfo, rows, count);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(rgb);
    std::free(data);
  }
}

// Kept free of C++ objects with destructors: libpng longjmps out of it on error.
bool ReadPngRgb(FILE* file, uint8_t* rgb) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const size_t pitch = png_get_rowbytes(png, info);
  for (png_uint_32 y = 0; y < height; ++y) {
    png_bytep row = rgb + y * pitch;
    png_read_rows(png, &row, nullptr, 1);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void BM_PngLibraryAlone(benchmark::State& state) {
  const std::string& path = TestFiles().png;
  uint8_t* rgb = RgbBuffer(size_t{kPngWidth} * kPngHeight * 3).data();
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!ReadPngRgb(file, rgb)) state.SkipWithError("libpng failed");
    std::fclose(file);
    benchmark::DoNotOptimize(rgb);
  }
}

// libheif alone, with its own HEVC decoder (one thread): the primary image decoded with its
// default transformations to interleaved RGB, in the image libheif allocates (it cannot decode
// into a given buffer).
void BM_HeicLibraryAlone(benchmark::State& state) {
  const std::string& path = TestFiles().heic;
  const int threads = pixolind::SetHevcDecodeThreads(0);
  for (auto _ : state) {
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    if (heif_context_read_from_file(context, path.c_str(), nullptr).code != heif_error_Ok ||
        heif_context_get_primary_image_handle(context, &handle).code != heif_error_Ok ||
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
            heif_error_Ok) {
      state.SkipWithError("libheif failed");
    }
    int stride = 0;
    if (image) benchmark::DoNotOptimize(heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride));
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(context);
  }
  pixolind::SetHevcDecodeThreads(threads);
}

// libwebp alone: the file read into memory (as the decoder does), decoded to RGB.
void BM_WebpLibraryAlone(benchmark::State& state) {
  const std::string& path = TestFiles().webp;
  const size_t pitch = size_t{kPhoneWidth} * 3;
  uint8_t* rgb = RgbBuffer(pitch * kPhoneHeight).data();
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "rb");
    std::fseek(file, 0, SEEK_END);
    const size_t length = static_cast<size_t>(std::ftell(file));
    std::fseek(file, 0, SEEK_SET);
    auto* data = static_cast<uint8_t*>(std::malloc(length));
    const size_t read = std::fread(data, 1, length, file);
    std::fclose(file);
    if (!WebPDecodeRGBInto(data, read, rgb, pitch * kPhoneHeight, static_cast<int>(pitch))) {
      state.SkipWithError("libwebp failed");
    }
    benchmark::DoNotOptimize(rgb);
    std::free(data);
  }
}

// libtiff alone: every strip decoded straight into the RGB buffer.
void BM_TiffLibraryAlone(benchmark::State& state) {
  const std::string& path = TestFiles().tiff;
  const size_t bytes = size_t{kPhoneWidth} * kPhoneHeight * 3;
  uint8_t* rgb = RgbBuffer(bytes).data();
  for (auto _ : state) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    size_t at = 0;
    for (uint32_t strip = 0; tiff && strip < TIFFNumberOfStrips(tiff); ++strip) {
      const tmsize_t got = TIFFReadEncodedStrip(tiff, strip, rgb + at, static_cast<tmsize_t>(bytes - at));
      if (got < 0) {
        state.SkipWithError("libtiff failed");
        break;
      }
      at += static_cast<size_t>(got);
    }
    if (tiff) TIFFClose(tiff);
    benchmark::DoNotOptimize(rgb);
  }
}

BENCHMARK(BM_JpegLibraryAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_JpegLoadImageFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PngLibraryAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PngLoadImageFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// libheif decodes on threads of its own: CPU time of the whole process.
BENCHMARK(BM_HeicLibraryAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2.0);
BENCHMARK(BM_HeicLoadImageFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2.0);
BENCHMARK(BM_WebpLibraryAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WebpLoadImageFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TiffLibraryAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TiffLoadImageFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Console output as usual, and the time of every run kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* format : {"Jpeg", "Png", "Heic", "Webp", "Tiff"}) {
      const auto core = times_.find(std::string("BM_") + format + "LoadImageFile");
      const auto alone = times_.find(std::string("BM_") + format + "LibraryAlone");
      if (core == times_.end() || alone == times_.end() || alone->second.first <= 0 || alone->second.second <= 0) {
        continue;
      }
      std::printf("%s: LoadImageFile / library alone = %.3f real time, %.3f CPU time (goal <= 1.15)\n", format,
                  core->second.first / alone->second.first, core->second.second / alone->second.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;  // real, CPU
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TestFiles();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
