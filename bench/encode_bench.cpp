// SPDX-License-Identifier: GPL-3.0-or-later
// The program's saves of a 2000 x 1333 photograph-like picture, each beside the library
// doing the same work alone: SaveImageFile with JPEG 2000 (quality 7, depth 4) against
// OpenJPEG encoding a prepared image, and SaveImageFile with PNG (depth 8, quantiser included)
// against libpng writing prepared index rows; and the JPEG and WebP saves (quality 7) beside
// the JPEG 2000 save, which the WebP save must not be slower than. Prints the ratios at the
// end, from separate runs and from runs that take turns (steadier when other work shares the
// machine).
//
// Flag of our own, to measure what the allocator settings buy: --allocator=full (the
// program's TuneAllocatorForLargeBlocks, the default), --allocator=thresholds (only the
// mmap and trim thresholds, without the huge-page heap) or --allocator=none. Compare also
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1, which glibc reads only at process start.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openjpeg.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codecs.h"
#include "image/allocator_tuning.h"
#include "image/palette_quantizer.h"
#include "image/save_image.h"
#include "synthetic_photo.h"

namespace pixolind {
namespace {

constexpr int kWidth = 2000;
constexpr int kHeight = 1333;
constexpr int32_t kQuality = 7;
constexpr float kRatio = 10;  // the ratio of quality 7
const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

struct Fixture {
  std::vector<uint8_t> rgba = bench::MakeSyntheticPhoto(kWidth, kHeight);
  std::vector<uint8_t> rgb;  // composited, pitch 3 x width
  std::string folder;
  ImageId image = 0;

  Fixture() {
    InitImageCore();
    rgb.resize(static_cast<size_t>(kWidth) * kHeight * 3);
    CompositeOverWhite(rgba.data(), kWidth, kHeight, kWidth * 4, rgb.data(), kWidth * 3);
    char pattern[] = "/tmp/pixolind-encode-bench-XXXXXX";
    folder = mkdtemp(pattern);
    Image* stored = AllocateImage(kNewDynamicImage, kWidth, kHeight, 0, 0);
    std::memcpy(ImagePixels(stored), rgba.data(), rgba.size());
    image = ImageHandle(stored);
  }
  ~Fixture() {
    ReleaseImage(image);
    for (const char* name : {"/save.jpg", "/alone.j2k", "/save.png", "/alone.png", "/save.jpeg", "/save.webp"}) {
      unlink((folder + name).c_str());
    }
    rmdir(folder.c_str());
  }
  std::string Path(const char* name) const { return folder + "/" + name; }
};

Fixture& GetFixture() {
  static Fixture fixture;
  return fixture;
}

void IgnoreMessage(const char*, void*) {}

// CPU time of all the process's threads over the timed parts ("cpu_ms": steadier than wall
// time when other work shares the machine) and the page faults taken there ("faults": what
// the allocator settings are about).
class ProcessCpu {
 public:
  void Start() {
    start_ = Now();
    start_faults_ = Faults();
  }
  void Stop() {
    total_ += Now() - start_;
    faults_ += Faults() - start_faults_;
  }
  void Report(benchmark::State& state) const {
    state.counters["cpu_ms"] = benchmark::Counter(total_ * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["faults"] = benchmark::Counter(faults_, benchmark::Counter::kAvgIterations);
  }

 private:
  static double Now() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }
  static double Faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
  }
  double start_ = 0;
  double total_ = 0;
  double start_faults_ = 0;
  double faults_ = 0;
};

// SaveImageFile once per iteration, with the process's CPU time beside the wall time.
void TimeSave(benchmark::State& state, const char* file, uint32_t format, int32_t depth) {
  Fixture& f = GetFixture();
  const std::string path = f.Path(file);
  ProcessCpu cpu;
  for (auto _ : state) {
    cpu.Start();
    if (!SaveImageFile(f.image, path.c_str(), format, kQuality, depth)) state.SkipWithError("save failed");
    cpu.Stop();
  }
  cpu.Report(state);
}

// The first save of the process, on a cold heap: what a single-image shrink pays.
void BM_FirstSaveJpeg2000(benchmark::State& state) { TimeSave(state, "save.jpg", kFormatJpeg2000, 4); }

void BM_SaveJpeg2000(benchmark::State& state) { TimeSave(state, "save.jpg", kFormatJpeg2000, 4); }

// OpenJPEG alone, with the save's parameters and threads, from a prepared image. With a
// single tile the library takes the image's sample planes over and frees them, so Refill
// (untimed) hands it fresh planes before each encode.
class PreparedOpenJpegImage {
 public:
  PreparedOpenJpegImage() {
    const Fixture& f = GetFixture();
    opj_image_cmptparm_t components[3] = {};
    for (auto& component : components) {
      component.dx = component.dy = 1;
      component.w = kWidth;
      component.h = kHeight;
      component.prec = 8;
    }
    image_ = opj_image_tile_create(3, components, OPJ_CLRSPC_SRGB);
    image_->x1 = kWidth;
    image_->y1 = kHeight;
    planes_.resize(kPixels * 3);
    for (size_t i = 0; i < kPixels; ++i) {
      for (size_t c = 0; c < 3; ++c) planes_[c * kPixels + i] = f.rgb[i * 3 + c];
    }
  }
  ~PreparedOpenJpegImage() { opj_image_destroy(image_); }

