// SPDX-License-Identifier: GPL-3.0-or-later
// Shrinking one file: the size rule, the output formats, the alerts, the atomic replace and
// never bigger.
#include "jobs/shrink_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "jobs/shrink_jobs.h"
#include "support/image_fixtures.h"
#include "support/library_decoders.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::Picture;

// Shrinks real files in temporary folders through ShrinkImageFile and checks what ends up on disk.
// The fixture holds the settings, the folder and a scripted platform that records the alerts; it
// must be the current platform before a shrink runs. Outputs are read back with LoadOutput, or
// with libjpeg and libwebp for JPEG and WebP, and whole folder listings are compared so that a
// leftover file also fails a test. The size rule is checked on its own, without files.
struct Loaded {
  bool ok = false;
  uint32_t format = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

Loaded LoadOutput(const std::string& path) {
  Loaded result;
  const ImageId image = LoadImageFile(kNewDynamicImage, path.c_str(), 0);
  if (image == 0 || !ImageExists(image)) return result;
  const Image* record = ImageExists(image);
  result = {true, record->format_id, record->width, record->height, {}};
  const uint8_t* pixels = ImagePixels(record);
  // The width is widened to size_t before the multiplication, and the pixels are read as four
  // bytes each with no gap between rows: 40 x 40 gives 6400 bytes. The copy has to come before
  // ReleaseImage, since the pixels belong to the record.
  result.rgba.assign(pixels, pixels + static_cast<size_t>(record->width) * record->height * 4);
  ReleaseImage(image);
  return result;
}

// Names in `folder`, sorted.
std::vector<std::string> FolderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A 24-bit bottom-up BMP written by hand.
void WriteBmpFile(const std::string& path, const Picture& picture) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and gets (15 + 3)
  // & ~3 = 16.
  const uint32_t pitch = (3 * picture.width + 3) & ~3u;
  const uint32_t data_size = pitch * picture.height;
  // 54 is the 14-byte file header plus the 40-byte info header. Starting from zeros leaves the
  // compression field at 0, uncompressed, and clears the row padding.
  std::vector<uint8_t> bytes(54 + data_size, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  bytes[0] = 'B';
  bytes[1] = 'M';
  put32(2, 54 + data_size);
  put32(10, 54);
  put32(14, 40);
  put32(18, picture.width);
  put32(22, picture.height);
  bytes[26] = 1;
  bytes[28] = 24;
  put32(34, data_size);
  for (int y = 0; y < picture.height; ++y) {
    // A positive height in the header means the bottom row comes first, so with 80 rows picture
    // row 0 is written as row 79 of the file.
    uint8_t* row = &bytes[54 + static_cast<size_t>(picture.height - 1 - y) * pitch];
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t* p = picture.Pixel(x, y);
      row[3 * x] = p[2];
      row[3 * x + 1] = p[1];
      row[3 * x + 2] = p[0];
    }
  }
  test::WriteFileBytes(path, bytes);
}

class ShrinkImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  void SetUp() override { SetCurrentPlatform(&platform_); }
  // TearDown runs before platform_ is destroyed, so no pointer to a dead object stays current.
  void TearDown() override { SetCurrentPlatform(nullptr); }
  // Leaving out the quality sets it back to the default instead of keeping the last one;
  // never_bigger is not touched.
  void UseFormat(int64_t format, int64_t quality = kDefaultQualityRate) {
    settings_.output_format = format;
    settings_.quality_rate = quality;
  }
  ShrinkResult Shrink(const std::string& source, const std::string& base) {
    return ShrinkImageFile(source, base, settings_);
  }
  std::string Png(const std::string& name, const Picture& picture) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(test::WritePngFile(path, picture));
    return path;
  }
  // Checks kind and heading of each recorded alert on the way and returns the texts in order.
  // Alerts add up over a test's shrinks, so an unchanged count means that the last shrink raised
  // none.
  std::vector<std::string> AlertTexts() const {
    std::vector<std::string> texts;
    for (const auto& alert : platform_.Alerts()) {
      EXPECT_EQ(alert.kind, AlertKind::kError);
      EXPECT_EQ(alert.heading, "Pixolind");
      texts.push_back(alert.text);
    }
    return texts;
  }

  test::TempDir dir_;
  ScriptedPlatform platform_;
  ShrinkSettings settings_;
};

