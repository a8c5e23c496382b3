// SPDX-License-Identifier: GPL-3.0-or-later
// Save dispatch: the composite over white, padded 24-bit rows, the depth check, encoder lookup
// and registration; and the failure behaviour every registered encoder shares (no file left
// behind, nothing removed that the encoder did not create, no library message).
#include "image/save_image.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "image/allocator_tuning.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

namespace fs = std::filesystem;
using test::Picture;

// Two encoders that only record what reaches them: one with both entries, one without encode32.
constexpr uint32_t kRecorderId = 0x31434552;    // "REC1"
constexpr uint32_t kRecorder24Id = 0x32434552;  // "REC2"

struct Call {
  int entry = 0;  // 24 or 32
  const uint8_t* pixels = nullptr;
  int32_t width = 0, height = 0, pitch = 0;
  uint32_t buffer_flags = 0;
  int32_t flags = 0, depth = 0;
  std::vector<uint8_t> rows;  // pitch x height bytes as received
};
std::vector<Call> g_calls;

int32_t Record(int entry, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch, uint32_t buffer_flags,
               int32_t flags, int32_t depth) {
  g_calls.push_back({entry, pixels, width, height, pitch, buffer_flags, flags, depth,
                     std::vector<uint8_t>(pixels, pixels + static_cast<size_t>(pitch) * height)});
  return 1;
}
int32_t Record24(const char*, const uint8_t* p, int32_t w, int32_t h, int32_t pitch, uint32_t bf, int32_t f,
                 int32_t d) {
  return Record(24, p, w, h, pitch, bf, f, d);
}
int32_t Record32(const char*, const uint8_t* p, int32_t w, int32_t h, int32_t pitch, uint32_t bf, int32_t f,
                 int32_t d) {
  return Record(32, p, w, h, pitch, bf, f, d);
}
const ImageEncoder kRecorder{kRecorderId, Record24, Record32};
const ImageEncoder kRecorder24{kRecorder24Id, Record24, nullptr};

class SaveImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::InitCodecsOnce();
    RegisterImageEncoder(&kRecorder);
    RegisterImageEncoder(&kRecorder24);
  }
  void SetUp() override { g_calls.clear(); }
  void TearDown() override {
    if (image_) ReleaseImage(ImageHandle(image_));
  }

  ImageId Store(const Picture& picture) {
    image_ = AllocateImage(kNewDynamicImage, picture.width, picture.height, 0, 0);
    EXPECT_TRUE(image_);
    if (image_) std::copy(picture.rgba.begin(), picture.rgba.end(), ImagePixels(image_));
    return ImageHandle(image_);
  }

  test::TempDir dir_;
  Image* image_ = nullptr;
};

TEST_F(SaveImageTest, CompositesOverWhite) {
  struct Case {
    uint8_t in[4];
    uint8_t out[3];
  };
  for (const Case& c : {Case{{200, 100, 50, 128}, {227, 177, 152}}, Case{{200, 100, 50, 0}, {255, 255, 255}},
                        Case{{200, 100, 50, 255}, {200, 100, 50}}, Case{{0, 0, 0, 1}, {254, 254, 254}}}) {
    SCOPED_TRACE(testing::Message() << int{c.in[0]} << "," << int{c.in[1]} << "," << int{c.in[2]} << " alpha "
                                    << int{c.in[3]});
    uint8_t rgb[3] = {};
    CompositeOverWhite(c.in, 1, 1, 4, rgb, 4);
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), std::vector<uint8_t>(c.out, c.out + 3));
  }
}

