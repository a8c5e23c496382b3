// One file's shrink: load, size rule, smooth resize, save in the chosen format. The output
// is written under a hidden temporary name beside the final one and renamed over it, so a
// file appears under its "compres_" name only when complete.
#include "jobs/shrink_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/save_image.h"
#include "image/scale_image.h"
#include "jobs/shrink_jobs.h"
#include "platform/platform.h"

namespace pixolind {

namespace {

const OutputFormat kOutputFormats[] = {
    {1, "jpeg2000", ".jpg", kFormatJpeg2000, 4},  // a bare JPEG 2000 codestream under ".jpg"
    {2, "png", ".png", kFormatPng, 8},            // a 256-colour indexed PNG
};

// Creates an empty, unique, hidden file in the folder of `final_path` (the name starts with
// "." and ends in ".part", which the folder job's extension filter never picks up). Mode 0666
// before the file-creation mask, as a plain fopen would give. Empty text on failure.
std::string CreateTemporaryBeside(const std::string& final_path) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = final_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string path = folder + ".pixolind-" + std::to_string(getpid()) + "-" +
                             std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".part";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return path;
    }
    if (errno != EEXIST) break;
  }
  return {};
}

// Saves into a temporary file and renames it over `final_path`; 0 on failure, with no
// temporary file left and an earlier file of the final name untouched. A replaced file's
// permission bits carry over to its successor.
int32_t SaveReplacing(ImageId image, const std::string& final_path, uint32_t encoder, int32_t flags, int32_t depth) {
  const std::string temporary = CreateTemporaryBeside(final_path);
  if (temporary.empty()) return 0;
  struct stat replaced;
  const bool replaces = stat(final_path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  if (!SaveImageFile(image, temporary.c_str(), encoder, flags, depth) ||
      (replaces && chmod(temporary.c_str(), replaced.st_mode & 07777) != 0) ||
      std::rename(temporary.c_str(), final_path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return 0;
  }
  return 1;
}

}  // namespace

const OutputFormat* FindOutputFormat(int64_t setting) {
  for (const OutputFormat& format : kOutputFormats) {
    if (format.setting == setting) return &format;
  }
  return nullptr;
}

const OutputFormat* FindOutputFormatNamed(const std::string& name) {
  for (const OutputFormat& format : kOutputFormats) {
    if (name == format.name) return &format;
  }
  return nullptr;
}

void ShowShrinkAlert(const std::string& text) {
  if (Platform* platform = CurrentPlatform()) platform->ShowAlert(AlertKind::kError, kAppTitle, text);
}

void ShrinkImageFile(const std::string& source, const std::string& output_base, const ShrinkSettings& settings) {
  const std::string alert = ShrinkImageFileQuietly(source, output_base, settings);
  if (!alert.empty()) ShowShrinkAlert(alert);
}

std::string ShrinkImageFileQuietly(const std::string& source, const std::string& output_base,
                                   const ShrinkSettings& settings) {
  const ImageId image = LoadImageFile(kNewDynamicImage, source.c_str(), 0);
  // Handle 0 is never a loaded image (it would name slot 0 of the numbered table).
  if (image == 0 || !ImageExists(image)) return "ERROR: Can't open this Image: " + source;

  const int32_t width = GetImageWidth(image);
  const int32_t height = GetImageHeight(image);
  const ShrunkSize size = ShrunkSizeOf(width, height);
  // A refused resize (a side below 1, several frames) leaves the loaded size.
  if (size.width != width || size.height != height) ScaleImage(image, size.width, size.height, 0);

  const auto quality = static_cast<int32_t>(std::clamp<int64_t>(settings.quality_rate, INT32_MIN, INT32_MAX));
  const OutputFormat* format = FindOutputFormat(settings.output_format);
  std::string alert;
  if (format && !SaveReplacing(image, output_base + format->extension, format->encoder, quality, format->depth)) {
    alert = "ERROR: Can't save this Image: " + output_base;
  }
  ReleaseImage(image);
  return alert;
}

}  // namespace pixolind
