// SPDX-License-Identifier: GPL-3.0-or-later
// Byte-limited shrinks: limits met and used in every format, unreachable limits scaled down in
// steps (and said so), impossible ones refused without a file, small sources and never bigger,
// and size choices that reach the rule's size giving the rule's bytes.
#include "jobs/byte_limit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "jobs/shrink_jobs.h"
#include "support/image_fixtures.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kJpeg2000 = 1, kPng = 2, kJpeg = 3, kWebp = 4, kAvif = 5;

struct Decoded {
  uint32_t format = 0;
  int width = 0;
  int height = 0;
};

Decoded Decode(const std::string& path) {
  const ImageId image = LoadImageFile(kNewDynamicImage, path.c_str(), 0);
  const Image* record = image ? ImageExists(image) : nullptr;
  if (!record) return {};
  const Decoded decoded{record->format_id, record->width, record->height};
  ReleaseImage(image);
  return decoded;
}

const char* Name(int64_t format) {
  return format == kJpeg2000 ? "jpeg2000"
         : format == kPng    ? "png"
         : format == kJpeg   ? "jpeg"
         : format == kWebp   ? "webp"
                             : "avif";
}

class ByteLimitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  void SetUp() override { SetCurrentPlatform(&platform_); }
  void TearDown() override { SetCurrentPlatform(nullptr); }

  // A 2400 x 1800 picture: the rule makes it 1200 x 900.
  std::string Source() {
    const std::string path = dir_.File("photo.png");
    if (!fs::exists(path)) {
      EXPECT_TRUE(test::WritePngFile(path, test::MakeTestPicture(2400, 1800, 5), false));
    }
    return path;
  }
  ShrinkResult Shrink(int64_t format, int64_t max_bytes, const std::string& base = "out") {
    ShrinkSettings settings;
    settings.output_format = format;
    settings.max_bytes = max_bytes;
    return ShrinkImageFileQuietly(Source(), dir_.File(base), settings);
  }
  // Names in the folder other than the source and `keep`.
  std::vector<std::string> Leftovers(const std::string& keep = "") const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename();
      if (name != "photo.png" && name != keep) names.push_back(name);
    }
    return names;
  }

  test::TempDir dir_;
  ScriptedPlatform platform_;
};

// Limits below and above the plain output's size: met, and used well, at the rule's size. The
// shrunk picture (1200 x 900) is large enough for WebP and AVIF to search on a sample first.
TEST_F(ByteLimitTest, LimitsAreMetAndUsedWell) {
  for (const int64_t format : {kJpeg2000, kJpeg, kWebp, kAvif}) {
    const ShrinkResult plain = Shrink(format, 0, "plain");
    ASSERT_EQ(plain.outcome, ShrinkOutcome::kShrunk) << Name(format);
    const auto plain_size = static_cast<int64_t>(fs::file_size(plain.output));
    for (const double fraction : {0.35, 0.7, 1.3}) {
      SCOPED_TRACE(::testing::Message() << Name(format) << " at " << fraction << " of " << plain_size);
      const int64_t limit = static_cast<int64_t>(fraction * static_cast<double>(plain_size));
      const ShrinkResult result = Shrink(format, limit);
      ASSERT_EQ(result.outcome, ShrinkOutcome::kShrunk) << result.alert;
      EXPECT_FALSE(result.scaled_to_fit);
      const auto size = static_cast<int64_t>(fs::file_size(result.output));
      EXPECT_LE(size, limit);
      EXPECT_GE(size, limit * (format == kJpeg2000 ? 0.97 : 0.8));
      const Decoded decoded = Decode(result.output);
      EXPECT_EQ(decoded.width, 1200);
      EXPECT_EQ(decoded.height, 900);
    }
    fs::remove(plain.output);
  }
  EXPECT_TRUE(platform_.Alerts().empty());
}

// A limit the lowest quality cannot meet at the chosen size: the picture is scaled down in
// steps, keeping its proportions, until it fits; the result says to which size.
TEST_F(ByteLimitTest, UnreachableLimitScalesDownAndSaysSo) {
  const struct {
    int64_t format;
    int64_t limit;
    uint32_t format_id;
  } cases[] = {
      {kJpeg, 3000, kFormatJpeg}, {kWebp, 1500, kFormatWebp}, {kPng, 6000, kFormatPng}, {kAvif, 600, kFormatHeif}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Name(c.format));
    const ShrinkResult result = Shrink(c.format, c.limit);
    ASSERT_EQ(result.outcome, ShrinkOutcome::kShrunk) << result.alert;
    EXPECT_TRUE(result.scaled_to_fit);
    EXPECT_LE(static_cast<int64_t>(fs::file_size(result.output)), c.limit);
    const Decoded decoded = Decode(result.output);
    EXPECT_EQ(decoded.format, c.format_id);
    EXPECT_EQ(decoded.width, result.width);
    EXPECT_EQ(decoded.height, result.height);
    EXPECT_LT(decoded.width, 1200);
    EXPECT_NEAR(decoded.width * 3.0 / 4.0, decoded.height, 1.0);
    EXPECT_EQ(Leftovers(fs::path(result.output).filename()), std::vector<std::string>{});
    fs::remove(result.output);
  }
}

