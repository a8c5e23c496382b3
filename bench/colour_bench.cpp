// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of the colour conversion on load: a 24-megapixel JPEG with a Display P3 profile against
// the same JPEG without one, shrunk (load, sRGB conversion, resize, JPEG 2000 save at quality
// 7) and loaded alone. Each iteration does both files in turn, so a change in the machine's
// load hits both alike. Goal: shrink ratio (wall time) at most 1.10.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/colour_profile.h"
#include "image/image_store.h"
#include "image/pixel_memory.h"
#include "jobs/shrink_jobs.h"
#include "support/colour_fixtures.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"
#include "synthetic_photo.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

// The JPEG with the profile in one APP2 chunk right after the start of image.
std::vector<uint8_t> WithProfile(const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& profile) {
  static const char kTag[] = "ICC_PROFILE";
  const size_t length = 2 + sizeof kTag + 2 + profile.size();
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), {0xFF, 0xE2, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  out.insert(out.end(), kTag, kTag + sizeof kTag);
  out.insert(out.end(), {1, 1});
  out.insert(out.end(), profile.begin(), profile.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

struct Files {
  std::filesystem::path folder;
  std::string untagged, p3;

  Files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pixolind-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    untagged = (folder / "plain.jpg").string();
    p3 = (folder / "p3.jpg").string();
    const pixolind::test::Picture photo{kWidth, kHeight, pixolind::bench::MakeSyntheticPhoto(kWidth, kHeight)};
    if (!pixolind::test::WriteJpegFile(untagged, photo, 90)) std::abort();
    const std::vector<uint8_t> profile = pixolind::test::MakeRgbProfile(pixolind::test::kDisplayP3Space, "P3");
    pixolind::test::WriteFileBytes(p3, WithProfile(pixolind::test::ReadFileBytes(untagged), profile));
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

struct Seconds {
  double wall = 0;
  double cpu = 0;  // the process's, all threads: what the work costs whatever the machine's load
};

Seconds SecondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu_start = std::clock();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC};
}

void ShrinkFile(const std::string& source) {
  pixolind::ShrinkImageFile(source, (TestFiles().folder / "compres").string(), pixolind::ShrinkSettings{1, 7});
}

void LoadFile(const std::string& source) {
  const intptr_t handle = pixolind::LoadImageFile(pixolind::kNewDynamicImage, source.c_str(), 0);
  if (handle) pixolind::ReleaseImage(handle);
}

// Both files in every iteration, the order alternating; the counters are mean seconds of wall
// time and the ratios of wall time and of process CPU time.
void RunPair(benchmark::State& state, void (*work)(const std::string&)) {
  const Files& files = TestFiles();
  Seconds plain, tagged;
  int64_t n = 0;
  const auto add = [](Seconds& sum, const Seconds& one) {
    sum.wall += one.wall;
    sum.cpu += one.cpu;
  };
  for (auto _ : state) {
    if (n % 2 == 0) {
      add(plain, SecondsOf([&] { work(files.untagged); }));
      add(tagged, SecondsOf([&] { work(files.p3); }));
    } else {
      add(tagged, SecondsOf([&] { work(files.p3); }));
      add(plain, SecondsOf([&] { work(files.untagged); }));
    }
    ++n;
  }
  pixolind::TrimPixelMemory();
  state.counters["untagged_s"] = plain.wall / static_cast<double>(n);
  state.counters["p3_s"] = tagged.wall / static_cast<double>(n);
  state.counters["ratio"] = plain.wall > 0 ? tagged.wall / plain.wall : 0;
  state.counters["cpu_ratio"] = plain.cpu > 0 ? tagged.cpu / plain.cpu : 0;
}

void BM_ShrinkUntaggedAndP3(benchmark::State& state) { RunPair(state, ShrinkFile); }
void BM_LoadUntaggedAndP3(benchmark::State& state) { RunPair(state, LoadFile); }

// The conversion alone on a loaded P3 picture's pixels, with 1 thread and one per core.
void BM_ConvertP3Rows(benchmark::State& state) {
  const std::vector<uint8_t> profile = pixolind::test::MakeRgbProfile(pixolind::test::kDisplayP3Space, "P3");
  pixolind::SourceColour colour;
  colour.icc_profile = profile.data();
  colour.icc_length = static_cast<uint32_t>(profile.size());
  const pixolind::SrgbConversion conversion = pixolind::PrepareSrgbConversion(colour);
  std::vector<uint8_t> pixels = pixolind::bench::MakeSyntheticPhoto(kWidth, kHeight);
  pixolind::SetColourTuning(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    pixolind::ApplySrgbConversion(conversion, pixels.data(), kWidth, kHeight);
    benchmark::DoNotOptimize(pixels.data());
  }
  pixolind::SetColourTuning(0);
}

// Setting up the conversion of a profile not seen before (the transforms are kept for the next
// load of the same profile): a scanner's matrix/TRC profile, its gamma different each time.
void BM_PrepareNewProfile(benchmark::State& state) {
  const pixolind::test::Colorants colorants{{{0.46, 0.24, 0.02}, {0.36, 0.70, 0.10}, {0.14, 0.06, 0.71}}};
  std::vector<std::vector<uint8_t>> profiles;
  for (uint16_t gamma = 0x0180; gamma < 0x0280; ++gamma) {
    profiles.push_back(pixolind::test::MakeScannerProfile(colorants, gamma));
  }
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& profile = profiles[next++ % profiles.size()];
    pixolind::SourceColour colour;
    colour.icc_profile = profile.data();
    colour.icc_length = static_cast<uint32_t>(profile.size());
    benchmark::DoNotOptimize(pixolind::PrepareSrgbConversion(colour));
  }
}

BENCHMARK(BM_ShrinkUntaggedAndP3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_LoadUntaggedAndP3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_ConvertP3Rows)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PrepareNewProfile)->Unit(benchmark::kMillisecond)->Iterations(256);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TestFiles();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
