// SPDX-License-Identifier: GPL-3.0-or-later
// Smooth resize of the two reductions the size rule makes of big photographs, through
// ScaleImage, and in the same run the plain reference implementation; prints the ratio of
// their times and whether their bytes agree. Then the same reductions at each vector level
// the CPU runs, on one thread, to show what each level earns, and each of the two passes alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "image/image_store.h"
#include "image/resample_internal.h"
#include "image/scale_image.h"
#include "support/reference_resize.h"
#include "synthetic_photo.h"

namespace {

struct ResizeCase {
  int width, height, new_width, new_height;
};
constexpr ResizeCase kCases[] = {{6000, 4000, 2000, 1333}, {4000, 3000, 1333, 1000}};

const std::vector<uint8_t>& Source(const ResizeCase& c) {
  static std::map<int, std::vector<uint8_t>> pictures;
  std::vector<uint8_t>& picture = pictures[c.width];
  if (picture.empty()) picture = pixolind::bench::MakeSyntheticPhoto(c.width, c.height);
  return picture;
}

std::map<int, std::vector<uint8_t>> g_fast_output;

void BM_ScaleImageSmooth(benchmark::State& state) {
  const ResizeCase& c = kCases[state.range(0)];
  const std::vector<uint8_t>& source = Source(c);
  pixolind::InitImageStore();
  for (auto _ : state) {
    state.PauseTiming();
    pixolind::Image* image = pixolind::AllocateImage(pixolind::kNewDynamicImage, c.width, c.height, 0, 0);
    std::memcpy(pixolind::ImagePixels(image), source.data(), source.size());
    state.ResumeTiming();
    if (!pixolind::ScaleImage(pixolind::ImageHandle(image), c.new_width, c.new_height)) state.SkipWithError("failed");
    state.PauseTiming();
    const uint8_t* out = pixolind::ImagePixels(image);
    g_fast_output[c.width].assign(out, out + static_cast<size_t>(c.new_width) * c.new_height * 4);
    pixolind::ReleaseImage(pixolind::ImageHandle(image));
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(c.width) + "x" + std::to_string(c.height) + " -> " + std::to_string(c.new_width) + "x" +
                 std::to_string(c.new_height));
}

void BM_ReferenceSmooth(benchmark::State& state) {
  const ResizeCase& c = kCases[state.range(0)];
  const std::vector<uint8_t>& source = Source(c);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out = pixolind::test::ReferenceResizeSmooth(source.data(), c.width, c.height, c.new_width, c.new_height);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["identical"] = out == g_fast_output[c.width] ? 1 : 0;
  state.SetLabel(std::to_string(c.width) + "x" + std::to_string(c.height));
}

// Arguments: the case, the vector level (0 scalar, 1 AVX2, 2 AVX-512); one thread.
void BM_ResampleAtLevel(benchmark::State& state) {
  const ResizeCase& c = kCases[state.range(0)];
  const auto level = static_cast<pixolind::VectorLevel>(state.range(1));
  state.SetLabel(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + pixolind::VectorLevelName(level));
  if (level > pixolind::CpuVectorLevel()) {
    state.SkipWithError("this CPU does not run the level");
    return;
  }
  const std::vector<uint8_t>& source = Source(c);
  std::vector<uint8_t> out(static_cast<size_t>(c.new_width) * c.new_height * 4);
  pixolind::SetResampleTuning(1, level);
  for (auto _ : state) {
    if (!pixolind::ResamplePixels(source.data(), c.width, c.height, out.data(), c.new_width, c.new_height, 0)) {
      state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  pixolind::SetResampleTuning(0, pixolind::VectorLevel::kAvx512);
}

// A one-thread plan of the 6000 x 4000 photo's reduction at `level` into `plan`; false (the
// benchmark skipped) where this CPU does not run the level or the plan cannot be made.
bool PlanAtLevel(benchmark::State& state, pixolind::VectorLevel level, int32_t along_out, int32_t lines,
                 pixolind::PassPlan* plan) {
  const ResizeCase& c = kCases[0];
  if (level > pixolind::CpuVectorLevel()) {
    state.SkipWithError("this CPU does not run the level");
    return false;
  }
  pixolind::SetResampleTuning(1, level);
  if (!pixolind::MakePassPlan(c.width, c.height, along_out, lines, true, plan)) {
    state.SkipWithError("no plan");
    return false;
  }
  return true;
}

// The along pass alone over every row of the 6000 x 4000 photo, to 1920 (the longest side of a
// common upload limit) and to 2000 pixels (÷ 3). Arguments: the width out, the vector level.
void BM_AlongPass(benchmark::State& state) {
  const ResizeCase& c = kCases[0];
  const auto along_out = static_cast<int32_t>(state.range(0));
  const auto level = static_cast<pixolind::VectorLevel>(state.range(1));
  state.SetLabel(std::to_string(c.width) + " -> " + std::to_string(along_out) + " " + pixolind::VectorLevelName(level));
  pixolind::PassPlan plan;
  if (!PlanAtLevel(state, level, along_out, c.height, &plan)) return;
  const std::vector<uint8_t>& source = Source(c);
  std::vector<uint8_t> out(4 * static_cast<size_t>(along_out));
  const size_t pitch = 4 * static_cast<size_t>(c.width);
  for (auto _ : state) {
    for (int32_t row = 0; row < c.height; ++row) {
      pixolind::AlongPass(plan, source.data() + static_cast<size_t>(row) * pitch, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  pixolind::SetResampleTuning(0, pixolind::VectorLevel::kAvx512);
}

// The across pass alone: the 2000 x 1333 lines of a ÷ 3 reduction made from the 6000 x 4000
// photo's rows at their full width, as the across-first order of that reduction does.
// Argument: the vector level.
void BM_AcrossPass(benchmark::State& state) {
  const ResizeCase& c = kCases[0];
  const auto level = static_cast<pixolind::VectorLevel>(state.range(0));
  state.SetLabel(std::to_string(c.height) + " -> " + std::to_string(c.new_height) + " rows of " +
                 std::to_string(c.width) + " " + pixolind::VectorLevelName(level));
  pixolind::PassPlan plan;
  if (!PlanAtLevel(state, level, c.width, c.new_height, &plan)) return;
  const std::vector<uint8_t>& source = Source(c);
  std::vector<uint8_t> out(4 * static_cast<size_t>(c.width));
  std::vector<const uint8_t*> window(static_cast<size_t>(plan.across.max_count));
  const size_t pitch = 4 * static_cast<size_t>(c.width);
  for (auto _ : state) {
    for (int32_t line = 0; line < c.new_height; ++line) {
      const auto i = static_cast<size_t>(line);
      for (int32_t t = 0; t < plan.across.count[i]; ++t) {
        window[static_cast<size_t>(t)] = source.data() + static_cast<size_t>(plan.across.first[i] + t) * pitch;
      }
      pixolind::MakeLine(plan, line, window.data(), nullptr, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  pixolind::SetResampleTuning(0, pixolind::VectorLevel::kAvx512);
}

BENCHMARK(BM_ScaleImageSmooth)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReferenceSmooth)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// One thread: CPU time, which a busy machine disturbs less than wall time.
BENCHMARK(BM_ResampleAtLevel)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AlongPass)->ArgsProduct({{1920, 2000}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AcrossPass)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each benchmark's time so that the ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      cpu_times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
  }
  void PrintRatios() const {
    for (int i = 0; i < 2; ++i) {
      const std::string arg = "/" + std::to_string(i) + "/";
      const auto find = [&](const std::string& prefix) {
        for (const auto& [name, time] : times_) {
          if (name.rfind(prefix + arg, 0) == 0) return time;
        }
        return 0.0;
      };
      const double fast = find("BM_ScaleImageSmooth");
      const double reference = find("BM_ReferenceSmooth");
      if (fast > 0 && reference > 0) {
        std::printf("%dx%d -> %dx%d: fast %.1f ms, reference %.1f ms, fast / reference = %.3f\n", kCases[i].width,
                    kCases[i].height, kCases[i].new_width, kCases[i].new_height, fast, reference, fast / reference);
      }
      const auto level_time = [&](int level) {
        const std::string name = "BM_ResampleAtLevel/" + std::to_string(i) + "/" + std::to_string(level) + "/";
        for (const auto& [key, time] : cpu_times_) {
          if (key.rfind(name, 0) == 0) return time;
        }
        return 0.0;
      };
      const double scalar = level_time(0);
      const double avx2 = level_time(1);
      const double avx512 = level_time(2);
      if (scalar > 0 && avx2 > 0) {
        std::printf("%dx%d one thread, CPU time: scalar %.1f ms, AVX2 %.1f ms, AVX2 / scalar = %.3f\n", kCases[i].width,
                    kCases[i].height, scalar, avx2, avx2 / scalar);
      }
      if (avx2 > 0 && avx512 > 0) {
        std::printf("%dx%d one thread, CPU time: AVX-512 %.1f ms, AVX-512 / AVX2 = %.3f\n", kCases[i].width,
                    kCases[i].height, avx512, avx512 / avx2);
      }
    }
  }

 private:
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
