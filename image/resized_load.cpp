// SPDX-License-Identifier: GPL-3.0-or-later
// The shrink's load. Rows a decoder delivers (RowSource) flow through the stages while the
// decoder goes on: colour to sRGB, flattening over white, the turn of each row into upright
// order, and the two passes of the resize (PassPlan). The per-row stages are shared between the
// decoder's thread and a stage thread; the stage thread makes the output lines. Only a ring of
// rows is held beside the output picture. A picture held whole goes through the same passes.
//
// A turned picture is resized in its stored order with the weights of the upright picture: a
// stored row is an upright row (orientations 1-4) or column (5-8), a mirrored row is reversed
// before its pass, and every output sample sums the same products in the same order as the
// resize of the upright picture, so the bytes are the same.
#include "image/resized_load.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "image/codec_registry.h"
#include "image/colour_profile.h"
#include "image/resample_internal.h"
#include "image/save_image.h"
#include "image/scale_image.h"

namespace pixolind {

namespace {

std::atomic<bool> g_streaming{true};
std::atomic<uint64_t> g_slack_bytes{0};

constexpr int32_t kBandRows = 16;  // rows the decoder writes at a time
// How far the decoder may run ahead of the stages: about this many bytes of rows (an eighth of a
// smaller picture), at least four bands. On a busy machine the stage thread may wait tens of
// milliseconds for a core; the decoder goes on meanwhile instead of waiting for it.
constexpr uint64_t kRingSlackBytes = uint64_t{16} << 20;
constexpr int32_t kMinSlackRows = 4 * kBandRows;
// Along-pass results kept beyond the rows the windows span, so that either thread can run the
// along pass of rows ahead of the lines being made.
constexpr int32_t kAlongSlackRows = 4 * kBandRows;
// Output lines one claim takes at most: neighbouring columns of a turned picture share cache
// lines, so each thread writes a run of them.
constexpr int32_t kLinesPerClaim = 8;
constexpr uint64_t kStageOverhead = uint64_t{1} << 20;  // the stage thread's stack and records

// The size `rule` gives an upright picture, or false when the picture keeps its size (or the
// rule gives a side the store cannot hold): then nothing is resized.
bool ResizedSize(const SizeRule& rule, int32_t width, int32_t height, int32_t* new_width, int32_t* new_height) {
  *new_width = width;
  *new_height = height;
  rule(width, height, new_width, new_height);
  if (*new_width == width && *new_height == height) return false;
  return *new_width >= 1 && *new_height >= 1 && *new_width <= kMaxImageSide && *new_height <= kMaxImageSide;
}

uint64_t SlackBytes(int32_t width, int32_t height) {
  const uint64_t tuned = g_slack_bytes.load(std::memory_order_relaxed);
  return std::min(tuned ? tuned : kRingSlackBytes, PictureBytes(width, height) / 8);
}

int32_t SlackRows(int32_t row_width, int32_t rows_in_picture) {
  const uint64_t rows = SlackBytes(row_width, rows_in_picture) / (4 * static_cast<uint64_t>(std::max(row_width, 1)));
  return static_cast<int32_t>(std::max<uint64_t>(rows / kBandRows * kBandRows, kMinSlackRows));
}

// Samples one output sample of an axis reads at most (the kernel's support, widened by the
// rounding of its ends).
uint64_t TapsBound(int64_t out_count, int64_t in_count) {
  const double support =
      out_count < in_count ? 2.0 * static_cast<double>(in_count) / static_cast<double>(out_count) : 2.0;
  return static_cast<uint64_t>(2.0 * std::ceil(support)) + 3;
}

// What a streamed resize holds: the source ring, the ring of along-pass results, the scratch
// lines, the weights and the output picture. Sides as upright; the stored row is the longer
// side at most.
uint64_t StreamedResizeBytes(int32_t width, int32_t height, int32_t new_width, int32_t new_height) {
  const uint64_t taps = std::max(TapsBound(new_width, width), TapsBound(new_height, height));
  const uint64_t row_bytes = 4 * static_cast<uint64_t>(std::max(width, height));
  const uint64_t out_row_bytes = 4 * static_cast<uint64_t>(std::max(new_width, new_height));
  // The slack is about SlackBytes() whichever side the stored rows run along.
  uint64_t bytes = AddBytes(MultiplyBytes(taps + 2 + kMinSlackRows, row_bytes), SlackBytes(width, height));
  bytes = AddBytes(bytes, MultiplyBytes(taps + 2 + kAlongSlackRows, out_row_bytes));
  bytes = AddBytes(bytes, 2 * (row_bytes + out_row_bytes));  // each thread's scratch lines
  bytes = AddBytes(bytes, MultiplyBytes(static_cast<uint64_t>(new_width) + new_height, 8 * taps + 64));
  // The bands' and the lines' flags.
  bytes = AddBytes(bytes, static_cast<uint64_t>(std::max(width, height)) / kBandRows + 1);
  bytes = AddBytes(bytes, static_cast<uint64_t>(std::max(new_width, new_height)));
  bytes = AddBytes(bytes, PictureBytes(new_width, new_height));
  return AddBytes(bytes, kStageOverhead);
}

// The shrink as the load's owner, for the memory budget.
class ShrinkConsumer : public LoadConsumer {
 public:
  explicit ShrinkConsumer(const SizeRule& rule) : rule_(rule) {}
  uint64_t BytesBeside(int32_t width, int32_t height) const override {
    int32_t new_width = 0, new_height = 0;
    rule_(width, height, &new_width, &new_height);
    if (new_width == width && new_height == height) return 0;
    return PictureBytes(new_width, new_height);
  }
  uint64_t StreamedBytes(int32_t width, int32_t height) const override {
    int32_t new_width = 0, new_height = 0;
    if (!g_streaming.load(std::memory_order_relaxed) || !ResizedSize(rule_, width, height, &new_width, &new_height)) {
      return 0;
    }
    return StreamedResizeBytes(width, height, new_width, new_height);
  }