// PNG: a limit just under the 256-colour file's size is met with 16 colours at full size.
TEST_F(ByteLimitTest, PngTakesSixteenColoursBeforeASmallerPicture) {
  const ShrinkResult plain = Shrink(kPng, 0, "plain");
  ASSERT_EQ(plain.outcome, ShrinkOutcome::kShrunk);
  const auto limit = static_cast<int64_t>(fs::file_size(plain.output)) - 1;
  const ShrinkResult result = Shrink(kPng, limit);
  ASSERT_EQ(result.outcome, ShrinkOutcome::kShrunk);
  EXPECT_FALSE(result.scaled_to_fit);
  EXPECT_LE(static_cast<int64_t>(fs::file_size(result.output)), limit);
  const std::vector<uint8_t> bytes = test::ReadFileBytes(result.output);
  ASSERT_GT(bytes.size(), 25u);
  EXPECT_EQ(bytes[24], 4) << "bit depth in IHDR";
  EXPECT_EQ(Decode(result.output).width, 1200);
}

// Below what the format's own headers take, nothing fits: the save alert names the limit, and
// neither output nor trial files are left.
TEST_F(ByteLimitTest, ImpossibleLimitLeavesNoFile) {
  for (const int64_t format : {kJpeg, kPng, kJpeg2000, kAvif}) {
    SCOPED_TRACE(Name(format));
    const ShrinkResult result = Shrink(format, 100);
    EXPECT_EQ(result.outcome, ShrinkOutcome::kFailed);
    EXPECT_EQ(result.alert, "ERROR: Can't save this Image in 100 bytes: " + dir_.File("out"));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// A source already under the limit: never bigger keeps its bytes; without it the output is
// still within the limit.
TEST_F(ByteLimitTest, SmallSourceFollowsNeverBigger) {
  const std::string source = dir_.File("small.jpg");
  ASSERT_TRUE(test::WriteJpegFile(source, test::MakeTestPicture(300, 200), 40));
  for (const int64_t format : {kJpeg, kAvif}) {
    SCOPED_TRACE(Name(format));
    ShrinkSettings settings;
    settings.output_format = format;
    settings.max_bytes = 1000000;
    settings.never_bigger = true;
    const ShrinkResult kept = ShrinkImageFileQuietly(source, dir_.File("compres_small"), settings);
    EXPECT_EQ(kept.outcome, ShrinkOutcome::kKeptOriginal);
    EXPECT_EQ(test::ReadFileBytes(kept.output), test::ReadFileBytes(source));
    settings.never_bigger = false;
    const ShrinkResult shrunk = ShrinkImageFileQuietly(source, dir_.File("compres_small"), settings);
    EXPECT_EQ(shrunk.outcome, ShrinkOutcome::kShrunk);
    EXPECT_LE(fs::file_size(shrunk.output), 1000000u);
    fs::remove(kept.output);
    fs::remove(shrunk.output);
  }
}

// Every choice that lands on the rule's size gives the rule's bytes: one resize for all.
TEST_F(ByteLimitTest, ChoicesReachingTheRulesSizeGiveItsBytes) {
  ShrinkSettings settings;
  settings.output_format = kJpeg;
  const std::vector<uint8_t> rule =
      test::ReadFileBytes(ShrinkImageFileQuietly(Source(), dir_.File("rule"), settings).output);
  ASSERT_FALSE(rule.empty());
  const struct {
    int64_t choice, a, b;
  } cases[] = {{kSizeLongestSide, 1200, 0}, {kSizeFitBox, 1200, 900}, {kSizeFitBox, 5000, 900}, {kSizePercent, 50, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    settings.size_choice = c.choice;
    settings.max_side = c.a;
    settings.fit_width = c.a;
    settings.fit_height = c.b;
    settings.scale_percent = c.a;
    const ShrinkResult result = ShrinkImageFileQuietly(Source(), dir_.File("choice"), settings);
    EXPECT_EQ(test::ReadFileBytes(result.output), rule);
  }
}

}  // namespace
}  // namespace pixolind
