// SPDX-License-Identifier: GPL-3.0-or-later
// File-manager reveal: the freedesktop FileManager1 calls on the session bus, or xdg-open on the
// folder when the desktop's folder handler is another program. Programs are started with
// argument lists (no shell) from a detached thread that reaps them; the caller never waits.
#include "platform/file_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace pixolind {

namespace {

constexpr char kOwnDesktopId[] = "pixolind.desktop";
constexpr char kOwnProgram[] = "pixolind";
// xdg-open may run the handler in the foreground and wait for it: a failure later than this
// is the file manager's own end, not a folder left unshown.
constexpr auto kOpenerFailureWindow = std::chrono::seconds(10);

// file:// URI of an absolute path: every byte except unreserved characters and "/" is
// percent-encoded (this also keeps dbus-send from splitting the array at commas).
std::string FileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
    if (plain) {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0x0F]);
    }
  }
  return uri;
}

// Starts `args[0]` from the search path, stdin and stderr on /dev/null and stdout on
// `stdout_fd` (or /dev/null when it is -1); the child's id, or -1.
pid_t Spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? pid : -1;
}

// Reaps the child; its exit status, or -1 when it did not exit normally.
int WaitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program and waits for it: true when it exited with 0.
bool RunSucceeds(const std::vector<std::string>& args) {
  const pid_t pid = Spawn(args);
  return pid > 0 && WaitForExit(pid) == 0;
}

// The first line a program prints (without surrounding blanks); empty when it fails.
std::string FirstOutputLine(const std::vector<std::string>& args) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
  const pid_t pid = Spawn(args, pipe_ends[1]);
  close(pipe_ends[1]);
  std::string output;
  char buffer[512];
  for (;;) {
    const ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    if (got > 0 && output.size() < 4096) output.append(buffer, static_cast<size_t>(got));
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  close(pipe_ends[0]);
  if (pid <= 0 || WaitForExit(pid) != 0) return {};
  output = output.substr(0, output.find('\n'));
  const size_t first = output.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return output.substr(first, output.find_last_not_of(" \t\r") - first + 1);
}

bool ShowOnSessionBus(const std::string& path) {
  for (const char* method : {"ShowItems", "ShowFolders"}) {
    if (RunSucceeds({"dbus-send", "--session", "--type=method_call", "--print-reply", "--reply-timeout=5000",
                     "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                     std::string("org.freedesktop.FileManager1.") + method, "array:string:" + FileUri(path),
                     "string:"})) {
      return true;
    }
  }
  return false;
}

bool Reveal(const std::string& folder) {
  std::error_code error;
  std::string path = std::filesystem::absolute(folder, error).string();
  if (error) path = folder;
  // The folder itself is the item to show, not its content.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (ShowOnSessionBus(path)) return true;
  const std::string handler = FirstOutputLine({"xdg-mime", "query", "default", "inode/directory"});
  if (handler.empty() || DesktopEntryStartsThisProgram(handler)) return false;
  const auto started = std::chrono::steady_clock::now();
  const pid_t opener = Spawn({"xdg-open", folder});
  if (opener <= 0) return false;
  return WaitForExit(opener) == 0 || std::chrono::steady_clock::now() - started > kOpenerFailureWindow;
}

// The folders desktop entries live in, most important first.
std::vector<std::filesystem::path> ApplicationFolders() {
  std::vector<std::filesystem::path> folders;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home) {
    folders.emplace_back(std::filesystem::path(data_home) / "applications");
  } else if (home && *home) {
    folders.emplace_back(std::filesystem::path(home) / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string dirs = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start) folders.emplace_back(std::filesystem::path(dirs.substr(start, end - start)) / "applications");
    start = end + 1;
  }
  return folders;
}

// The program an Exec line starts: its first word (quotes removed), past an `env` and its
// assignments.
std::string ExecProgram(const std::string& exec) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < exec.size() && words.size() < 16) {
    while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
    if (i >= exec.size()) break;
    std::string word;
    if (exec[i] == '"') {
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        word.push_back(exec[i]);
      }
      ++i;
    } else {
      while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') word.push_back(exec[i++]);
    }
    words.push_back(word);
  }
  size_t first = 0;
  if (first < words.size() && std::filesystem::path(words[first]).filename() == "env") {
    ++first;
    while (first < words.size() && (words[first].find('=') != std::string::npos || words[first][0] == '-')) ++first;
  }
  return first < words.size() ? words[first] : std::string();
}

// The Exec line of the entry's [Desktop Entry] group; empty when there is none.
std::string ReadExecLine(const std::filesystem::path& entry) {
  std::ifstream file(entry);
  std::string line;
  bool in_main_group = false;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      in_main_group = line == "[Desktop Entry]";
    } else if (in_main_group && line.rfind("Exec", 0) == 0) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos && line.find_first_not_of(' ', 4) == equals) return line.substr(equals + 1);
    }
  }
  return {};
}

std::string RunningProgramName() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.filename().string();
}

}  // namespace

bool DesktopEntryStartsThisProgram(const std::string& desktop_id) {
  if (desktop_id.empty()) return false;
  if (desktop_id == kOwnDesktopId) return true;
  // An id "a-b.desktop" may also name the file a/b.desktop.
  std::vector<std::string> names = {desktop_id};
  if (const size_t dash = desktop_id.find('-'); dash != std::string::npos) {
    names.push_back(desktop_id.substr(0, dash) + "/" + desktop_id.substr(dash + 1));
  }
  for (const std::filesystem::path& folder : ApplicationFolders()) {
    for (const std::string& name : names) {
      std::error_code error;
      const std::filesystem::path entry = folder / name;
      if (!std::filesystem::is_regular_file(entry, error)) continue;
      // The first entry found is the one the desktop uses.
      const std::string program = std::filesystem::path(ExecProgram(ReadExecLine(entry))).filename().string();
      if (program.empty()) return false;
      const std::string running = RunningProgramName();
      return program == kOwnProgram || (!running.empty() && program == running);
    }
  }
  return false;
}

void RevealFolderInFileManager(const std::string& folder, std::function<void(bool shown)> done) {
  try {
    std::thread([folder, done] {
      const bool shown = Reveal(folder);
      if (done) done(shown);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread there is no reveal.
    if (done) done(false);
  }
}

}  // namespace pixolind