 private:
  const SizeRule& rule_;
};

void ReversePixels(uint8_t* row, int32_t width) {
  for (int32_t left = 0, right = width - 1; left < right; ++left, --right) {
    uint8_t pixel[4];
    std::memcpy(pixel, row + 4 * static_cast<size_t>(left), 4);
    std::memcpy(row + 4 * static_cast<size_t>(left), row + 4 * static_cast<size_t>(right), 4);
    std::memcpy(row + 4 * static_cast<size_t>(right), pixel, 4);
  }
}

// The stages between a decoder's rows and the output picture. The decoder (the caller's thread)
// writes bands of rows into a ring of slots. The per-row stages of a band (colour, flattening,
// the turn and, along first, the along pass) need nothing but its rows, and an output line
// needs nothing but its window of rows once their per-row stages are done, so either thread
// may do either: both claim delivered bands in order through one counter and runs of ready
// lines through another, the decoder's thread when it would wait for a slot, when the stage
// thread falls behind and once every row is read. The stage thread keeps the account: which
// bands and lines are done, and so which slots may be written again. Rows are counted in
// arrival order, lines in the order their windows' rows arrive (steps). Hand-overs, each a
// release store read with acquire:
//   delivered_      rows the decoder has written (a band's rows may be claimed once delivered);
//   done_[b]        band b has finished its per-row stages;
//   finished_rows_  rows of the bands finished in order (lines reading only them may be made);
//   made_[s]        step s has made its line;
//   released_       rows whose slots no stage reads any more (the decoder may write them again);
//   consumed_       rows no later line reads (their along-pass results may be overwritten);
//   events_         counts deliveries and work finished by the decoder's thread: the stage
//                   thread sleeps on it when it has nothing to do.
class RowPipeline {
 public:
  RowPipeline(const RowSource& source, const SrgbConversion& conversion) : source_(source), conversion_(conversion) {}

  // Plans the passes for an upright output of new_width x new_height into `out` and allocates
  // the rings; false when memory is short.
  bool Prepare(int32_t new_width, int32_t new_height, uint8_t* out);
  // Reads every row from the decoder and makes the output picture; false when the stage thread
  // cannot start (nothing has been read then).
  bool Run(ImageLoadContext* context);

 private:
  // Each thread's room for making a line.
  struct LineScratch {
    std::vector<const uint8_t*> window;
    std::vector<uint8_t> row;     // a row of the across pass (across first)
    std::vector<uint8_t> column;  // a finished line on its way into an upright column
  };