  void Refill() {
    for (size_t c = 0; c < 3; ++c) {
      opj_image_data_free(image_->comps[c].data);
      image_->comps[c].data = static_cast<OPJ_INT32*>(opj_image_data_alloc(kPixels * sizeof(OPJ_INT32)));
      std::memcpy(image_->comps[c].data, &planes_[c * kPixels], kPixels * sizeof(OPJ_INT32));
    }
  }

  bool Encode(int threads, const std::string& path) {
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    parameters.tcp_rates[0] = kRatio;
    parameters.cp_disto_alloc = 1;
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_set_error_handler(codec, IgnoreMessage, nullptr);
    opj_set_warning_handler(codec, IgnoreMessage, nullptr);
    opj_setup_encoder(codec, &parameters, image_);
    if (threads > 1) opj_codec_set_threads(codec, threads);
    opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
    const bool ok =
        opj_start_compress(codec, image_, stream) && opj_encode(codec, stream) && opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    return ok;
  }

 private:
  static constexpr size_t kPixels = static_cast<size_t>(kWidth) * kHeight;
  opj_image_t* image_ = nullptr;
  std::vector<OPJ_INT32> planes_;
};

void BM_OpenJpegAlone(benchmark::State& state) {
  PreparedOpenJpegImage prepared;
  const std::string path = GetFixture().Path("alone.j2k");
  const int threads = static_cast<int>(state.range(0));
  ProcessCpu cpu;
  for (auto _ : state) {
    state.PauseTiming();
    prepared.Refill();
    state.ResumeTiming();
    cpu.Start();
    const bool ok = prepared.Encode(threads, path);
    cpu.Stop();
    if (!ok) state.SkipWithError("encode failed");
  }
  cpu.Report(state);
}

void BM_SavePng(benchmark::State& state) { TimeSave(state, "save.png", kFormatPng, 8); }

void BM_SaveJpeg(benchmark::State& state) { TimeSave(state, "save.jpeg", kFormatJpeg, 24); }

void BM_SaveWebp(benchmark::State& state) { TimeSave(state, "save.webp", kFormatWebp, 24); }

// The quantiser's part of the PNG save, for the breakdown.
void BM_QuantizeOnly(benchmark::State& state) {
  Fixture& f = GetFixture();
  ProcessCpu cpu;
  for (auto _ : state) {
    cpu.Start();
    PaletteQuantizer* quantizer = CreatePaletteQuantizer(f.rgb.data(), kWidth, kHeight, 24, kWidth * 3, 8, kQuality);
    if (!quantizer) {
      state.SkipWithError("no quantiser");
      break;
    }
    for (int y = 0; y < kHeight; ++y) benchmark::DoNotOptimize(QuantizeRow(quantizer, y));
    DestroyPaletteQuantizer(quantizer);
    cpu.Stop();
  }
  cpu.Report(state);
}

struct IndexedPicture {
  png_color palette[256];
  std::vector<uint8_t> rows;  // one index a byte
  bool from_quantizer = false;
};

// Index rows as the save writes them: from the quantiser, or a 3-3-2 palette without it.
const IndexedPicture& GetIndexedPicture() {
  static IndexedPicture picture = [] {
    Fixture& f = GetFixture();
    IndexedPicture indexed;
    indexed.rows.resize(static_cast<size_t>(kWidth) * kHeight);
    if (PaletteQuantizer* quantizer =
            CreatePaletteQuantizer(f.rgb.data(), kWidth, kHeight, 24, kWidth * 3, 8, kQuality)) {
      const uint8_t* palette = QuantizerPalette(quantizer);
      for (int i = 0; i < 256; ++i) indexed.palette[i] = {palette[4 * i], palette[4 * i + 1], palette[4 * i + 2]};
      for (int y = 0; y < kHeight; ++y)
        std::memcpy(&indexed.rows[static_cast<size_t>(y) * kWidth], QuantizeRow(quantizer, y), kWidth);
      DestroyPaletteQuantizer(quantizer);
      indexed.from_quantizer = true;
    } else {
      for (int i = 0; i < 256; ++i) {
        indexed.palette[i] = {static_cast<png_byte>((i >> 5) * 255 / 7),
                              static_cast<png_byte>(((i >> 2) & 7) * 255 / 7), static_cast<png_byte>((i & 3) * 85)};
      }
      for (size_t i = 0; i < indexed.rows.size(); ++i) {
        const uint8_t* p = &f.rgb[i * 3];
        indexed.rows[i] = static_cast<uint8_t>((p[0] >> 5) << 5 | (p[1] >> 5) << 2 | p[2] >> 6);
      }
    }
    return indexed;
  }();
  return picture;
}

[[noreturn]] void JumpOnPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

bool WriteIndexedPng(FILE* file, const IndexedPicture& picture) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, JumpOnPngError, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_set_PLTE(png, info, picture.palette, 256);
  png_write_info(png, info);
  for (int y = 0; y < kHeight; ++y) png_write_row(png, &picture.rows[static_cast<size_t>(y) * kWidth]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

void BM_LibpngAlone(benchmark::State& state) {
  const IndexedPicture& picture = GetIndexedPicture();
  if (!picture.from_quantizer) state.SetLabel("3-3-2 index rows: no quantiser");
  const std::string path = GetFixture().Path("alone.png");
  ProcessCpu cpu;
  for (auto _ : state) {
    cpu.Start();
    FILE* file = std::fopen(path.c_str(), "wb");
    const bool ok = file && WriteIndexedPng(file, picture);
    if (file) std::fclose(file);
    cpu.Stop();
    if (!ok) state.SkipWithError("write failed");
  }
  cpu.Report(state);
}

// Wall and process CPU time of one kind of work, summed over the runs.
struct Clocks {
  double wall = 0;
  double cpu = 0;

  template <typename Work>
  void Time(Work&& work) {
    timespec wall_start{}, cpu_start{}, wall_end{}, cpu_end{};
    clock_gettime(CLOCK_MONOTONIC, &wall_start);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_start);
    work();
    clock_gettime(CLOCK_MONOTONIC, &wall_end);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_end);
    wall += Seconds(wall_end) - Seconds(wall_start);
    cpu += Seconds(cpu_end) - Seconds(cpu_start);
  }
  static double Seconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
};