// The longer side picks the divisor: up to 2000 the size stays, from 2001 to 3000 it is halved,
// above that it is divided by 3, with fractions cut off. 6000 x 4000 becomes 2000 x 1333, and 9000
// x 2 becomes 3000 x 0, because a short side may reach zero here.
TEST(ShrunkSizeTest, FollowsTheSizeRule) {
  const struct {
    int32_t w, h, out_w, out_h;
  } cases[] = {
      {6000, 4000, 2000, 1333}, {3001, 100, 1000, 33}, {3000, 3000, 1500, 1500},     {2001, 10, 1000, 5},
      {2000, 2000, 2000, 2000}, {640, 480, 640, 480},  {2400, 3600, 800, 1200},      {9000, 2, 3000, 0},
      {10, 2001, 5, 1000},      {1, 1, 1, 1},          {32767, 32767, 10922, 10922},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
    const ShrunkSize size = ShrunkSizeOf(c.w, c.h);
    EXPECT_EQ(size.width, c.out_w);
    EXPECT_EQ(size.height, c.out_h);
  }
}

// Real files through load, resize and save. JPEG 2000 needs 32 pixels each way, so sides
// that end below that fail in format 1 with the save alert and leave no file.
TEST_F(ShrinkImageTest, WritesTheShrunkFileInTheChosenFormat) {
  const struct {
    const char* name;
    int w, h;
    int64_t format;
    int out_w, out_h;  // 0: the save fails
  } cases[] = {
      {"divided by 3 into JPEG 2000", 3001, 100, 1, 1000, 33},
      {"divided by 2 into PNG", 2001, 10, 2, 1000, 5},
      {"divided by 2, too small for JPEG 2000", 2001, 10, 1, 0, 0},
      {"refused resize keeps the size", 9000, 2, 2, 9000, 2},
      {"refused resize, too small for JPEG 2000", 9000, 2, 1, 0, 0},
      {"small picture re-encoded as JPEG 2000", 64, 48, 1, 64, 48},
      {"small picture re-encoded as PNG", 20, 20, 2, 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder and platform, so the alert count and the listing below can't
    // include anything from earlier cases. The fixture's platform_ sees none of these alerts,
    // hence the direct use of platform.Alerts().
    test::TempDir dir;
    ScriptedPlatform platform;
    SetCurrentPlatform(&platform);
    UseFormat(c.format);
    const std::string source = (dir.path() / "src.png").string();
    ASSERT_TRUE(test::WritePngFile(source, test::MakeTestPicture(c.w, c.h), false));
    const std::string base = (dir.path() / "compres_src").string();
    Shrink(source, base);

    // Format 1 writes JPEG 2000 data under the name .jpg, so the extension alone doesn't tell the
    // format; the format id of the loaded file is checked further down.
    const std::string output = base + (c.format == 1 ? ".jpg" : ".png");
    // 2001 x 10 halves to 1000 x 5, and 9000 x 2 keeps its size because 2 / 3 is 0; both are too
    // low for JPEG 2000 but fine for PNG.
    if (c.out_w == 0) {
      const auto alerts = platform.Alerts();
      EXPECT_EQ(alerts.size(), 1u);
      if (!alerts.empty()) {
        EXPECT_EQ(alerts[0].text, "ERROR: Can't save this Image: " + base);
      }
      EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"src.png"});
      continue;
    }
    EXPECT_TRUE(platform.Alerts().empty());
    EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{std::filesystem::path(output).filename(), "src.png"}));
    const Loaded loaded = LoadOutput(output);
    if (!loaded.ok) {
      ADD_FAILURE() << "no readable output";
      continue;
    }
    EXPECT_EQ(loaded.format, c.format == 1 ? kFormatJpeg2000 : kFormatPng);
    EXPECT_EQ(loaded.width, c.out_w);
    EXPECT_EQ(loaded.height, c.out_h);
  }
}

