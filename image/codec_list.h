// SPDX-License-Identifier: GPL-3.0-or-later
// A fixed-capacity list of registered codec records, written at start-up and read by every
// load and save afterwards (the count is atomic, so a reader sees only complete entries).
#pragma once

#include <atomic>
#include <cstdint>

namespace pixolind {

template <typename Record, int Capacity>
class CodecList {
 public:
  // Appends `record`; returns the new count (unchanged when null or full).
  int32_t Add(const Record* record) {
    const int32_t count = count_.load();
    if (!record || count >= Capacity) return count;
    records_[count] = record;
    count_.store(count + 1);
    return count + 1;
  }
  int32_t Count() const { return count_.load(); }
  const Record* At(int32_t index) const { return records_[index]; }
  void Clear() { count_.store(0); }
  // The first record with this id, or null.
  const Record* FindId(uint32_t id) const {
    const int32_t count = count_.load();
    for (int32_t i = 0; i < count; ++i) {
      if (records_[i]->id == id) return records_[i];
    }
    return nullptr;
  }

 private:
  const Record* records_[Capacity] = {};
  std::atomic<int32_t> count_{0};
};

}  // namespace pixolind