void ReportRatios(benchmark::State& state, const Clocks& ours, const Clocks& library) {
  state.counters["ratio_wall"] = library.wall > 0 ? ours.wall / library.wall : 0;
  state.counters["ratio_cpu"] = library.cpu > 0 ? ours.cpu / library.cpu : 0;
}

// The save and the library alone in turn, so that changes in the machine's load (other
// work sharing it) hit both alike; the counters are the ratios of the summed times.
void BM_Jpeg2000Interleaved(benchmark::State& state) {
  Fixture& f = GetFixture();
  PreparedOpenJpegImage prepared;
  const std::string save_path = f.Path("save.jpg");
  const std::string alone_path = f.Path("alone.j2k");
  Clocks ours, library;
  bool ok = true;
  for (auto _ : state) {
    ours.Time([&] { ok &= SaveImageFile(f.image, save_path.c_str(), kFormatJpeg2000, kQuality, 4) != 0; });
    state.PauseTiming();
    prepared.Refill();
    state.ResumeTiming();
    library.Time([&] { ok &= prepared.Encode(kCores, alone_path); });
  }
  if (!ok) state.SkipWithError("encode failed");
  ReportRatios(state, ours, library);
}

void BM_PngInterleaved(benchmark::State& state) {
  Fixture& f = GetFixture();
  const IndexedPicture& picture = GetIndexedPicture();
  const std::string save_path = f.Path("save.png");
  const std::string alone_path = f.Path("alone.png");
  Clocks ours, library;
  bool ok = true;
  for (auto _ : state) {
    ours.Time([&] { ok &= SaveImageFile(f.image, save_path.c_str(), kFormatPng, kQuality, 8) != 0; });
    library.Time([&] {
      FILE* file = std::fopen(alone_path.c_str(), "wb");
      ok &= file && WriteIndexedPng(file, picture);
      if (file) std::fclose(file);
    });
  }
  if (!ok) state.SkipWithError("encode failed");
  ReportRatios(state, ours, library);
}