TEST_F(ShrinkImageTest, TransparencyComesOutWhite) {
  Picture picture = test::MakeSolidPicture(48, 48, 0, 0, 255);
  for (int y = 0; y < 48; ++y) {
    // Only alpha is cleared and the blue stays in the pixel, so an output that merely dropped the
    // alpha channel would show blue here, not white.
    for (int x = 0; x < 24; ++x) picture.Pixel(x, y)[3] = 0;  // left half transparent
  }
  const std::string source = Png("alpha.png", picture);
  for (const int64_t format : {1, 2}) {
    SCOPED_TRACE(format);
    UseFormat(format, 10);
    Shrink(source, dir_.File("compres_alpha"));
    const Loaded loaded = LoadOutput(dir_.File(format == 1 ? "compres_alpha.jpg" : "compres_alpha.png"));
    if (!loaded.ok) {
      ADD_FAILURE() << "no readable output";
      continue;
    }
    // Both samples lie in row 24, at x = 8 and x = 40, well away from the edge at x = 24 where
    // lossy coding can mix the two halves.
    const uint8_t* left = &loaded.rgba[(24 * 48 + 8) * 4];
    const uint8_t* right = &loaded.rgba[(24 * 48 + 40) * 4];
    const int tolerance = format == 1 ? 8 : 0;  // JPEG 2000 is lossy
    for (int c = 0; c < 3; ++c) EXPECT_GE(left[c], 255 - tolerance);
    EXPECT_LE(right[0], tolerance);
    EXPECT_GE(right[2], 255 - tolerance);
    EXPECT_EQ(left[3], 255);
  }
  EXPECT_TRUE(AlertTexts().empty());
}

TEST_F(ShrinkImageTest, UndecodableSourceGivesTheOpenAlert) {
  const std::string source = dir_.File("notes.jpg");
  test::WriteFileText(source, "this is no picture\n");
  const std::string missing = dir_.File("missing.png");
  Shrink(source, dir_.File("compres_notes"));
  Shrink(missing, dir_.File("compres_missing"));
  EXPECT_EQ(AlertTexts(), (std::vector<std::string>{"ERROR: Can't open this Image: " + source,
                                                    "ERROR: Can't open this Image: " + missing}));
  EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"notes.jpg"});
}

TEST_F(ShrinkImageTest, UnwritableFolderGivesTheSaveAlert) {
  const std::string source = Png("a.png", test::MakeTestPicture(40, 40));
  test::WriteFileText(dir_.File("plain"), "x");
  const std::string base = dir_.File("plain/compres_a");  // below a regular file: even root fails
  for (const int64_t format : {1, 2}) {
    UseFormat(format);
    Shrink(source, base);
  }
  EXPECT_EQ(AlertTexts(), (std::vector<std::string>{"ERROR: Can't save this Image: " + base,
                                                    "ERROR: Can't save this Image: " + base}));
  EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"a.png", "plain"}));
}

TEST_F(ShrinkImageTest, ExistingOutputIsReplacedOnlyBySuccess) {
  const std::string good = Png("good.png", test::MakeTestPicture(40, 40));
  const std::string tiny = Png("tiny.png", test::MakeTestPicture(20, 20));
  const std::string output = dir_.File("compres_x.jpg");
  test::WriteFileText(output, "earlier result");

  UseFormat(1);
  Shrink(tiny, dir_.File("compres_x"));  // too small for JPEG 2000: fails
  EXPECT_EQ(AlertTexts().size(), 1u);
  EXPECT_EQ(test::ReadFileBytes(output),
            (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'r', 'e', 's', 'u', 'l', 't'}));
  Shrink(good, dir_.File("compres_x"));
  EXPECT_EQ(AlertTexts().size(), 1u);
  const Loaded loaded = LoadOutput(output);
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.width, 40);
  // No temporary file is left behind.
  EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"compres_x.jpg", "good.png", "tiny.png"}));
}

TEST_F(ShrinkImageTest, OutputGetsThePermissionsOfAPlainNewFile) {
  const std::string source = Png("p.png", test::MakeTestPicture(40, 40));
  UseFormat(2);
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // The umask belongs to the whole process, so it is put back right after the shrink, before any
    // check can leave the iteration.
    const mode_t old_mask = umask(mask);
    // The name carries the mask in decimal, 022 giving compres_p18, so each round creates a new
    // file rather than replacing the previous one, whose permission bits would be kept.
    const std::string base = dir_.File("compres_p" + std::to_string(mask));
    Shrink(source, base);
    umask(old_mask);
    struct stat info;
    if (stat((base + ".png").c_str(), &info) != 0) {
      ADD_FAILURE() << "no output";
      continue;
    }
    // 0666 & ~022 is 0644, 077 leaves 0600 and 0 leaves 0666. A temporary file created for the
    // owner only and renamed as it is would show 0600 for all three.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  }
}

