// SPDX-License-Identifier: GPL-3.0-or-later
// The program's window, control and menu ids, compared by the event loop's dispatch.
#pragma once

namespace pixolind {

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
inline constexpr int kCheckNeverBigger = 303;
inline constexpr int kCheckIncludeSubfolders = 304;
inline constexpr int kCheckAnyCaseExtensions = 305;
inline constexpr int kListMetadata = 306;
inline constexpr int kLabelMetadataNote = 307;
inline constexpr int kCheckKeepFileDate = 308;
inline constexpr int kListSizeChoice = 309;
inline constexpr int kFieldSize = 310;
inline constexpr int kCheckMaxBytes = 311;
inline constexpr int kFieldMaxBytes = 312;
inline constexpr int kButtonSaveAndQuit = 398;
inline constexpr int kMenuSettings = 59;
inline constexpr int kMenuQuit = 60;
inline constexpr int kMenuCancelJob = 61;  // bound to Escape: stops the running job

}  // namespace pixolind
