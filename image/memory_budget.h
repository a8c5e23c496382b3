// The memory a load may use at its peak, judged before anything large is allocated. Every
// decoder estimates what its load will hold (the picture in the image store plus what its
// library keeps) and refuses the file when that exceeds the budget taken at detection; it
// also refuses a file whose declared picture is out of all proportion to the data it holds,
// whatever the machine could give.
#pragma once

#include <cstdint>

namespace pixolind {

struct ImageLoadContext;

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
// width x height fits this load's budget. The decoder's figure is kept in the context, so the
// core judges the frames it allocates with it. Loads running at the same time (a folder job's
// pictures in flight) share the budget: an estimate that fits is reserved until the load ends.
bool LoadFitsBudget(ImageLoadContext* context, uint64_t working_bytes, int64_t width, int64_t height,
                    uint64_t pictures = 1);
// Ends the load's reservation (the core, when the load is finished or refused).
void ReleaseLoadMemory(ImageLoadContext* context);

}  // namespace pixolind