// The program's saves (depth 4 and 8) reach encode24 with composited, padded rows.
TEST_F(SaveImageTest, FivePixelRowsReachEncode24WithPitch16) {
  Picture picture = test::MakeTestPicture(5, 3, 4);
  picture.Pixel(1, 1)[3] = 0;
  picture.Pixel(2, 2)[3] = 128;
  const ImageId id = Store(picture);
  for (const int32_t depth : {4, 8}) {
    SCOPED_TRACE(depth);
    g_calls.clear();
    ASSERT_EQ(SaveImageFile(id, dir_.File("x").c_str(), kRecorderId, 9, depth), 1);
    ASSERT_EQ(g_calls.size(), 1u);
    const Call& call = g_calls[0];
    EXPECT_EQ(call.entry, 24);
    EXPECT_EQ(call.width, 5);
    EXPECT_EQ(call.height, 3);
    EXPECT_EQ(call.pitch, 16);
    EXPECT_EQ(call.buffer_flags, 0u);
    EXPECT_EQ(call.flags, 9);
    EXPECT_EQ(call.depth, depth);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 5; ++x) {
        uint8_t expected[3];
        CompositeOverWhite(picture.Pixel(x, y), 1, 1, 4, expected, 4);
        EXPECT_EQ(0, std::memcmp(&call.rows[y * 16 + x * 3], expected, 3)) << x << "," << y;
      }
      EXPECT_EQ(call.rows[y * 16 + 15], 0) << "padding of row " << y;
    }
  }
  // The transparent pixel came out white.
  EXPECT_EQ(std::vector<uint8_t>(&g_calls[0].rows[16 + 3], &g_calls[0].rows[16 + 6]),
            (std::vector<uint8_t>{255, 255, 255}));
}

TEST_F(SaveImageTest, Depth32ReachesEncode32UnchangedOrIsConverted) {
  const Picture picture = test::MakeTestPicture(6, 2, 5);
  const ImageId id = Store(picture);
  // With encode32: the image's own rows, straight alpha, pitch 4 x width. Depth -1 is the file depth, 32.
  for (const int32_t depth : {32, -1}) {
    g_calls.clear();
    ASSERT_EQ(SaveImageFile(id, dir_.File("x").c_str(), kRecorderId, 7, depth), 1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].entry, 32);
    EXPECT_EQ(g_calls[0].pixels, ImagePixels(image_));
    EXPECT_EQ(g_calls[0].pitch, 24);
    EXPECT_EQ(g_calls[0].depth, 32);
    EXPECT_EQ(g_calls[0].rows, picture.rgba);
  }
  // Without encode32 (as the JPEG encoder): converted to 24 bits.
  g_calls.clear();
  ASSERT_EQ(SaveImageFile(id, dir_.File("x").c_str(), kRecorder24Id, 7, 32), 1);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].entry, 24);
  EXPECT_EQ(g_calls[0].pitch, 20);
  EXPECT_EQ(g_calls[0].depth, 32);
}

TEST_F(SaveImageTest, TwentyFourBitSourceRowsPassThrough) {
  std::vector<uint8_t> rgb(40 * 2, 7);
  ASSERT_EQ(WriteImageWithEncoder("x", rgb.data(), kRecorderId, 9, 2, 40, 24, kEncodeBottomUp, 3, 8), 1);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].entry, 24);
  EXPECT_EQ(g_calls[0].pixels, rgb.data());
  EXPECT_EQ(g_calls[0].pitch, 40);
  EXPECT_EQ(g_calls[0].buffer_flags, kEncodeBottomUp);
}

