// SPDX-License-Identifier: GPL-3.0-or-later
// The file-manager reveal with stand-in programs on the search path: the session bus first,
// xdg-open only for a folder handler that is not this program, and the result it reports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "platform/file_manager.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

namespace fs = std::filesystem;

std::string Text(const std::string& path) {
  if (!fs::exists(path)) return {};
  const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::make_unique<std::string>(old);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::unique_ptr<std::string> old_;
};

class RevealTest : public ::testing::Test {
 protected:
  RevealTest() : bin_(dir_.File("bin")), log_(dir_.File("calls.log")) {
    fs::create_directories(bin_);
    fs::create_directories(dir_.File("data/applications"));
  }

  // A stand-in program that logs its name and each argument on a line of its own, prints
  // `output` and exits with `status`.
  void Program(const std::string& name, int status, const std::string& output = "") {
    const std::string path = bin_ + "/" + name;
    test::WriteFileText(path, "#!/bin/sh\n{ echo '" + name +
                                  "'; for a in \"$@\"; do printf '  %s\\n' \"$a\"; done; } >> '" + log_ +
                                  "'\nprintf '" + output + "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  void DesktopEntry(const std::string& name, const std::string& exec) {
    const std::string path = dir_.File("data/applications/" + name);
    fs::create_directories(fs::path(path).parent_path());
    test::WriteFileText(path, "[Desktop Entry]\nType=Application\nName=X\nExec=" + exec + "\n");
  }

  // Reveals `folder` with only the stand-ins on the search path; the result reported.
  bool Reveal(const std::string& folder) {
    ScopedEnv path("PATH", bin_);
    ScopedEnv data_home("XDG_DATA_HOME", dir_.File("data"));
    ScopedEnv data_dirs("XDG_DATA_DIRS", dir_.File("none"));
    auto shown = std::make_shared<std::promise<bool>>();
    std::future<bool> result = shown->get_future();
    RevealFolderInFileManager(folder, [shown](bool ok) { shown->set_value(ok); });
    // A guard against a hang, not a timing expectation.
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the reveal never reported";
      return false;
    }
    return result.get();
  }

  test::TempDir dir_;
  std::string bin_;
  std::string log_;
};

TEST_F(RevealTest, BusFirstThenTheFolderHandlerUnlessItIsThisProgram) {
  const std::string folder = dir_.File("Fotos/_compressOUT/");
  const std::string bus_calls =
      "dbus-send\n  --session\n  --type=method_call\n  --print-reply\n"
      "  --reply-timeout=5000\n  --dest=org.freedesktop.FileManager1\n"
      "  /org/freedesktop/FileManager1\n";
  const std::string uri = "  array:string:file://" + dir_.path().string() + "/Fotos/_compressOUT\n  string:\n";
  const std::string show_items = bus_calls + "  org.freedesktop.FileManager1.ShowItems\n" + uri;
  const std::string both_calls = show_items + bus_calls + "  org.freedesktop.FileManager1.ShowFolders\n" + uri +
                                 "xdg-mime\n  query\n  default\n  inode/directory\n";
  const std::string opened = both_calls + "xdg-open\n  " + folder + "\n";
  struct Case {
    const char* name;
    int bus_status;
    const char* handler;  // xdg-mime's answer; null: no xdg-mime at all
    int open_status;
    bool shown;
    std::string calls;
  };
  const Case cases[] = {
      {"the bus shows it", 0, "pixolind.desktop", 0, true, show_items},
      {"another file manager", 1, "org.example.Files.desktop\n", 0, true, opened},
      {"another handler run through env", 1, "viewer.desktop\n", 0, true, opened},
      {"this program's own entry", 1, "pixolind.desktop\n", 0, false, both_calls},
      {"a copy of this program's entry", 1, "userapp-Pixolind-AB12.desktop\n", 0, false, both_calls},
      {"an entry in a sub-folder", 1, "vendor-pix.desktop\n", 0, false, both_calls},
      {"no handler", 1, "", 0, false, both_calls},
      {"no xdg-mime", 1, nullptr, 0, false,
       show_items + bus_calls + "  org.freedesktop.FileManager1.ShowFolders\n" + uri},
      {"xdg-open fails", 1, "org.example.Files.desktop\n", 3, false, opened},
  };
  DesktopEntry("userapp-Pixolind-AB12.desktop", "\"/opt/my apps/pixolind\" %f");
  DesktopEntry("viewer.desktop", "env LANG=C files --new-window %U");
  DesktopEntry("vendor/pix.desktop", "pixolind %F");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    for (const char* name : {"dbus-send", "xdg-mime", "xdg-open"}) fs::remove(bin_ + "/" + name);
    Program("dbus-send", c.bus_status);
    if (c.handler) Program("xdg-mime", 0, c.handler);
    Program("xdg-open", c.open_status);
    EXPECT_EQ(Reveal(folder), c.shown);
    EXPECT_EQ(Text(log_), c.calls);
  }
}

// Nothing on the search path at all: reported as not shown.
TEST_F(RevealTest, NothingToShowItWith) { EXPECT_FALSE(Reveal(dir_.File("x/"))); }

// The folder travels as one argument, percent-encoded in its URI (no splitting at commas).
TEST_F(RevealTest, FolderIsOneArgument) {
  const std::string folder = dir_.File("a b,c'\xC3\xBC%/_compressOUT/");
  Program("dbus-send", 1);
  Program("xdg-mime", 0, "files.desktop");
  Program("xdg-open", 0);
  EXPECT_TRUE(Reveal(folder));
  const std::string log = Text(log_);
  EXPECT_NE(log.find("  array:string:file://" + dir_.path().string() + "/a%20b%2Cc%27%C3%BC%25/_compressOUT\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("xdg-open\n  " + folder + "\n"), std::string::npos) << log;
}

TEST(DesktopEntryTest, EmptyOrUnknownIdsAreNotThisProgram) {
  test::TempDir dir;
  ScopedEnv data_home("XDG_DATA_HOME", dir.File("data"));
  ScopedEnv data_dirs("XDG_DATA_DIRS", dir.File("none"));
  EXPECT_FALSE(DesktopEntryStartsThisProgram(""));
  EXPECT_FALSE(DesktopEntryStartsThisProgram("missing.desktop"));
  EXPECT_TRUE(DesktopEntryStartsThisProgram("pixolind.desktop"));
}

}  // namespace
}  // namespace pixolind
