// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up order, the main window, the single event loop and its dispatch table.
#include "app/application.h"

#include <cstdint>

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

const char kProgramHelp[] =
    "Usage: pixolind [OPTION]... [FILE|FOLDER]...\n"
    "Shrinks image files in a window. Each FILE is shrunk next to itself, each FOLDER's\n"
    "pictures into its sub-folder _compressOUT/, as if they were dropped on the window.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "The toolkit's own options (such as -platform NAME) are taken too.\n"
    "To shrink without a window, use pixolind-shrink.\n";

namespace {

// While nothing happens the loop sleeps in the toolkit's wait; this bounds the sleep, so that
// a quit signal or a finished folder job is noticed within it.
constexpr int kIdleWaitMs = 100;

// The main window's sentence, naming the format the next shrink writes.
std::string DescriptionText(int64_t format) {
  const char* name = nullptr;
  switch (format) {
    case 1: name = "JPEG2000"; break;
    case 2: name = "PNG"; break;
    case 3: name = "JPEG"; break;
    case 4: name = "WebP"; break;
    default: break;
  }
  const std::string start =
      "Diese Blitzmaus APP schrumpft Bilder in der Datengröße massiv zusammen! Bildgröße wird verkleinert & die ";
  if (!name)
    return start +
           "Speicherung braucht ein Format aus den Experten Optionen (Datenkopie! - Original bleibt "
           "erhalten)";
  return start + "Speicherung erfolgt in " + name + " (Datenkopie! - Original bleibt erhalten)";
}

bool OpenMainWindow(Platform& platform, int64_t& shown_format) {
  if (!platform.OpenWindow(kMainWindow, kAppTitle, 300, 340, 0)) return false;
  // Without a menu the window still works.
  platform.CreateMenu(kMainWindow, kAppTitle,
                      {{kMenuSettings, "Settings", "Ctrl+,"}, {0, ""}, {kMenuQuit, "Quit (Alt+F4)", "Ctrl+Q"}});
  platform.AddProgressBar(kMainWindow, kProgressBar, {5, 90, 290, 10});
  shown_format = AppSettings().OutputImageEncode.load();
  platform.AddLabel(kMainWindow, kLabelDescription, {5, 5, 290, 80}, DescriptionText(shown_format));
  platform.AddButton(kMainWindow, kButtonSingleImage, {25, 110, 250, 35}, "Einzelnes Bild schrumpfen");
  platform.SetShortcut(kMainWindow, kButtonSingleImage, "Ctrl+O");
  platform.AddButton(kMainWindow, kButtonFolder, {25, 150, 250, 35}, "Ordner mit Bilder schrumpfen");
  platform.SetShortcut(kMainWindow, kButtonFolder, "Ctrl+Shift+O");
  platform.AddButton(kMainWindow, kButtonOptions, {25, 220, 250, 35}, "Experten Optionen");
  platform.AddButton(kMainWindow, kButtonClose, {25, 260, 250, 35}, "Schließen");
  platform.AddLabel(kMainWindow, kLabelCredit, {5, 300, 290, 30}, kCreditLine);
  platform.AcceptDrops(kMainWindow);
  // Escape stops a running job after the pictures in hand.
  platform.BindKey(kMainWindow, "Escape", kMenuCancelJob);
  return true;
}

// No file manager could show the outputs: the alert says where they are.
void ShowRevealFailure(Platform& platform, const std::string& folder) {
  platform.ShowAlert(AlertKind::kNotice, kAppTitle,
                     "Kein Dateimanager konnte das Verzeichnis öffnen.\r Die Bilder sind gespeichert unter: " + folder);
}

// Dispatches one event; returns true when it counts as a close request of `window`.
bool Dispatch(Platform& platform, const Event& event, bool& quit, int& close_window) {
  switch (event.kind) {
    case EventKind::kMenu:
      if (event.id == kMenuSettings || event.id == kMenuAppPreferences) {
        OptionsWindow(0, 0);
      } else if (event.id == kMenuQuit || event.id == kMenuAppQuit) {
        quit = true;
      } else if (event.id == kMenuCancelJob) {
        CancelJobs();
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
    case EventKind::kRevealFailed:
      if (!event.paths.empty()) ShowRevealFailure(platform, event.paths.front());
      return false;
    case EventKind::kNone: return false;
  }
  return false;
}

}  // namespace

ProgramCommandLine ParseProgramCommandLine(const std::vector<std::string>& args) {
  ProgramCommandLine command;
  bool only_paths = false;
  for (const std::string& arg : args) {
    if (only_paths || arg.size() < 2 || arg[0] != '-') {
      command.paths.push_back(arg);
    } else if (arg == "--") {
      only_paths = true;
    } else if (arg == "--help") {
      command.action = ProgramCommandLine::Action::kHelp;
      return command;
    } else if (arg == "--version") {
      command.action = ProgramCommandLine::Action::kVersion;
      return command;
    } else if (command.error.empty()) {
      command.error = arg.rfind("--", 0) == 0 ? "unrecognized option '" + arg + "'"
                                              : "invalid option -- '" + arg.substr(1, 1) + "'";
    }
  }
  if (!command.error.empty()) {
    command.action = ProgramCommandLine::Action::kUsageError;
    command.paths.clear();
  }
  return command;
}

std::string ProgramVersionText() { return std::string("pixolind ") + PIXOLIND_VERSION + "\n"; }

int RunApplication(Platform& platform, const std::vector<std::string>& paths) {
  SetCurrentPlatform(&platform);
  InitImageCore();
  ResetAppSettings();
  SettingsFile(kSettingsLoad, "config.dat");
  SetJobProgressReporter([&platform](int percent) { platform.SetProgress(kMainWindow, kProgressBar, percent); });

  int64_t shown_format = 0;
  bool quit = !OpenMainWindow(platform, shown_format);
  // The program's arguments are taken like a drop once the main window shows.
  if (!quit && !paths.empty()) OpenPaths(paths, CurrentShrinkSettings());
  while (!quit) {
    // A quit signal (logout, Ctrl-C, kill) ends the program like its Quit menu item.
    if (QuitSignalReceived()) break;
    if (FolderJobAwaited()) CheckFolderJob();
    StartQueuedFolderJob(CurrentShrinkSettings());
    const Event event = platform.PollEvent();
    if (event.kind == EventKind::kNone) {
      // Wait only when the toolkit had nothing at all to do.
      if (!event.busy) platform.WaitForEvents(kIdleWaitMs);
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
    // Saved options may have chosen another format.
    if (const int64_t format = AppSettings().OutputImageEncode.load(); format != shown_format && !quit) {
      shown_format = format;
      platform.SetLabelText(kMainWindow, kLabelDescription, DescriptionText(format));
    }
  }

  // Shutdown: the options window closes without its question. A running folder job stops after
  // its current picture, whose output is completed (or removed) as usual: no hidden temporary
  // file stays behind. Its alerts still reach this thread meanwhile.
  CloseOptionsWindowSilently();
  RequestFolderJobStop();
  while (FolderJobWorking()) {
    if (platform.PollEvent().kind == EventKind::kNone) platform.WaitForEvents(10);
  }
  JoinFolderJobWorker();
  SetJobProgressReporter({});
  platform.CloseWindow(kMainWindow);
  ReleaseAllImages();
  TrimPixelMemory();
  return 0;
}

}  // namespace pixolind