// Rows given up go back as an encoder reads them, in either order: never a byte outside the rows
// read so far, and every whole page of the rows once all are read. Rows kept are left alone.
TEST_F(SaveImageTest, FinishedRowsGiveBackTheRowsReadAndNothingElse) {
  constexpr int32_t kHeight = 600, kRowBytes = 10001, kPitch = 10007;  // about 6 MB
  constexpr size_t kEnd = size_t{kPitch} * (kHeight - 1) + kRowBytes;
  constexpr size_t kGuard = 8192 + 5;  // unaligned rows with memory of others on both sides
  for (const uint32_t buffer_flags : {kEncodeRowsGivenUp, kEncodeRowsGivenUp | kEncodeBottomUp, kEncodeBottomUp}) {
    SCOPED_TRACE(buffer_flags);
    const bool given_up = buffer_flags & kEncodeRowsGivenUp;
    const bool bottom_up = buffer_flags & kEncodeBottomUp;
    // From a huge page's boundary on, so that the rows neither start nor end on one.
    std::vector<uint8_t> block(kHugePage + kGuard + kEnd + kGuard);
    const uintptr_t start = reinterpret_cast<uintptr_t>(block.data());
    uint8_t* memory = block.data() + (((start + kHugePage - 1) & ~(kHugePage - 1)) - start);
    const size_t memory_size = kGuard + kEnd + kGuard;
    std::fill(memory, memory + memory_size, 0xAB);
    uint8_t* rows = memory + kGuard;
    FinishedRows finished(rows, kRowBytes, kHeight, kPitch, buffer_flags);
    for (const int32_t read : {1, 100, 101, 240, 599, 600}) {
      SCOPED_TRACE(read);
      finished.Finished(read);
      // The bytes the rows read so far span (with the gaps between them).
      const size_t from = bottom_up ? size_t{kPitch} * (kHeight - read) : 0;
      const size_t to = bottom_up || read == kHeight ? kEnd : size_t{kPitch} * read;
      size_t outside_changed = 0, inside_kept = 0, huge_page_split = 0;
      for (size_t i = 0; i < memory_size; ++i) {
        const bool inside = i >= kGuard + from && i < kGuard + to;
        if (!inside && memory[i] != 0xAB) ++outside_changed;
        if (inside && memory[i] == 0xAB) ++inside_kept;
        // Until the last row, only whole huge pages go back (giving back part of one splits it).
        const auto address = reinterpret_cast<uintptr_t>(&memory[i]);
        const uintptr_t page = address & ~(kHugePage - 1);
        const bool whole_page_inside = page >= reinterpret_cast<uintptr_t>(rows + from) &&
                                       page + kHugePage <= reinterpret_cast<uintptr_t>(rows + to);
        if (read < kHeight && memory[i] != 0xAB && !whole_page_inside) ++huge_page_split;
      }
      EXPECT_EQ(outside_changed, 0u);
      EXPECT_EQ(huge_page_split, 0u);
      if (!given_up) {
        EXPECT_EQ(inside_kept, to - from);
      } else if (read == kHeight - 1) {
        EXPECT_GE(to - from - inside_kept, kHugePage) << "the whole huge pages read go back before the last row";
      } else if (read == kHeight) {
        EXPECT_LT(inside_kept, size_t{2} * 4096) << "partial pages at the ends only";
      }
    }
  }
}