  void Stages();
  // Claims the next steps whose windows' rows have finished their per-row stages, up to
  // kLinesPerClaim; returns the first and sets `count`, or -1 when none is ready.
  int32_t ClaimSteps(int32_t* count);
  void MakeSteps(int32_t first, int32_t count, LineScratch& scratch);
  // Claims the next band whose rows are delivered and whose along-pass results have room;
  // -1 when there is none.
  int32_t ClaimBand();
  void RunRowStages(int32_t band);
  void MakeStep(int32_t step, LineScratch& scratch);
  uint8_t* Slot(int32_t arrival) {
    return ring_.get() + static_cast<size_t>(arrival % ring_rows_) * 4 * static_cast<size_t>(source_.width);
  }
  uint8_t* Along(int32_t arrival) {
    return along_.get() + static_cast<size_t>(arrival % along_rows_) * 4 * static_cast<size_t>(plan_.along_out);
  }

  const RowSource source_;
  const SrgbConversion& conversion_;
  PassPlan plan_;
  bool reverse_along_ = false;   // a stored row runs against its upright order
  bool reverse_across_ = false;  // stored rows arrive last upright row (or column) first
  bool transposed_ = false;      // a stored row is an upright column
  uint8_t* out_ = nullptr;
  size_t out_pitch_ = 0;
  // Step s makes output line line_[s] once `ready_[s]` rows have arrived; rows before keep_[s]
  // are needed by no later step.
  std::vector<int32_t> line_, ready_, keep_;
  int32_t window_rows_ = 1;  // rows the windows of the steps not yet made can span
  int32_t ring_rows_ = 1;
  int32_t along_rows_ = 1;
  int32_t bands_ = 0;
  // Source rows and along-pass results (along first): every slot is written before it is read,
  // so they are not cleared (clearing faulted in the whole ring before the first row came).
  std::unique_ptr<uint8_t[]> ring_;
  std::unique_ptr<uint8_t[]> along_;
  LineScratch scratch_[2];  // the stage thread's and the decoder's thread's
  std::vector<std::atomic<bool>> done_;
  std::vector<std::atomic<bool>> made_;
  ImageLoadContext* context_ = nullptr;
  std::atomic<int32_t> delivered_{0};
  std::atomic<int32_t> claimed_{0};          // bands claimed for their per-row stages
  std::atomic<int32_t> source_finished_{0};  // bands the source has finished (source_.finish)
  std::atomic<int32_t> finished_rows_{0};
  std::atomic<int32_t> steps_claimed_{0};
  std::atomic<int32_t> released_{0};
  std::atomic<int32_t> consumed_{0};
  std::atomic<uint32_t> events_{0};
};

bool RowPipeline::Prepare(int32_t new_width, int32_t new_height, uint8_t* out) {
  const int32_t orientation = source_.orientation;
  transposed_ = orientation >= 5 && orientation <= 8;
  reverse_along_ = orientation == 2 || orientation == 3 || orientation == 7 || orientation == 8;
  reverse_across_ = orientation == 3 || orientation == 4 || orientation == 6 || orientation == 7;
  const int32_t upright_width = transposed_ ? source_.height : source_.width;
  const int32_t upright_height = transposed_ ? source_.width : source_.height;
  const bool upright_along_first = UprightAlongFirst(upright_width, upright_height, new_width, new_height);
  // A stored column's pass is the upright picture's pass across its rows, and the other way round.
  const bool along_first = transposed_ ? !upright_along_first : upright_along_first;
  const int32_t along_out = transposed_ ? new_height : new_width;
  const int32_t lines = transposed_ ? new_width : new_height;
  if (!MakePassPlan(source_.width, source_.height, along_out, lines, along_first, &plan_)) return false;
  out_ = out;
  out_pitch_ = 4 * static_cast<size_t>(new_width);

  const int32_t rows = source_.height;
  try {
    line_.resize(static_cast<size_t>(lines));
    ready_.resize(static_cast<size_t>(lines));
    keep_.resize(static_cast<size_t>(lines));
    int32_t ready = 0;
    for (int32_t s = 0; s < lines; ++s) {
      const int32_t line = reverse_across_ ? lines - 1 - s : s;
      const int32_t first = plan_.across.first[static_cast<size_t>(line)];
      const int32_t end = first + plan_.across.count[static_cast<size_t>(line)];
      line_[static_cast<size_t>(s)] = line;
      ready = std::max(ready, reverse_across_ ? rows - first : end);
      ready_[static_cast<size_t>(s)] = ready;
      keep_[static_cast<size_t>(s)] = reverse_across_ ? rows - end : first;
    }
    for (int32_t s = lines - 2; s >= 0; --s) {
      keep_[static_cast<size_t>(s)] = std::min(keep_[static_cast<size_t>(s)], keep_[static_cast<size_t>(s) + 1]);
    }
    for (int32_t s = 0; s < lines; ++s) {
      window_rows_ = std::max(window_rows_, ready_[static_cast<size_t>(s)] - keep_[static_cast<size_t>(s)]);
    }
    ring_rows_ = (along_first ? 0 : window_rows_) + std::min(SlackRows(source_.width, rows), rows + kBandRows);
    ring_.reset(new uint8_t[static_cast<size_t>(ring_rows_) * 4 * static_cast<size_t>(source_.width)]);
    // At least a band beyond the windows' span, so the band holding a window's last row always
    // has room (see ClaimBand).
    along_rows_ = window_rows_ + kAlongSlackRows;
    if (along_first) along_.reset(new uint8_t[static_cast<size_t>(along_rows_) * 4 * static_cast<size_t>(along_out)]);
    bands_ = (rows + kBandRows - 1) / kBandRows;
    done_ = std::vector<std::atomic<bool>>(static_cast<size_t>(bands_));
    made_ = std::vector<std::atomic<bool>>(static_cast<size_t>(lines));
    for (LineScratch& scratch : scratch_) {
      scratch.window.resize(static_cast<size_t>(std::max(plan_.across.max_count, 1)));
      if (!along_first) scratch.row.resize(4 * static_cast<size_t>(source_.width));
      if (transposed_) scratch.column.resize(4 * static_cast<size_t>(along_out));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void RowPipeline::MakeStep(int32_t step, LineScratch& scratch) {
  const int32_t line = line_[static_cast<size_t>(step)];
  const int32_t first = plan_.across.first[static_cast<size_t>(line)];
  const int32_t count = plan_.across.count[static_cast<size_t>(line)];
  for (int32_t t = 0; t < count; ++t) {
    const int32_t row = first + t;  // in upright order, as the weights read it
    const int32_t arrival = reverse_across_ ? source_.height - 1 - row : row;
    scratch.window[static_cast<size_t>(t)] = plan_.along_first ? Along(arrival) : Slot(arrival);
  }
  if (!transposed_) {
    MakeLine(plan_, line, scratch.window.data(), scratch.row.data(), out_ + static_cast<size_t>(line) * out_pitch_);
    return;
  }
  MakeLine(plan_, line, scratch.window.data(), scratch.row.data(), scratch.column.data());
  uint8_t* out = out_ + 4 * static_cast<size_t>(line);
  for (int32_t i = 0; i < plan_.along_out; ++i, out += out_pitch_) {
    std::memcpy(out, scratch.column.data() + 4 * static_cast<size_t>(i), 4);
  }
}

int32_t RowPipeline::ClaimBand() {
  const int32_t rows = source_.height;
  int32_t band = claimed_.load(std::memory_order_relaxed);
  for (;;) {
    if (band >= bands_) return -1;
    const int32_t end = std::min((band + 1) * kBandRows, rows);
    if (end > delivered_.load(std::memory_order_acquire)) return -1;
    // The band's along-pass results take the places of rows end - along_rows_ and before, which
    // no line may still read. The next band always passes when it is the first unfinished one
    // (consumed_ is then the finished rows), or when it holds a row of the next line's window:
    // end < ready + kBandRows <= keep + window_rows_ + kBandRows <= keep + along_rows_.
    if (plan_.along_first && end - along_rows_ > consumed_.load(std::memory_order_acquire)) return -1;
    // The source finishes its bands one after another.
    if (source_.finish && source_finished_.load(std::memory_order_acquire) < band) return -1;
    if (claimed_.compare_exchange_weak(band, band + 1, std::memory_order_relaxed)) return band;
  }
}

void RowPipeline::RunRowStages(int32_t band) {
  const int32_t width = source_.width;
  const int32_t begin = band * kBandRows;
  const int32_t end = std::min(begin + kBandRows, source_.height);
  if (source_.finish) {
    uint8_t* rows[kBandRows];
    for (int32_t row = begin; row < end; ++row) rows[row - begin] = Slot(row);
    source_.finish(context_, begin, rows, end - begin);
    // The next band may be claimed now; the other thread may be waiting for it.
    source_finished_.store(band + 1, std::memory_order_release);
    events_.fetch_add(1, std::memory_order_release);
    events_.notify_one();
  }
  // Colour and flattening need nothing but the pixel itself: contiguous slots at a time.
  for (int32_t row = begin; row < end;) {
    const int32_t run = std::min(end - row, ring_rows_ - row % ring_rows_);
    uint8_t* pixels = Slot(row);
    ApplySrgbConversionRows(conversion_, pixels, width, run);
    FlattenPixelsOverWhite(pixels, static_cast<size_t>(run) * static_cast<size_t>(width));
    row += run;
  }
  for (int32_t row = begin; row < end; ++row) {
    uint8_t* pixels = Slot(row);
    if (reverse_along_) ReversePixels(pixels, width);
    if (plan_.along_first) AlongPass(plan_, pixels, Along(row));
  }
  done_[static_cast<size_t>(band)].store(true, std::memory_order_release);
}

int32_t RowPipeline::ClaimSteps(int32_t* count) {
  const int32_t finished_rows = finished_rows_.load(std::memory_order_acquire);
  int32_t first = steps_claimed_.load(std::memory_order_relaxed);
  for (;;) {
    int32_t ready = 0;
    while (ready < kLinesPerClaim && first + ready < plan_.lines &&
           ready_[static_cast<size_t>(first + ready)] <= finished_rows) {
      ++ready;
    }
    if (ready == 0) return -1;
    if (steps_claimed_.compare_exchange_weak(first, first + ready, std::memory_order_relaxed)) {
      *count = ready;
      return first;
    }
  }
}

void RowPipeline::MakeSteps(int32_t first, int32_t count, LineScratch& scratch) {
  for (int32_t step = first; step < first + count; ++step) {
    MakeStep(step, scratch);
    made_[static_cast<size_t>(step)].store(true, std::memory_order_release);
  }
}

void RowPipeline::Stages() {
  const int32_t rows = source_.height;
  int32_t finished = 0;  // bands before this one have finished their per-row stages
  int32_t made = 0;      // steps before this one have made their lines
  while (finished < bands_ || made < plan_.lines) {
    const uint32_t seen = events_.load(std::memory_order_acquire);  // before looking, so no wake-up is lost
    while (finished < bands_ && done_[static_cast<size_t>(finished)].load(std::memory_order_acquire)) ++finished;
    const int32_t finished_rows = std::min(finished * kBandRows, rows);
    if (finished_rows != finished_rows_.load(std::memory_order_relaxed)) {
      finished_rows_.store(finished_rows, std::memory_order_release);
      finished_rows_.notify_one();
    }
    bool progressed = false;
    int32_t count = 0;
    for (int32_t first = ClaimSteps(&count); first >= 0; first = ClaimSteps(&count)) {
      MakeSteps(first, count, scratch_[0]);
      progressed = true;
    }
    const int32_t made_before = made;
    while (made < plan_.lines && made_[static_cast<size_t>(made)].load(std::memory_order_acquire)) ++made;
    progressed = progressed || made != made_before;
    // Rows before `keep` are read by no line still to make; none is taken as done with before its
    // per-row stages have finished.
    const int32_t keep = std::min(made == plan_.lines ? rows : keep_[static_cast<size_t>(made)], finished_rows);
    if (keep != consumed_.load(std::memory_order_relaxed)) consumed_.store(keep, std::memory_order_release);
    // Along first, a row's slot is done with once its pass is made; else once no window reads it.
    const int32_t release = plan_.along_first ? finished_rows : keep;
    if (release != released_.load(std::memory_order_relaxed)) {
      released_.store(release, std::memory_order_release);
      released_.notify_one();
    }
    const int32_t band = ClaimBand();
    if (band >= 0) {
      RunRowStages(band);
      progressed = true;
    }
    if (!progressed) events_.wait(seen, std::memory_order_acquire);
  }
}

bool RowPipeline::Run(ImageLoadContext* context) {
  context_ = context;
  std::thread stages;
  try {
    stages = std::thread(&RowPipeline::Stages, this);
  } catch (const std::system_error&) {
    return false;
  }
  const int32_t rows = source_.height;
  auto finished_work = [this] {
    events_.fetch_add(1, std::memory_order_release);
    events_.notify_one();
  };
  auto run_band = [&](int32_t band) {
    RunRowStages(band);
    finished_work();
  };
  // Lines first: they hold the slots that the decoder waits for.
  auto help = [&] {
    int32_t count = 0;
    const int32_t first = ClaimSteps(&count);
    if (first >= 0) {
      MakeSteps(first, count, scratch_[1]);
      finished_work();
      return true;
    }
    const int32_t band = ClaimBand();
    if (band < 0) return false;
    run_band(band);
    return true;
  };
  uint8_t* band[kBandRows];
  for (int32_t done = 0; done < rows;) {
    const int32_t count = std::min(kBandRows, rows - done);
    int32_t released = released_.load(std::memory_order_acquire);
    while (done + count > released + ring_rows_) {
      // The ring is full: make lines or run a band's per-row stages instead of waiting.
      if (!help()) released_.wait(released, std::memory_order_acquire);
      released = released_.load(std::memory_order_acquire);
    }
    for (int32_t i = 0; i < count; ++i) band[i] = Slot(done + i);
    // A failed read has filled its rows as the whole picture would hold them: the stages go on.
    source_.read(context, band, count);
    done += count;
    delivered_.store(done, std::memory_order_release);
    finished_work();
    // The stage thread is behind when more than one delivered band waits for it: take one.
    if ((done + kBandRows - 1) / kBandRows - claimed_.load(std::memory_order_relaxed) > 1) {
      const int32_t claimed = ClaimBand();
      if (claimed >= 0) run_band(claimed);
    }
  }
  // Every row is read: share what is left until every line is claimed.
  for (;;) {
    const int32_t seen = finished_rows_.load(std::memory_order_acquire);  // before looking
    if (help()) continue;
    if (steps_claimed_.load(std::memory_order_relaxed) >= plan_.lines) break;
    finished_rows_.wait(seen, std::memory_order_acquire);
  }
  stages.join();
  return true;
}

// Streams the rows of the load begun into a new picture of the new size; 0 when the stream
// cannot be set up (nothing has been read from the decoder then).
ImageId StreamResized(const RowSource& source, int32_t new_width, int32_t new_height, KeptLoadMemory* kept) {
  ImageLoadContext& context = *CurrentImageLoadContext();
  if (source.width < 1 || source.height < 1 || !source.read) return 0;
  const bool swaps = source.orientation >= 5 && source.orientation <= 8;
  if ((swaps ? source.height : source.width) != context.width ||
      (swaps ? source.width : source.height) != context.height) {
    return 0;
  }
  Image* image = AllocateImage(kNewDynamicImage, new_width, new_height, 0, 0);
  if (!image) return 0;
  const SrgbConversion conversion = PrepareSrgbConversion(context.colour);
  bool ran = false;
  {
    RowPipeline pipeline(source, conversion);
    ran = pipeline.Prepare(new_width, new_height, ImagePixels(image)) && pipeline.Run(&context);
  }
  if (!ran) {
    ReleaseImage(ImageHandle(image));
    return 0;
  }
  image->file_depth = static_cast<int16_t>(context.file_depth);
  image->format_id = context.decoder->id;
  image->frame_count = 1;
  if (kept) kept->Take(&context);
  context.consumer = nullptr;
  FinishImageLoad();
  return ImageHandle(image);
}

}  // namespace

void SetRowStreaming(bool enabled, uint64_t slack_bytes) {
  g_streaming.store(enabled, std::memory_order_relaxed);
  g_slack_bytes.store(std::min(slack_bytes, kRingSlackBytes), std::memory_order_relaxed);
}

ImageId LoadResizedImage(const char* path, const SizeRule& rule, KeptLoadMemory* kept) {
  const ShrinkConsumer consumer(rule);
  if (!BeginImageLoad(path, &consumer)) return 0;
  ImageLoadContext& context = *CurrentImageLoadContext();
  int32_t new_width = 0, new_height = 0;
  RowSource source;
  if (context.streams && g_streaming.load(std::memory_order_relaxed) && context.frame_count <= 1 &&
      ResizedSize(rule, context.width, context.height, &new_width, &new_height) && context.decoder->open_rows &&
      context.decoder->open_rows(&context, &source)) {
    const ImageId streamed = StreamResized(source, new_width, new_height, kept);
    if (streamed != 0) return streamed;
  }
  // The whole picture, then the same stages on it: colour (in the load), flattening, the passes.
  const ImageId image = LoadBegunImage(kNewDynamicImage, kept);
  if (image == 0) return 0;
  FlattenImageOverWhite(image);
  const int32_t width = GetImageWidth(image);
  const int32_t height = GetImageHeight(image);
  new_width = width;
  new_height = height;
  rule(width, height, &new_width, &new_height);
  // A refused resize (a side outside the store's, several frames) leaves the loaded size.
  if (new_width != width || new_height != height) ScaleImage(image, new_width, new_height, 0);
  return image;
}

}  // namespace pixolind