// Replacing an output keeps the permissions its owner gave it.
TEST_F(ShrinkImageTest, ReplacedOutputKeepsItsPermissionBits) {
  const std::string source = Png("p.png", test::MakeTestPicture(40, 40));
  const std::string output = dir_.File("compres_p.png");
  test::WriteFileText(output, "earlier result");
  // 0604 is a mode that the usual umasks of 022 or 077 don't produce, so finding it afterwards
  // means it was taken from the old file.
  ASSERT_EQ(chmod(output.c_str(), 0604), 0);
  UseFormat(2);
  Shrink(source, dir_.File("compres_p"));
  struct stat info;
  ASSERT_EQ(stat(output.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  // "earlier result" is 14 bytes long; a larger file shows that it was really replaced.
  EXPECT_GT(info.st_size, 14);
}

TEST_F(ShrinkImageTest, OtherFormatsWriteNothing) {
  const std::string source = Png("p.png", test::MakeTestPicture(40, 40));
  for (const int64_t format : {0, 6, -1}) {
    UseFormat(format);
    // With the option on, an unknown format could end as a copy of the source; nothing may be
    // written then either.
    settings_.never_bigger = true;
    EXPECT_EQ(Shrink(source, dir_.File("compres_p")).outcome, ShrinkOutcome::kNothingWritten);
  }
  EXPECT_TRUE(AlertTexts().empty());
  EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"p.png"});
}

// JPEG and WebP outputs, read by libjpeg and libwebp: the size rule, the colours of the four
// quarters, and the transparent quarter over white.
TEST_F(ShrinkImageTest, JpegAndWebpOpenWithTheirOwnLibraries) {
  Picture picture = test::MakeSolidPicture(2400, 1600, 0, 0, 0);
  const uint8_t colours[4][4] = {{90, 40, 10, 0}, {220, 30, 40, 255}, {30, 180, 60, 255}, {40, 60, 200, 255}};
  for (int y = 0; y < 1600; ++y) {
    for (int x = 0; x < 2400; ++x) {
      // The row half counts 2 and the column half 1: pixel (1500, 200) takes colour 1, pixel (300,
      // 1000) colour 2.
      const uint8_t* colour = colours[(y >= 800) * 2 + (x >= 1200)];
      std::copy(colour, colour + 4, picture.Pixel(x, y));
    }
  }
  const std::string source = Png("q.png", picture);
  const struct {
    int64_t format;
    const char* output;
    test::DecodedRgb (*decode)(const std::string&);
  } cases[] = {{3, "compres_q.jpg", test::DecodeJpegWithLibjpeg}, {4, "compres_q.webp", test::DecodeWebpWithLibwebp}};
  const uint8_t expected[4][3] = {{255, 255, 255}, {220, 30, 40}, {30, 180, 60}, {40, 60, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    UseFormat(c.format);
    const ShrinkResult result = Shrink(source, dir_.File("compres_q"));
    EXPECT_EQ(result.outcome, ShrinkOutcome::kShrunk);
    EXPECT_EQ(result.output, dir_.File(c.output));
    const test::DecodedRgb decoded = c.decode(dir_.File(c.output));
    ASSERT_TRUE(decoded.ok);
    ASSERT_EQ(decoded.width, 1200);
    ASSERT_EQ(decoded.height, 800);
    for (int quarter = 0; quarter < 4; ++quarter) {
      SCOPED_TRACE(quarter);
      // Samples the centre of each quarter, from (300, 200) for quarter 0 to (900, 600) for
      // quarter 3, far from the colour edges; the margin of 6 allows for lossy coding.
      const uint8_t* pixel = decoded.Pixel(300 + 600 * (quarter % 2), 200 + 400 * (quarter / 2));
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(pixel[i], expected[quarter][i], 6);
    }
  }
  EXPECT_TRUE(AlertTexts().empty());
  EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"compres_q.jpg", "compres_q.webp", "q.png"}));
}

