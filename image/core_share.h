// SPDX-License-Identifier: GPL-3.0-or-later
// How many threads a stage of one picture's work may spread over. A picture shrunk alone uses
// the machine's cores as its stages always have; a job that works on several pictures at once
// shares the cores it may use between them, so the machine is neither idle nor oversubscribed.
#pragma once

#include <atomic>
#include <cstdint>

namespace pixolind {

// The cores this process may run on: the least of the processors online, the threads' CPU
// affinity mask and the cgroup's CPU quota (cgroup v2 cpu.max or v1 CFS quota, of its own
// group and those above it, rounded up); at least 1.
uint32_t UsableCores();

// A job's cores shared between the pictures it works on at the moment: each of them may use
// twice its even part, rounded up, and at most all of them. A picture's parallel stages
// (resize, encoder) alternate with serial ones (decoding, entropy coding), so with an even part
// the cores a neighbour leaves in its serial stage would stay idle; twice that part keeps them
// busy and the machine at most twice subscribed, as two pictures on two cores always ran. As
// pictures finish, the last ones get more, and the last one all.
class CoreShare {
 public:
  explicit CoreShare(uint32_t cores) : cores_(cores < 1 ? 1 : cores) {}
  CoreShare(const CoreShare&) = delete;
  CoreShare& operator=(const CoreShare&) = delete;

  // A lane starts or ends the work on one picture.
  void Start() { busy_.fetch_add(1, std::memory_order_relaxed); }
  void Finish() { busy_.fetch_sub(1, std::memory_order_relaxed); }
  // The threads one picture's stage may use now.
  uint32_t Threads() const;
  // The job's cores shared evenly between the pictures in flight, at least 1.
  uint32_t EvenPart() const;

 private:
  const uint32_t cores_;
  std::atomic<uint32_t> busy_{0};
};

// While alive, the stages run on this thread take their threads from `share` (a job's lane).
class ScopedCoreShare {
 public:
  explicit ScopedCoreShare(const CoreShare* share);
  ~ScopedCoreShare();
  ScopedCoreShare(const ScopedCoreShare&) = delete;
  ScopedCoreShare& operator=(const ScopedCoreShare&) = delete;

 private:
  const CoreShare* outer_;
};

// The share of the job whose lane runs on this thread; 0 when none (a picture on its own).
uint32_t ThreadCoreShare();
// The share set on this thread, or nullptr; a helper thread of the stage sets it on itself.
const CoreShare* CurrentCoreShare();
// Whether the picture worked on by this thread has a core to itself beyond this thread: its
// lane's even part of the job's cores, or for a picture on its own the usable cores, is 2 or more.
bool PictureHasSpareCore();
// The cores a stage on this thread spreads its work over: the lane's share, or else
// std::thread::hardware_concurrency() (0 when unknown), as for a picture on its own.
uint32_t StageCores();

}  // namespace pixolind
