// File-manager reveal: the freedesktop FileManager1 ShowItems call on the session bus, or,
// where no file manager answers it, xdg-open on the folder. Programs are started with
// argument lists (no shell) from a detached thread that reaps them; the caller never waits.
#include "platform/file_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace pixolind {

namespace {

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

// Starts `args[0]` from the search path with its output sent to /dev/null; the child's id,
// or -1.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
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

void Reveal(const std::string& folder) {
  std::error_code error;
  std::string path = std::filesystem::absolute(folder, error).string();
  if (error) path = folder;
  // The folder itself is the item to show selected, not its content.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const pid_t bus_call = Spawn({"dbus-send", "--session", "--type=method_call", "--print-reply",
                                "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                "org.freedesktop.FileManager1.ShowItems", "array:string:" + FileUri(path), "string:"});
  if (bus_call > 0 && WaitForExit(bus_call) == 0) return;
  const pid_t opener = Spawn({"xdg-open", folder});
  if (opener > 0) WaitForExit(opener);
}

}  // namespace

void RevealFolderInFileManager(const std::string& folder) {
  try {
    std::thread(Reveal, folder).detach();
  } catch (const std::system_error&) {
    // Without a thread there is no reveal; the folder stays where it is.
  }
}

}  // namespace pixolind
