// SPDX-License-Identifier: GPL-3.0-or-later
// The pixolind program itself: its command line, answered without a display.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace pixolind {
namespace {

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs the program with `args` (shell words) and no display: a program that tried to open a
// window would fail.
RunResult RunProgram(const std::string& args) {
  const std::string command =
      "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb '" PIXOLIND_BUILD_DIR "/pixolind' " + args + " 2>&1";
  RunResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(ProgramTest, HelpAndVersionNeedNoDisplay) {
  const RunResult help = RunProgram("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: pixolind [OPTION]... [FILE|FOLDER]...\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--version"), std::string::npos);

  const RunResult version = RunProgram("a.jpg --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("pixolind ") + PIXOLIND_VERSION + "\n");
}

TEST(ProgramTest, UnknownOptionIsAUsageError) {
  const RunResult run = RunProgram("-platform offscreen --frobnicate");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "pixolind: unrecognized option '--frobnicate'\nTry 'pixolind --help' for more information.\n");
}

}  // namespace
}  // namespace pixolind
