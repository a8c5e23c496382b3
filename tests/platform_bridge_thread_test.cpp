// SPDX-License-Identifier: GPL-3.0-or-later
// Alerts and progress updates asked for by another thread reach the polling (GUI) thread, and
// the asking thread waits until the alert is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/scripted_platform.h"

namespace pixolind {
namespace {

// Polls until `done` or a generous deadline; the deadline only guards against a hang.
template <typename Predicate>
bool PollUntil(ScriptedPlatform& platform, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform.PollEvent();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(PlatformBridgeThreadTest, WorkerAlertWaitsForThePollingThread) {
  ScriptedPlatform platform;
  platform.QueueAlertAnswer(AlertAnswer::kYes);
  std::atomic<bool> answered{false};
  auto worker = std::async(std::launch::async, [&] {
    AlertAnswer answer = platform.ShowAlert(AlertKind::kInfoQuestion, "Pixolind", "Frage?");
    answered = true;
    return answer;
  });

  // Nothing is shown until the GUI thread polls, and the worker is still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(platform.Alerts().empty());
  EXPECT_FALSE(answered);

  ASSERT_TRUE(PollUntil(platform, [&] { return answered.load(); }));
  EXPECT_EQ(worker.get(), AlertAnswer::kYes);
  const auto alerts = platform.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_FALSE(alerts[0].from_gui_thread);
  EXPECT_EQ(alerts[0].text, "Frage?");
}

TEST(PlatformBridgeThreadTest, WorkerProgressIsAppliedOnThePollingThread) {
  ScriptedPlatform platform;
  platform.OpenWindow(1, "Pixolind", 300, 340, 0);
  platform.AddProgressBar(1, 1, {5, 90, 290, 10});
  std::thread([&] { platform.SetProgress(1, 1, 100); }).join();
  EXPECT_TRUE(platform.ProgressHistory().empty());  // not yet carried over
  platform.PollEvent();
  EXPECT_EQ(platform.ProgressHistory(), std::vector<int>{100});
}

TEST(PlatformBridgeThreadTest, ShutdownReleasesAWaitingWorker) {
  GuiThreadBridge bridge;
  std::atomic<bool> ran{false};
  std::thread worker([&] { bridge.RunOnGuiThread([&] { ran = true; }, true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bridge.Shutdown();
  worker.join();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(bridge.RunPending());
}

}  // namespace
}  // namespace pixolind