// The WebP save and the JPEG 2000 save in turn; the counters are WebP ÷ JPEG 2000.
void BM_WebpJpeg2000Interleaved(benchmark::State& state) {
  Fixture& f = GetFixture();
  const std::string webp_path = f.Path("save.webp");
  const std::string jpeg2000_path = f.Path("save.jpg");
  Clocks webp, jpeg2000;
  bool ok = true;
  for (auto _ : state) {
    webp.Time([&] { ok &= SaveImageFile(f.image, webp_path.c_str(), kFormatWebp, kQuality, 24) != 0; });
    jpeg2000.Time([&] { ok &= SaveImageFile(f.image, jpeg2000_path.c_str(), kFormatJpeg2000, kQuality, 4) != 0; });
  }
  if (!ok) state.SkipWithError("save failed");
  ReportRatios(state, webp, jpeg2000);
}

BENCHMARK(BM_FirstSaveJpeg2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveJpeg2000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_OpenJpegAlone)->Arg(kCores)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SavePng)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_QuantizeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_LibpngAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Jpeg2000Interleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6);
BENCHMARK(BM_PngInterleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6);
BENCHMARK(BM_SaveJpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SaveWebp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_WebpJpeg2000Interleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6);

// Keeps the mean real time of every run and prints the ratios of the pairs at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        const std::string& args = run.run_name.args;
        const std::string name = run.run_name.function_name + (args.empty() ? "" : "/" + args);
        times_[name] = run.GetAdjustedRealTime();
        for (const auto& [counter, value] : run.counters) counters_[name + ":" + counter] = value.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    Ratio("JPEG 2000 save / OpenJPEG alone", "BM_SaveJpeg2000", "BM_OpenJpegAlone/" + std::to_string(kCores), 1.10);
    Ratio("PNG save / libpng alone", "BM_SavePng", "BM_LibpngAlone", 1.5);
    Interleaved("JPEG 2000 save / OpenJPEG alone", "BM_Jpeg2000Interleaved");
    Interleaved("PNG save / libpng alone", "BM_PngInterleaved");
    Ratio("WebP save / JPEG 2000 save", "BM_SaveWebp", "BM_SaveJpeg2000", 1.0);
    Interleaved("WebP save / JPEG 2000 save", "BM_WebpJpeg2000Interleaved");
  }

 private:
  void Ratio(const char* what, const std::string& ours, const std::string& library, double goal) const {
    const auto a = times_.find(ours), b = times_.find(library);
    if (a == times_.end() || b == times_.end() || b->second <= 0) {
      std::printf("%-34s not measured\n", what);
      return;
    }
    const double cpu_ours = Counter(ours, "cpu_ms"), cpu_library = Counter(library, "cpu_ms");
    std::printf("%-34s separate runs: wall %.3f, process CPU %.3f (goal %.2f)\n", what, a->second / b->second,
                cpu_library > 0 ? cpu_ours / cpu_library : 0, goal);
  }

  void Interleaved(const char* what, const std::string& name) const {
    if (!times_.count(name)) return;
    std::printf("%-34s interleaved:   wall %.3f, process CPU %.3f\n", what, Counter(name, "ratio_wall"),
                Counter(name, "ratio_cpu"));
  }

  double Counter(const std::string& name, const char* counter) const {
    const auto found = counters_.find(name + ":" + counter);
    return found == counters_.end() ? 0 : found->second;
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> counters_;
};

}  // namespace
}  // namespace pixolind

int main(int argc, char** argv) {
  std::string allocator = "full";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--allocator=", 12) == 0) {
      allocator = argv[i] + 12;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (allocator == "full") {
    pixolind::TuneAllocatorForLargeBlocks();
  } else if (allocator == "thresholds") {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
  } else if (allocator != "none") {
    std::fprintf(stderr, "--allocator= takes full, thresholds or none\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  std::printf("allocator settings: %s; GLIBC_TUNABLES=%s\n", allocator.c_str(), tunables ? tunables : "");
  pixolind::GetFixture();  // the picture is made before any timing
  pixolind::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
