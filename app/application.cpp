// Start-up order, the main window, the single event loop and its dispatch table.
#include "app/application.h"

#include <chrono>
#include <thread>

#include "app/app_state.h"
#include "app/settings.h"
#include "codecs/codecs.h"
#include "image/image_store.h"
#include "image/pixel_memory.h"
#include "jobs/folder_job.h"
#include "jobs/shrink_jobs.h"
#include "platform/quit_signals.h"

namespace pixolind {

const char kCreditLine[] = "Ein Werkzeug der Pixolind-Entwickler";

namespace {

constexpr char kDescription[] =
    "Diese Blitzmaus APP schrumpft Bilder in der Datengröße massiv zusammen! Bildgröße wird verkleinert & die "
    "Speicherung erfolgt in JPEG2000 (Datenkopie! - Original bleibt erhalten)";

bool OpenMainWindow(Platform& platform) {
  if (!platform.OpenWindow(kMainWindow, kAppTitle, 300, 340, 0)) return false;
  // Without a menu the window still works.
  platform.CreateMenu(kMainWindow, kAppTitle, {{kMenuSettings, "Settings"}, {0, ""}, {kMenuQuit, "Quit (Alt+F4)"}});
  platform.AddProgressBar(kMainWindow, kProgressBar, {5, 90, 290, 10});
  platform.AddLabel(kMainWindow, kLabelDescription, {5, 5, 290, 80}, kDescription);
  platform.AddButton(kMainWindow, kButtonSingleImage, {25, 110, 250, 35}, "Einzelnes Bild schrumpfen");
  platform.AddButton(kMainWindow, kButtonFolder, {25, 150, 250, 35}, "Ordner mit Bilder schrumpfen");
  platform.AddButton(kMainWindow, kButtonOptions, {25, 220, 250, 35}, "Experten Optionen");
  platform.AddButton(kMainWindow, kButtonClose, {25, 260, 250, 35}, "Schließen");
  platform.AddLabel(kMainWindow, kLabelCredit, {5, 300, 290, 30}, kCreditLine);
  platform.AcceptDrops(kMainWindow);
  return true;
}

// Dispatches one event; returns true when it counts as a close request of `window`.
bool Dispatch(Platform& platform, const Event& event, bool& quit, int& close_window) {
  switch (event.kind) {
    case EventKind::kMenu:
      if (event.id == kMenuSettings || event.id == kMenuAppPreferences) {
        OptionsWindow(0, 0);
      } else if (event.id == kMenuQuit || event.id == kMenuAppQuit) {
        quit = true;
      }
      return false;
    case EventKind::kControl:
      platform.SetProgress(kMainWindow, kProgressBar, 0);
      switch (event.id) {
        case kButtonSingleImage: ShrinkSingleImage(CurrentShrinkSettings()); return false;
        case kButtonFolder: StartFolderJob(CurrentShrinkSettings()); return false;
        case kButtonOptions: OptionsWindow(0, 0); return false;
        case kButtonClose: close_window = kMainWindow; return true;
        case kButtonSaveAndQuit: OptionsWindow(1, event.window); return false;
        default: return false;
      }
    case EventKind::kCloseRequest: close_window = event.window; return true;
    case EventKind::kDrop:
      platform.SetProgress(kMainWindow, kProgressBar, 0);
      OpenPaths(event.paths, CurrentShrinkSettings());
      return false;
    case EventKind::kNone: return false;
  }
  return false;
}

}  // namespace

int RunApplication(Platform& platform, const std::vector<std::string>& paths) {
  SetCurrentPlatform(&platform);
  InitImageCore();
  ResetAppSettings();
  SettingsFile(kSettingsLoad, "config.dat");

  bool quit = !OpenMainWindow(platform);
  // The program's arguments are taken like a drop once the main window shows.
  if (!quit && !paths.empty()) OpenPaths(paths, CurrentShrinkSettings());
  while (!quit) {
    // A quit signal (logout, Ctrl-C, kill) ends the program like its Quit menu item.
    if (QuitSignalReceived()) break;
    if (FolderJobAwaited()) CheckFolderJob();
    StartQueuedFolderJob(CurrentShrinkSettings());
    const Event event = platform.PollEvent();
    if (event.kind == EventKind::kNone) {
      // Sleep only when the toolkit had nothing at all to do.
      if (!event.busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    int close_window = 0;
    if (Dispatch(platform, event, quit, close_window)) {
      if (close_window == kMainWindow) {
        quit = true;
      } else if (close_window == kOptionsWindow) {
        OptionsWindow(1, kOptionsWindow);
      }
    }
  }

  // Shutdown: the options window closes without its question. A running folder job stops after
  // its current picture, whose output is completed (or removed) as usual: no hidden temporary
  // file stays behind. Its alerts still reach this thread meanwhile.
  CloseOptionsWindowSilently();
  RequestFolderJobStop();
  while (FolderJobWorking()) {
    if (platform.PollEvent().kind == EventKind::kNone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  JoinFolderJobWorker();
  platform.CloseWindow(kMainWindow);
  ReleaseAllImages();
  TrimPixelMemory();
  return 0;
}

}  // namespace pixolind
