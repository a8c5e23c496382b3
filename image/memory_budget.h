// SPDX-License-Identifier: GPL-3.0-or-later
// The memory a load may use at its peak, judged before anything large is allocated. Every
// decoder estimates what its load will hold (the picture in the image store plus what its
// library keeps) and refuses the file when that exceeds the budget taken at detection; it
// also refuses a file whose declared picture is out of all proportion to the data it holds,
// whatever the machine could give.
#pragma once

#include <cstdint>
#include <thread>

namespace pixolind {

struct ImageLoadContext;

// What the owner of a load holds beside the decoder's own figure for a picture of the size
// given (upright sides): a shrink's resized picture beside the whole picture, or, when it takes
// the file's rows as they are decoded (`streamed`), its rows in flight and the resized picture
// instead of the whole picture. 0 from StreamedBytes: the owner would not take the rows.
class LoadConsumer {
 public:
  virtual ~LoadConsumer() = default;
  virtual uint64_t BytesBeside(int32_t width, int32_t height) const = 0;
  virtual uint64_t StreamedBytes(int32_t width, int32_t height) const = 0;
};

// Pictures up to this many pixels are never refused for their proportion to the file's data.
inline constexpr uint64_t kAlwaysPlausiblePixels = uint64_t{1} << 20;

// Sets the budget of every later load, in bytes (0: what the machine can give, the default).
// Tests and fuzz targets set a small one.
void SetLoadMemoryBudget(uint64_t bytes);
// The budget of a load starting now: the set budget, or the memory available now (the least
// of MemAvailable, the address-space limit and the cgroup's room) less a margin.
uint64_t LoadMemoryBudget();
// What the machine can give this process now, before the margin; UINT64_MAX when unknown.
uint64_t AvailableMemoryNow();

// Saturating arithmetic for estimates (an estimate that overflows is simply too large).
uint64_t AddBytes(uint64_t a, uint64_t b);
uint64_t MultiplyBytes(uint64_t a, uint64_t b);
// One picture of the image store: 4 bytes a pixel.
uint64_t PictureBytes(int64_t width, int64_t height);

// True when `amount` stays within `per_byte` for each byte of `data_bytes`, or within `floor`.
bool InProportion(uint64_t amount, uint64_t data_bytes, uint64_t per_byte, uint64_t floor);

// True when a load that holds `working_bytes` of its own beside `pictures` store pictures of
// width x height (and what its consumer holds beside them) fits this load's budget. A load whose
// check set `streams` for a consumer that takes the rows is judged by the consumer's rows in
// flight instead of the pictures.
// The decoder's figure is kept in the context, so the core judges the frames it allocates with
// it. Loads running at the same time (a folder job's pictures in flight) share one reading of
// the machine's memory: an estimate that fits is reserved until the load ends (or, for a
// shrink, until its picture is saved). An estimate that fits the reading but not beside what
// other threads hold waits until they give enough back; the wait is skipped when this thread
// itself keeps memory of an earlier picture, which it could never get back while waiting.
bool LoadFitsBudget(ImageLoadContext* context, uint64_t working_bytes, int64_t width, int64_t height,
                    uint64_t pictures = 1);
// Ends the load's reservation (the core, when the load is finished or refused).
void ReleaseLoadMemory(ImageLoadContext* context);

// Holds one reading of the machine's memory for a whole job: every load while it exists is
// judged against that reading less what the other loads reserved, so a picture in flight on one
// lane counts once, by its reservation, and not again in what the machine reports. Without a
// job, a load takes a fresh reading when no other load holds memory, and shares the one taken
// before otherwise. Scopes may overlap; the reading lasts until the last one ends.
class SharedLoadBudget {
 public:
  SharedLoadBudget();
  ~SharedLoadBudget();
  SharedLoadBudget(const SharedLoadBudget&) = delete;
  SharedLoadBudget& operator=(const SharedLoadBudget&) = delete;
};

// A finished load's reservation kept while its picture is still worked on (a shrink resizes and
// saves it after the load); given back by Release or when destroyed.
class KeptLoadMemory {
 public:
  KeptLoadMemory() = default;
  ~KeptLoadMemory() { Release(); }
  KeptLoadMemory(const KeptLoadMemory&) = delete;
  KeptLoadMemory& operator=(const KeptLoadMemory&) = delete;

  // Moves the context's reservation here (added to what is kept already).
  void Take(ImageLoadContext* context);
  void Release();
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
  std::thread::id owner_;
};

// Loads waiting for other loads to give memory back (tests wait for a load to block).
uint32_t LoadsWaitingForMemory();

}  // namespace pixolind
