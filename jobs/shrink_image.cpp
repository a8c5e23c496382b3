// SPDX-License-Identifier: GPL-3.0-or-later
// One file's shrink: load, size choice, smooth resize, save in the chosen format (within the
// byte limit, when one is set). The output
// is written under a hidden temporary name beside the final one and renamed over it, so a
// file appears under its "compres_" name only when complete. With never bigger, an output
// that is not smaller than its source is replaced by the source's bytes before the rename.
// Metadata chosen to be carried is written into the output before that comparison, and the
// source's file times are given to the output before the rename when asked for.
#include "jobs/shrink_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <optional>

#include "codecs/metadata.h"
#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/resized_load.h"
#include "image/save_image.h"
#include "jobs/byte_limit.h"
#include "jobs/output_size.h"
#include "jobs/shrink_jobs.h"
#include "platform/platform.h"
#include "platform/quit_signals.h"

namespace pixolind {

namespace {

const OutputFormat kOutputFormats[] = {
    {1, "jpeg2000", ".jpg", kFormatJpeg2000, 4},  // a bare JPEG 2000 codestream under ".jpg"
    {2, "png", ".png", kFormatPng, 8},            // a 256-colour indexed PNG
    {3, "jpeg", ".jpg", kFormatJpeg, 24},         // JPEG
    {4, "webp", ".webp", kFormatWebp, 24},        // lossy WebP
    {5, "avif", ".avif", kFormatAvif, 24},        // AVIF (AV1)
};

// Creates an empty, unique, hidden file in the folder of `final_path` (the name starts with
// "." and ends in ".part", which the folder job's extension filter never picks up). Mode 0666
// before the file-creation mask, as a plain fopen would give. Each name is put in `covered`
// before the file exists, so that a second quit signal, which ends the program at once, finds
// it. Empty text on failure.
std::string CreateTemporaryBeside(const std::string& final_path, std::optional<QuitSignalTemporaryFile>& covered) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = final_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string path = folder + ".pixolind-" + std::to_string(getpid()) + "-" +
                             std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".part";
    covered.emplace(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return path;
    }
    const int error = errno;
    covered.reset();
    if (error != EEXIST) break;
  }
  return {};
}

// Size in bytes of a regular file, or -1.
off_t RegularFileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : -1;
}

// Overwrites `destination` with the bytes of the regular file `source`.
bool CopyFileBytes(const std::string& source, const std::string& destination) {
  const int in = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat info;
  const int out =
      fstat(in, &info) == 0 && S_ISREG(info.st_mode) ? open(destination.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC) : -1;
  bool ok = out >= 0;
  char buffer[1 << 16];
  while (ok) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t written = write(out, buffer + done, static_cast<size_t>(got - done));
      if (written > 0) done += written;
      ok = written > 0 || (written < 0 && errno == EINTR);
    }
  }
  if (out >= 0 && close(out) != 0) ok = false;
  close(in);
  return ok;
}

// A file's access and modification times, taken before the shrink reads it (reading may move
// the access time).
struct FileTimes {
  bool known = false;
  struct timespec times[2] = {};  // access, modification
};

FileTimes FileTimesOf(const std::string& path) {
  FileTimes result;
  struct stat info;
  if (stat(path.c_str(), &info) == 0) result = {true, {info.st_atim, info.st_mtim}};
  return result;
}

// The source's own extension with its dot ("photo.PNG" gives ".PNG"; none gives "").
std::string DotExtensionOf(const std::string& source) {
  const std::string extension = FileExtension(source.substr(source.rfind('/') + 1));
  return extension.empty() ? std::string() : "." + extension;
}

// Bytes a container adds around metadata blocks (segment and chunk headers, identifiers).
constexpr int64_t kMetadataFraming = 256;

