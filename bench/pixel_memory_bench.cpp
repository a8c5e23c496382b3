// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of a fresh 6000 x 4000 image: allocation, first touch and a full write, through the
// store (huge pages, kept blocks) and through plain calloc for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "image/image_store.h"
#include "image/pixel_memory.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr size_t kBytes = size_t{kWidth} * kHeight * 4;

void FillImage(uint8_t* pixels) {
  for (size_t i = 0; i < kBytes; i += 4096) pixels[i] = static_cast<uint8_t>(i);
  std::memset(pixels, 0x80, kBytes);
}

void BM_StoreImageAllocateAndFill(benchmark::State& state) {
  pixolind::InitImageStore();
  for (auto _ : state) {
    pixolind::Image* image = pixolind::AllocateImage(pixolind::kNewDynamicImage, kWidth, kHeight, 0, 0);
    FillImage(pixolind::ImagePixels(image));
    benchmark::DoNotOptimize(image->bitmap->pixels);
    pixolind::ReleaseImage(pixolind::ImageHandle(image));
  }
  pixolind::TrimPixelMemory();
}
BENCHMARK(BM_StoreImageAllocateAndFill)->Unit(benchmark::kMillisecond);

void BM_FreshHugePagesAllocateAndFill(benchmark::State& state) {
  for (auto _ : state) {
    auto* pixels = static_cast<uint8_t*>(pixolind::AllocatePixelMemory(kBytes));
    FillImage(pixels);
    benchmark::DoNotOptimize(pixels);
    pixolind::FreePixelMemory(pixels, kBytes);
    pixolind::TrimPixelMemory();  // no kept block: every round faults its pages in
  }
}
BENCHMARK(BM_FreshHugePagesAllocateAndFill)->Unit(benchmark::kMillisecond);

void BM_CallocAllocateAndFill(benchmark::State& state) {
  for (auto _ : state) {
    auto* pixels = static_cast<uint8_t*>(std::calloc(1, kBytes));
    FillImage(pixels);
    benchmark::DoNotOptimize(pixels);
    std::free(pixels);
  }
}
BENCHMARK(BM_CallocAllocateAndFill)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