// Never bigger: an output not smaller than its source becomes a copy of the source's bytes
// under the source's own extension; a smaller output is written as without the option.
TEST_F(ShrinkImageTest, NeverBiggerKeepsTheSourceWhereTheOutputWouldNotBeSmaller) {
  // Already well compressed: a small, smooth JPEG at quality 25, and a PNG of a fine
  // checkerboard (deflate's best case, every lossy coder's worst).
  const std::string small_jpeg = dir_.File("small.jpg");
  ASSERT_TRUE(test::WriteJpegFile(small_jpeg, test::MakeTestPicture(320, 240, 4), 25));
  Picture checker = test::MakeSolidPicture(256, 256, 250, 250, 250);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      // Makes squares of 2 x 2 pixels: (0, 0) gives 0 and stays light, (2, 0) gives 1 and turns
      // dark, (2, 2) gives 2 and stays light. Three bytes are filled, so alpha stays untouched.
      if ((x / 2 + y / 2) % 2) std::fill_n(checker.Pixel(x, y), 3, uint8_t{20});
    }
  }
  const std::string checker_png = Png("checker.png", checker);
  // No extension: the kept copy has none either.
  const std::string bare = dir_.File("scan");
  std::filesystem::copy_file(checker_png, bare);
  // A large photo-like picture: every format shrinks it.
  const std::string large = Png("large.png", test::MakeTestPicture(2400, 1800, 9));

  const struct {
    const char* name;
    std::string source;
    int64_t format;
    const char* output;  // in the folder
    bool kept;
  } cases[] = {
      {"small JPEG into JPEG 2000", small_jpeg, 1, "compres_small.jpg", true},
      {"small JPEG into WebP", small_jpeg, 4, "compres_small.jpg", true},
      // JPEG at level 7 finds a lower quality that still looks as the source does.
      {"small JPEG into JPEG", small_jpeg, 3, "compres_small.jpg", false},
      {"checkerboard PNG into WebP", checker_png, 4, "compres_checker.png", true},
      {"checkerboard PNG into JPEG", checker_png, 3, "compres_checker.png", true},
      {"no extension", bare, 1, "compres_scan", true},
      {"large photo into JPEG 2000", large, 1, "compres_large.jpg", false},
      {"large photo into PNG", large, 2, "compres_large.png", false},
      {"large photo into JPEG", large, 3, "compres_large.jpg", false},
      {"large photo into WebP", large, 4, "compres_large.webp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = OutputBaseBeside(c.source);
    const std::string output = dir_.File(c.output);
    UseFormat(c.format);
    settings_.never_bigger = false;
    // The run without the option supplies the size and bytes to compare with. It reports kShrunk
    // even where its output is larger than the source.
    const ShrinkResult without = Shrink(c.source, base);  // today's behaviour
    ASSERT_EQ(without.outcome, ShrinkOutcome::kShrunk);
    const std::vector<uint8_t> shrunk = test::ReadFileBytes(without.output);
    std::filesystem::remove(without.output);

    settings_.never_bigger = true;
    const ShrinkResult with = Shrink(c.source, base);
    EXPECT_EQ(with.outcome, c.kept ? ShrinkOutcome::kKeptOriginal : ShrinkOutcome::kShrunk);
    // A kept original takes the source's extension, so the checkerboard gives compres_checker.png
    // even when WebP was asked for.
    EXPECT_EQ(with.output, output);
    const std::vector<uint8_t> source_bytes = test::ReadFileBytes(c.source);
    if (c.kept) {
      // Equal size counts as not smaller, hence GE here and the strict LT in the other branch.
      EXPECT_GE(shrunk.size(), source_bytes.size()) << "the fixture must not shrink";
      EXPECT_EQ(test::ReadFileBytes(output), source_bytes);
    } else {
      EXPECT_LT(shrunk.size(), source_bytes.size());
      EXPECT_EQ(test::ReadFileBytes(output), shrunk);
    }
    std::filesystem::remove(output);
  }
  EXPECT_TRUE(AlertTexts().empty());
  // Neither a temporary file nor an output of the other name is left.
  EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"checker.png", "large.png", "scan", "small.jpg"}));
}

// The format is recognised by content, not by name.
TEST_F(ShrinkImageTest, BmpNamedJpgIsShrunk) {
  const std::string source = dir_.File("scan.jpg");
  WriteBmpFile(source, test::MakeTestPicture(2100, 80));
  UseFormat(1);
  Shrink(source, dir_.File("compres_scan"));
  EXPECT_TRUE(AlertTexts().empty());
  const Loaded loaded = LoadOutput(dir_.File("compres_scan.jpg"));
  ASSERT_TRUE(loaded.ok);
  // 2100 x 80 halves to 1050 x 40, which leaves both sides above the 32 pixels JPEG 2000 needs.
  EXPECT_EQ(loaded.width, 1050);
  EXPECT_EQ(loaded.height, 40);
}

}  // namespace
}  // namespace pixolind