// Saves into a temporary file and renames it over its final name; a failure leaves no
// temporary file and an earlier file of the final name untouched. A replaced file's
// permission bits carry over to its successor.
ShrinkResult SaveReplacing(ImageId image, const std::string& source, const std::string& output_base,
                           const OutputFormat& format, int32_t quality, const ShrinkSettings& settings,
                           const MetadataPayload& metadata, const FileTimes* source_times) {
  ShrinkResult result{ShrinkOutcome::kShrunk, output_base + format.extension, {}};
  std::optional<QuitSignalTemporaryFile> covered;
  const std::string temporary = CreateTemporaryBeside(result.output, covered);
  if (temporary.empty()) return {};
  bool ok = false;
  int32_t width = GetImageWidth(image), height = GetImageHeight(image);
  bool with_metadata = !metadata.empty();
  if (settings.max_bytes > 0) {
    // The metadata's bytes come off the pictures's share of the limit; metadata that would take
    // more than half of it is left out.
    const auto reserve = static_cast<int64_t>(metadata.exif.size() + metadata.xmp.size() + metadata.photoshop.size() +
                                              (with_metadata ? kMetadataFraming : 0));
    with_metadata = with_metadata && reserve <= settings.max_bytes / 2;
    const int64_t limit = settings.max_bytes - (with_metadata ? reserve : 0);
    const ByteLimitedSave saved = SaveWithinBytes(image, temporary, format.encoder, format.depth, quality, limit);
    ok = saved.saved;
    if (saved.limit_unreachable) {
      std::remove(temporary.c_str());
      return {ShrinkOutcome::kFailed,
              {},
              "ERROR: Can't save this Image in " + std::to_string(settings.max_bytes) + " bytes: " + output_base};
    }
    result.scaled_to_fit = saved.made_smaller;
    result.width = width = saved.width;
    result.height = height = saved.height;
  } else {
    // The picture is released after the save: its rows may go back to the system as they are encoded.
    ok = SaveImageFileGivingUpRows(image, temporary.c_str(), format.encoder, quality, format.depth) != 0;
  }
  if (ok && with_metadata) {
    ok = WriteMetadataIntoFile(temporary, MetadataContainerOf(format.encoder), metadata, width, height);
  }
  if (ok && settings.max_bytes > 0 && RegularFileSize(temporary) > settings.max_bytes) ok = false;
  if (ok && settings.never_bigger) {
    const off_t source_size = RegularFileSize(source);
    if (source_size >= 0 && RegularFileSize(temporary) >= source_size) {
      result = {ShrinkOutcome::kKeptOriginal, output_base + DotExtensionOf(source), {}};
      ok = CopyFileBytes(source, temporary);
    }
  }
  // A file system that refuses the times leaves the output's own: the picture is not lost for it.
  if (ok && source_times && source_times->known) utimensat(AT_FDCWD, temporary.c_str(), source_times->times, 0);
  struct stat replaced;
  const bool replaces = stat(result.output.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  if (!ok || (replaces && chmod(temporary.c_str(), replaced.st_mode & 07777) != 0) ||
      std::rename(temporary.c_str(), result.output.c_str()) != 0) {
    std::remove(temporary.c_str());
    return {};
  }
  return result;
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

std::string OutputFormatNames() {
  std::string names;
  const size_t count = std::size(kOutputFormats);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) names += i + 1 == count ? " or " : ", ";
    names += kOutputFormats[i].name;
  }
  return names;
}

void ShowShrinkAlert(const std::string& text) {
  if (Platform* platform = CurrentPlatform()) platform->ShowAlert(AlertKind::kError, kAppTitle, text);
}

void PostShrinkAlert(const std::string& text) {
  if (Platform* platform = CurrentPlatform()) platform->PostAlert(AlertKind::kError, kAppTitle, text);
}

ShrinkResult ShrinkImageFile(const std::string& source, const std::string& output_base,
                             const ShrinkSettings& settings) {
  ShrinkResult result = ShrinkImageFileQuietly(source, output_base, settings);
  if (!result.alert.empty()) ShowShrinkAlert(result.alert);
  return result;
}

ShrinkResult ShrinkImageFileQuietly(const std::string& source, const std::string& output_base,
                                    const ShrinkSettings& settings) {
  // Flattened over white before the resize, so transparent pixels do not darken the edges; rows
  // flow through the resize as they are decoded where the decoder delivers them.
  const SizeRule rule = OutputSizeRule(settings);
  const FileTimes source_times = settings.keep_file_date ? FileTimesOf(source) : FileTimes{};
  const OutputFormat* format = FindOutputFormat(settings.output_format);
  // A byte-limited save takes the encoders' tuned entries, which need no preparing.
  if (format && settings.max_bytes <= 0) PrepareImageEncoder(format->encoder);
  // The load's memory stays reserved until the picture is saved.
  KeptLoadMemory kept_memory;
  const ImageId image = LoadResizedImage(source.c_str(), rule, &kept_memory);
  // Handle 0 is never a loaded image (it would name slot 0 of the numbered table).
  if (image == 0 || !ImageExists(image)) return {ShrinkOutcome::kFailed, {}, "ERROR: Can't open this Image: " + source};

  const auto quality = static_cast<int32_t>(std::clamp<int64_t>(settings.quality_rate, INT32_MIN, INT32_MAX));
  ShrinkResult result{ShrinkOutcome::kNothingWritten, {}, {}};
  if (format) {
    const bool carried = settings.metadata == static_cast<int64_t>(MetadataMode::kAll) ||
                         settings.metadata == static_cast<int64_t>(MetadataMode::kNoLocation);
    const MetadataPayload metadata =
        carried ? CarriedMetadata(source, static_cast<MetadataMode>(settings.metadata),
                                  MetadataContainerOf(format->encoder), GetImageWidth(image), GetImageHeight(image))
                : MetadataPayload{};
    result = SaveReplacing(image, source, output_base, *format, quality, settings, metadata,
                           settings.keep_file_date ? &source_times : nullptr);
    if (result.outcome == ShrinkOutcome::kFailed && result.alert.empty()) {
      result.alert = "ERROR: Can't save this Image: " + output_base;
    }
  }
  ReleaseImage(image);
  return result;
}

}  // namespace pixolind