TEST_F(SaveImageTest, RefusesBeforeAnyEncoderRuns) {
  const Picture picture = test::MakeTestPicture(4, 4);
  const ImageId id = Store(picture);
  const std::string path = dir_.File("x");
  for (const int32_t depth : {16, 3, 0, -2, 64, 7}) {
    SCOPED_TRACE(testing::Message() << "depth " << depth);
    EXPECT_EQ(SaveImageFile(id, path.c_str(), kRecorderId, 7, depth), 0);
  }
  for (const int32_t depth : {1, 2, 4, 8, 24, 32}) {
    SCOPED_TRACE(testing::Message() << "accepted depth " << depth);
    EXPECT_EQ(SaveImageFile(id, path.c_str(), kRecorderId, 7, depth), 1);
  }
  EXPECT_EQ(g_calls.size(), 6u);
  g_calls.clear();
  EXPECT_EQ(SaveImageFile(id, path.c_str(), kFormatGif, 7, 8), 0) << "GIF has a decoder but no encoder";
  EXPECT_EQ(SaveImageFile(id, path.c_str(), 0x12345678, 7, 8), 0);
  EXPECT_EQ(SaveImageFile(id, "", kRecorderId, 7, 8), 0);
  EXPECT_EQ(SaveImageFile(id, nullptr, kRecorderId, 7, 8), 0);
  EXPECT_EQ(SaveImageFile(ImageHandle(image_) + 4096, path.c_str(), kRecorderId, 7, 8), 0) << "absent image";
  EXPECT_EQ(WriteImageWithEncoder(path.c_str(), picture.rgba.data(), kRecorderId, 4, 4, 16, 16, 0, 7, 8), 0)
      << "source depth 16";
  EXPECT_TRUE(g_calls.empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SaveImageTest, RegisteringTwiceLeavesOneEncoder) {
  const int32_t count = ImageEncoderCount();
  EXPECT_EQ(count, 8) << "BMP, JPEG 2000, JPEG, PNG, WebP, AVIF and the two recorders";
  for (int (*reg)() : {RegisterBmpEncoder, RegisterJpeg2000Encoder, RegisterJpegEncoder, RegisterPngEncoder,
                       RegisterWebpEncoder, RegisterAvifEncoder}) {
    EXPECT_NE(reg(), 0);
  }
  RegisterBmpDecoder();  // also registers the BMP encoder
  EXPECT_EQ(ImageEncoderCount(), count);
}

// Every encoder, and the path a save may meet.
struct EncoderCase {
  const char* name;
  uint32_t id;
  int32_t depth;
};
void PrintTo(const EncoderCase& c, std::ostream* out) { *out << c.name; }

class EncoderFailureTest : public SaveImageTest, public ::testing::WithParamInterface<EncoderCase> {
 protected:
  int32_t Save(const std::string& path) {
    const EncoderCase& c = GetParam();
    return WriteImageWithEncoder(path.c_str(), picture_.rgba.data(), c.id, picture_.width, picture_.height,
                                 picture_.width * 4, 32, 0, 7, c.depth);
  }
  // Saves with stderr captured: libraries must not print.
  int32_t SaveSilently(const std::string& path) {
    testing::internal::CaptureStderr();
    const int32_t result = Save(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return result;
  }

  Picture picture_ = test::MakeTestPicture(64, 48, 11);
};

TEST_P(EncoderFailureTest, OverwritesAnExistingFile) {
  const std::string path = dir_.File("out");
  test::WriteFileText(path, "old content");
  EXPECT_EQ(SaveSilently(path), 1);
  EXPECT_GT(fs::file_size(path), 100u);
}

TEST_P(EncoderFailureTest, FolderThatCannotBeWrittenLeavesNoFile) {
  const std::string blocker = dir_.File("plain_file");
  test::WriteFileText(blocker, "x");
  const std::string path = blocker + "/out";  // below a regular file: fopen fails even for root
  EXPECT_EQ(SaveSilently(path), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_regular_file(blocker));
}

TEST_P(EncoderFailureTest, EntryThatCannotBeOpenedIsNotRemoved) {
  const std::string path = dir_.File("folder");
  fs::create_directory(path);
  test::WriteFileText(path + "/keep", "x");
  EXPECT_EQ(SaveSilently(path), 0);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(fs::exists(path + "/keep"));
}

// A device the encoder opened but did not create: the write fails, and nothing is unlinked.
TEST_P(EncoderFailureTest, WriteErrorOnADeviceRemovesNothing) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string path = dir_.File("full");
  fs::create_symlink("/dev/full", path);
  EXPECT_EQ(SaveSilently(path), 0);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(fs::exists("/dev/full"));
}

// A write error on a regular file the encoder truncated: the partial file is removed.
TEST_P(EncoderFailureTest, WriteErrorRemovesThePartialFile) {
  const std::string path = dir_.File("limited");
  test::WriteFileText(path, "old content");
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = 100;  // bytes
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const int32_t result = SaveSilently(path);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(fs::exists(path));
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, EncoderFailureTest,
    ::testing::Values(EncoderCase{"Jpeg2000", kFormatJpeg2000, 4}, EncoderCase{"Jpeg2000Alpha", kFormatJpeg2000, 32},
                      EncoderCase{"Jpeg", kFormatJpeg, 24}, EncoderCase{"PngIndexed", kFormatPng, 8},
                      EncoderCase{"PngTruecolour", kFormatPng, 24}, EncoderCase{"PngAlpha", kFormatPng, 32},
                      EncoderCase{"Bmp", kFormatBmp, 24}, EncoderCase{"BmpAlpha", kFormatBmp, 32},
                      EncoderCase{"Webp", kFormatWebp, 24}),
    [](const ::testing::TestParamInfo<EncoderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pixolind
