// SPDX-License-Identifier: GPL-3.0-or-later
// Quit signals while the Qt program waits for an answer: an open alert or chooser closes as if
// the user had closed it, later ones do not open, and the program itself ends on SIGTERM or
// SIGINT with its question open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/qt/qt_platform.h"
#include "platform/quit_signals.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

extern char** environ;

namespace pixolind {
namespace {

namespace fs = std::filesystem;

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    InstallQuitSignalHandlers();
    platform = CreateQtPlatform(argc_, argv_);
  }
  void TearDown() override { platform.reset(); }

  static inline std::unique_ptr<Platform> platform;

 private:
  int argc_ = 1;
  char name_[21] = "qt_quit_signals_test";
  char* argv_[2] = {name_, nullptr};
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Watches for modal dialogs while the code under test blocks in one: counts those seen and
// raises `signal_number` once the first is showing. A dialog still open long after that is a
// failure and is closed, so that a fault cannot hang the test.
class SignalOnDialog {
 public:
  explicit SignalOnDialog(int signal_number) : signal_number_(signal_number) {
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog || !dialog->isVisible()) return;
      if (dialog != last_) {
        last_ = dialog;
        ++seen_;
      }
      if (signal_number_ != 0 && !raised_) {
        raised_ = true;
        raised_at_ = std::chrono::steady_clock::now();
        raise(signal_number_);
      } else if (signal_number_ == 0 || std::chrono::steady_clock::now() - raised_at_ > std::chrono::seconds(20)) {
        ADD_FAILURE() << "a dialog stayed open: " << dialog->windowTitle().toStdString();
        dialog->reject();
      }
    });
    timer_.start(5);
  }
  int seen() const { return seen_; }

 private:
  const int signal_number_;
  QTimer timer_;
  QDialog* last_ = nullptr;
  int seen_ = 0;
  bool raised_ = false;
  std::chrono::steady_clock::time_point raised_at_;
};

TEST(QtQuitSignalsTest, ASignalClosesTheOpenDialogAndKeepsLaterOnesClosed) {
  Platform& platform = *QtEnvironment::platform;
  ASSERT_TRUE(platform.OpenWindow(1, "Pixolind", 300, 340, 0));
  test::TempDir dir;
  // Each call as the program makes it, and whether it returned what a closed dialog gives.
  const struct {
    const char* name;
    int signal_number;
    std::function<bool()> closed_answer;
  } cases[] = {
      {"question", SIGTERM,
       [&] { return platform.ShowAlert(AlertKind::kInfoQuestion, "Pixolind", "Öffnen?") == AlertAnswer::kNo; }},
      {"error", SIGINT, [&] { return platform.ShowAlert(AlertKind::kError, "Pixolind", "ERROR") == AlertAnswer::kOk; }},
      {"file chooser", SIGHUP,
       [&] { return platform.ChooseOpenFile("Bild auswählen", "", "Bilder|*.jpg;*.png").empty(); }},
      {"folder chooser", SIGTERM,
       [&] { return platform.ChooseFolder("Verzeichnis auswählen", dir.path().string()).empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SignalOnDialog watcher(c.signal_number);
      EXPECT_TRUE(c.closed_answer());
      EXPECT_EQ(watcher.seen(), 1);
      EXPECT_EQ(QuitSignalReceived(), c.signal_number);
    }
    {
      // The program is on its way out: nothing waits for an answer any more.
      SignalOnDialog watcher(0);
      EXPECT_TRUE(c.closed_answer());
      EXPECT_EQ(watcher.seen(), 0);
    }
    // A second signal would end the test program.
    ClearQuitSignal();
  }
  platform.CloseWindow(1);
}

// Whether `signal_number` is in the caught mask of /proc/PID/status.
bool CatchesSignal(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1) & 1) != 0;
  }
  return false;
}

// The program, given a folder, shrinks it and then asks whether to open the output folder; a
// quit signal while it asks ends it as its Quit menu item does.
TEST(QtQuitSignalsTest, TheProgramEndsOnASignalWhileItsQuestionIsOpen) {
  test::TempDir home, dir;
  test::UseHomeFolder(home.path());
  const fs::path pics = dir.path() / "pics";
  fs::create_directory(pics);
  ASSERT_TRUE(test::WritePngFile((pics / "a.png").string(), test::MakeTestPicture(64, 48)));
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    fs::remove_all(pics / "_compressOUT");
    std::string program = PIXOLIND_BUILD_DIR "/pixolind", folder = pics.string();
    char* argv[] = {program.data(), folder.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int quit : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, quit);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ), 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);

    // Generous guards against a hang, not timing expectations.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::minutes(2) &&
           !(fs::exists(pics / "_compressOUT" / "compres_a.jpg") && CatchesSignal(pid, signal_number))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The question follows the output at once; give it time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, signal_number);
    int status = 0;
    pid_t ended = 0;
    const auto sent = std::chrono::steady_clock::now();
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - sent < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program went on waiting for an answer";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const auto& entry : fs::directory_iterator(pics / "_compressOUT")) {
      EXPECT_EQ(entry.path().filename().string().rfind("compres_", 0), 0u) << entry.path();
    }
  }
}

}  // namespace
}  // namespace pixolind
