// SPDX-License-Identifier: GPL-3.0-or-later
// The program-wide platform pointer and the bridge that carries other threads' GUI work.
#include "platform/platform.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pixolind {

namespace {
// Holds the platform pointer and passes work from other threads to the GUI thread through a locked
// queue. RunOnGuiThread queues a job and calls the wake hook; RunPending takes jobs out in order,
// runs them and signals waiters. Shutdown empties the queue and releases the waiters.
std::atomic<Platform*> g_platform{nullptr};
}  // namespace

Platform* CurrentPlatform() { return g_platform.load(std::memory_order_acquire); }
// Release pairs with the acquire load, so a thread that sees the pointer also sees the finished
// object. Ownership stays with the caller.
void SetCurrentPlatform(Platform* platform) { g_platform.store(platform, std::memory_order_release); }

struct GuiThreadBridge::State {
  struct Job {
    std::function<void()> work;
    bool done = false;
  };
  // Taken at construction, so the bridge must be created on the GUI thread.
  std::thread::id gui_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable finished;
  // Shared, because a waiting caller still reads `done` after the job has left the queue.
  std::deque<std::shared_ptr<Job>> queue;
  std::function<void()> wake;
  bool shut_down = false;
};

GuiThreadBridge::GuiThreadBridge() : state_(std::make_unique<State>()) {}
GuiThreadBridge::~GuiThreadBridge() { Shutdown(); }

bool GuiThreadBridge::OnGuiThread() const { return std::this_thread::get_id() == state_->gui_thread; }

void GuiThreadBridge::SetWakeUp(std::function<void()> wake) {
  std::lock_guard lock(state_->mutex);
  state_->wake = std::move(wake);
}

bool GuiThreadBridge::HasPending() const {
  std::lock_guard lock(state_->mutex);
  return !state_->queue.empty() && !state_->shut_down;
}

void GuiThreadBridge::RunOnGuiThread(std::function<void()> work, bool wait) {
  if (OnGuiThread()) {
    work();
    return;
  }
  auto job = std::make_shared<State::Job>();
  job->work = std::move(work);
  std::unique_lock lock(state_->mutex);
  if (state_->shut_down) return;
  state_->queue.push_back(job);
  // Under the lock: after Shutdown the toolkit behind `wake` may be gone.
  if (state_->wake) state_->wake();
  if (!wait) return;
  // Shutdown also ends the wait, so returning does not prove that the work ran.
  state_->finished.wait(lock, [&] { return job->done || state_->shut_down; });
}

bool GuiThreadBridge::RunPending() {
  bool ran = false;
  for (;;) {
    std::shared_ptr<State::Job> job;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty() || state_->shut_down) break;
      job = state_->queue.front();
      state_->queue.pop_front();
    }
    // Run without the lock, so the work may itself queue jobs or shut the bridge down.
    job->work();
    ran = true;
    {
      std::lock_guard lock(state_->mutex);
      job->done = true;
    }
    state_->finished.notify_all();
  }
  return ran;
}

void GuiThreadBridge::Shutdown() {
  {
    std::lock_guard lock(state_->mutex);
    state_->shut_down = true;
    state_->queue.clear();
    state_->wake = nullptr;
  }
  state_->finished.notify_all();
}

}  // namespace pixolind
