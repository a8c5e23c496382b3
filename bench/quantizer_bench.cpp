// SPDX-License-Identifier: GPL-3.0-or-later
// Palette quantiser on a 2000 x 1333 photograph-like picture (learning and mapping every
// row, as the PNG encoder asks for them), and in the same run libpng writing that indexed
// picture at level 9 without filters, and the plain reference quantiser; prints the ratios.
// Then learning alone and learning with mapping at each vector level the CPU runs, on one
// thread, to show what each level earns.
#include <benchmark/benchmark.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "image/colour_network.h"
#include "image/palette_quantizer.h"
#include "support/reference_quantizer.h"
#include "synthetic_photo.h"

namespace {

// Prepares one picture with its quantised palette and indices, then times several ways of working
// on that same data and prints how the times compare. GetFixture holds what the benchmarks share:
// the libpng benchmark writes its indices, and the reference benchmark compares its own result
// with them. The benchmarks at a set vector level change the quantiser's tuning and set it again
// when they finish. RatioReporter gathers times while the benchmarks run, so PrintRatios has to
// come after RunSpecifiedBenchmarks.
constexpr int kWidth = 2000;
constexpr int kHeight = 1333;

struct Fixture {
  std::vector<uint8_t> rgba;
  std::vector<uint8_t> rgb;  // what the PNG encoder hands over: composited 24-bit rows
  std::vector<uint8_t> palette;
  std::vector<uint8_t> indices;
};

// The lambda runs on the first call only, before the caller's timed loop, so preparing the picture
// is not measured. The object is not deleted, which keeps the returned reference valid until the
// process ends.
const Fixture& GetFixture() {
  static Fixture* f = [] {
    auto* fixture = new Fixture;
    fixture->rgba = pixolind::bench::MakeSyntheticPhoto(kWidth, kHeight, 11);
    for (size_t i = 0; i < fixture->rgba.size(); i += 4) {
      // Copies three bytes of every four: the pixel at rgba bytes 4 to 6 lands at rgb bytes 3 to
      // 5.
      fixture->rgb.insert(fixture->rgb.end(), fixture->rgba.begin() + i, fixture->rgba.begin() + i + 3);
    }
    pixolind::PaletteQuantizer* q =
        pixolind::CreatePaletteQuantizer(fixture->rgb.data(), kWidth, kHeight, 24, kWidth * 3, 8, 0);
    // 1024 bytes are 256 entries of four bytes. Palette and rows are copied out here because q is
    // destroyed before the fixture is returned.
    fixture->palette.assign(pixolind::QuantizerPalette(q), pixolind::QuantizerPalette(q) + 1024);
    for (int y = 0; y < kHeight; ++y) {
      const uint8_t* row = pixolind::QuantizeRow(q, y);
      fixture->indices.insert(fixture->indices.end(), row, row + kWidth);
    }
    pixolind::DestroyPaletteQuantizer(q);
    return fixture;
  }();
  return *f;
}

void BM_QuantizeLearnAndMap(benchmark::State& state) {
  const Fixture& f = GetFixture();
  for (auto _ : state) {
    pixolind::PaletteQuantizer* q =
        pixolind::CreatePaletteQuantizer(f.rgb.data(), kWidth, kHeight, 24, kWidth * 3, 8, 0);
    for (int y = 0; y < kHeight; ++y) benchmark::DoNotOptimize(pixolind::QuantizeRow(q, y));
    pixolind::DestroyPaletteQuantizer(q);
  }
}

// Argument: the vector level (0 scalar, 1 AVX2, 2 AVX-512); one thread.
bool UseLevel(benchmark::State& state) {
  const auto level = static_cast<pixolind::VectorLevel>(state.range(0));
  state.SetLabel(pixolind::VectorLevelName(level));
  // The comparison relies on the enumerators rising with the level: on a CPU whose highest is 1,
  // argument 2 is skipped and 0 and 1 run.
  if (level > pixolind::CpuVectorLevel()) {
    state.SkipWithError("this CPU does not run the level");
    return false;
  }
  // The tuning outlives this call, so a caller that gets true has to set it again after its loop;
  // otherwise the next benchmark would inherit one thread and this level.
  pixolind::SetQuantizerTuning(1, level);
  return true;
}

void BM_LearnAtLevel(benchmark::State& state) {
  const Fixture& f = GetFixture();
  // The fixture is fetched before the tuning changes, and a level the CPU lacks returns before
  // anything needs setting back.
  if (!UseLevel(state)) return;
  for (auto _ : state) {
    pixolind::DestroyPaletteQuantizer(
        pixolind::CreatePaletteQuantizer(f.rgb.data(), kWidth, kHeight, 24, kWidth * 3, 8, 0));
  }
  pixolind::SetQuantizerTuning(0, pixolind::VectorLevel::kAvx512);
}

void BM_LearnAndMapAtLevel(benchmark::State& state) {
  if (!UseLevel(state)) return;
  BM_QuantizeLearnAndMap(state);
  pixolind::SetQuantizerTuning(0, pixolind::VectorLevel::kAvx512);
}

void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
  // The I/O pointer is the vector that WriteIndexedPng passed to png_set_write_fn.
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// With a null flush function libpng would fall back to its default, which takes the I/O pointer
// for a FILE; here it is a vector.
void FlushNothing(png_structp) {}
void IgnoreWarning(png_structp, png_const_charp) {}
// libpng requires that an error handler does not return, so this jumps back to the setjmp in
// WriteIndexedPng.
void FailError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// The setjmp lives here alone, with nothing in the frame that has a destructor.
bool WriteIndexedPng(const Fixture& f, std::vector<uint8_t>* out, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, FailError, IgnoreWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // info stays null if either creation fails, so one test covers both.
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // An error in a later libpng call arrives here with a nonzero value. png and info are not
  // assigned between setjmp and such a jump, so both are still valid to destroy.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, AppendBytes, FlushNothing);
  png_set_compression_level(png, 9);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color colours[256];
  // The palette has four bytes an entry and PLTE takes three, so entry 2 is read from bytes 8 to
  // 10 and byte 11 is left out.
  for (int i = 0; i < 256; ++i) colours[i] = {f.palette[4 * i], f.palette[4 * i + 1], f.palette[4 * i + 2]};
  png_set_PLTE(png, info, colours, 256);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

void BM_LibpngWriteIndexedLevel9(benchmark::State& state) {
  const Fixture& f = GetFixture();
  std::vector<png_bytep> rows(kHeight);
  // libpng's row type is not const, though writing only reads the rows. Row 1 starts at index
  // 2000; the cast widens before the multiplication.
  for (int y = 0; y < kHeight; ++y) rows[y] = const_cast<png_bytep>(&f.indices[static_cast<size_t>(y) * kWidth]);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later iterations append without growing the buffer again.
    out.clear();
    if (!WriteIndexedPng(f, &out, rows.data())) state.SkipWithError("libpng failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_ReferenceQuantize(benchmark::State& state) {
  const Fixture& f = GetFixture();
  pixolind::test::ReferenceQuantized result;
  for (auto _ : state) {
    result = pixolind::test::ReferenceQuantize(f.rgba.data(), kWidth, kHeight, 8, false);
    benchmark::DoNotOptimize(result.indices.data());
  }
  // 1 only if all 1024 palette bytes and every index agree; the last iteration's result is the one
  // compared.
  state.counters["identical"] =
      result.palette == std::vector<uint8_t>(f.palette.begin(), f.palette.end()) && result.indices == f.indices ? 1 : 0;
}

// Wall time, because the default CPU time covers only the thread that runs the loop and would miss
// work done on others.
BENCHMARK(BM_QuantizeLearnAndMap)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LibpngWriteIndexedLevel9)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReferenceQuantize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// One thread: CPU time, which a busy machine disturbs less than wall time.
BENCHMARK(BM_LearnAtLevel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LearnAndMapAtLevel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Keyed by name and argument; with repetitions, the median.
    for (const Run& run : runs) {
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) continue;
      const std::string& args = run.run_name.args;
      // Built from the name and arguments alone, so suffixes such as the minimum time stay out:
      // level 2 gives "BM_LearnAtLevel/2", the key PrintRatios looks up.
      const std::string key = run.run_name.function_name + (args.empty() ? "" : "/" + args);
      times_[key] = run.GetAdjustedRealTime();
      cpu_times_[key] = run.GetAdjustedCPUTime();
    }
  }
  void PrintRatios() const {
    const double fast = Time("BM_QuantizeLearnAndMap");
    const double png = Time("BM_LibpngWriteIndexedLevel9");
    const double reference = Time("BM_ReferenceQuantize");
    if (fast > 0 && png > 0) {
      std::printf("quantiser %.1f ms, libpng level 9 write %.1f ms, quantiser / libpng = %.3f\n", fast, png,
                  fast / png);
    }
    if (fast > 0 && reference > 0) {
      std::printf("plain reference %.1f ms, quantiser / reference = %.3f\n", reference, fast / reference);
    }
    for (int level = 0; level <= 2; ++level) {
      const std::string arg = "/" + std::to_string(level);
      const double learn = Time("BM_LearnAtLevel" + arg, cpu_times_);
      const double both = Time("BM_LearnAndMapAtLevel" + arg, cpu_times_);
      // Time returns 0 for a benchmark that was filtered out or skipped, so its line is left out.
      if (learn <= 0 || both <= 0) continue;
      // Mapping is not timed by itself: 100 ms to learn and 130 ms for both print as 30 ms of
      // mapping.
      std::printf("%-8s one thread, CPU time: learn %.1f ms, map %.1f ms, together %.1f ms\n",
                  pixolind::VectorLevelName(static_cast<pixolind::VectorLevel>(level)), learn, both - learn, both);
    }
  }

 private:
  double Time(const std::string& name) const { return Time(name, times_); }
  static double Time(const std::string& name, const std::map<std::string, double>& times) {
    const auto it = times.find(name);
    return it == times.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
