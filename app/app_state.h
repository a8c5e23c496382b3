// Program-wide state of the application: title, settings, the folder-job record, ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace pixolind {

inline constexpr char kAppTitle[] = "Pixolind";

// Output format and quality. Read by the folder worker while the GUI thread may save new
// values, hence atomic.
struct AppSettingsRecord {
  std::atomic<int64_t> OutputImageEncode{1};     // 1 = JPEG 2000 under ".jpg", 2 = PNG
  std::atomic<int64_t> OutputImageQualiRate{7};  // 1..10
};
AppSettingsRecord& AppSettings();
void ResetAppSettings();  // the defaults 1 and 7

// Window, control and menu ids compared by the dispatch.
inline constexpr int kMainWindow = 1;
inline constexpr int kOptionsWindow = 3;
inline constexpr int kProgressBar = 1;
inline constexpr int kButtonSingleImage = 2;
inline constexpr int kButtonFolder = 3;
inline constexpr int kButtonOptions = 4;
inline constexpr int kButtonClose = 5;
inline constexpr int kLabelDescription = 10;
inline constexpr int kLabelCredit = 11;
inline constexpr int kListFormat = 301;
inline constexpr int kListQuality = 302;
inline constexpr int kButtonSaveAndQuit = 398;
inline constexpr int kMenuSettings = 59;
inline constexpr int kMenuQuit = 60;

}  // namespace pixolind
