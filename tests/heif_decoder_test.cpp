// SPDX-License-Identifier: GPL-3.0-or-later
// HEIF decoder: HEIC and AVIF files written by libheif's own encoders (x265, aom) — 8-bit,
// alpha, 10-bit, every rotation and mirroring, an Exif orientation beside them, a grid of
// tiles — compared with libheif's own decode and with the picture that was written; damaged
// and oversized files; a HEIC under a JPEG name.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/decoders/heif_plugins.h"
#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/image_store.h"
#include "support/child_load.h"
#include "support/hostile_files.h"
#include "support/image_fixtures.h"
#include "support/load_helpers.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::HeifCodec;
using test::HeifWriteOptions;
using test::Picture;
using test::TempDir;

const char* CodecName(HeifCodec codec) { return codec == HeifCodec::kAv1 ? "AV1 (AVIF)" : "HEVC (HEIC)"; }

#define SKIP_WITHOUT_ENCODER(codec)                                                      \
  if (test::HeifEncoderName(codec).empty()) {                                            \
    GTEST_SKIP() << "libheif has no " << CodecName(codec) << " encoder on this machine"; \
  }

// Four flat blocks of unlike colours (and alphas) on a picture that is not square, so that
// any turn or mirror moves a colour somewhere else.
Picture QuadrantPicture(int width, int height, bool alpha) {
  const uint8_t colours[4][4] = {{220, 40, 40, 255}, {40, 200, 60, 170}, {40, 60, 220, 90}, {230, 220, 50, 255}};
  Picture picture{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* c = colours[(y < height / 2 ? 0 : 2) + (x < width * 2 / 5 ? 0 : 1)];
      std::memcpy(picture.Pixel(x, y), c, 4);
      if (!alpha) picture.Pixel(x, y)[3] = 255;
    }
  }
  return picture;
}

// libheif alone, with its own decoder plug-ins (libde265, dav1d): the primary image with its
// default transformations, as 8-bit RGBA rows.
struct Reference {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

Reference LibheifDecode(const std::string& path) {
  Reference reference;
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  heif_decoding_options* options = heif_decoding_options_alloc();
  if (heif_context_read_from_file(context, path.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
    for (const char* decoder : {"libde265", "dav1d"}) {
      options->decoder_id = decoder;
      if (heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options).code ==
          heif_error_Ok) {
        break;
      }
      image = nullptr;
    }
  }
  if (image) {
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    reference.width = heif_image_get_width(image, heif_channel_interleaved);
    reference.height = heif_image_get_height(image, heif_channel_interleaved);
    for (int y = 0; y < reference.height; ++y) {
      reference.rgba.insert(reference.rgba.end(), plane + static_cast<ptrdiff_t>(y) * stride,
                            plane + static_cast<ptrdiff_t>(y) * stride + reference.width * 4);
    }
    reference.ok = true;
    heif_image_release(image);
  }
  heif_decoding_options_free(options);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(context);
  return reference;
}

class HeifDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  TempDir dir_;
};

struct HeifCase {
  const char* name;
  HeifCodec codec;
  int bits;
  bool alpha;
  int orientation;
  int exif_orientation;
};

const HeifCase kHeifCases[] = {
    {"heic_rgb8", HeifCodec::kHevc, 8, false, 1, 0},
    {"heic_alpha", HeifCodec::kHevc, 8, true, 1, 0},
    {"heic_10bit", HeifCodec::kHevc, 10, false, 1, 0},
    {"heic_10bit_alpha", HeifCodec::kHevc, 10, true, 1, 0},
    {"heic_mirrored", HeifCodec::kHevc, 8, false, 2, 0},
    {"heic_turned_180", HeifCodec::kHevc, 8, false, 3, 0},
    {"heic_flipped", HeifCodec::kHevc, 8, false, 4, 0},
    {"heic_transposed", HeifCodec::kHevc, 8, false, 5, 0},
    {"heic_turned_90", HeifCodec::kHevc, 8, false, 6, 0},
    {"heic_transversed", HeifCodec::kHevc, 8, false, 7, 0},
    {"heic_turned_270", HeifCodec::kHevc, 8, true, 8, 0},
    // Phones write the turn as irot and again as the Exif tag: it is applied once.
    {"heic_turned_90_exif_6", HeifCodec::kHevc, 8, false, 6, 6},
    // An Exif tag alone does not turn a HEIF picture; irot and imir are its orientation.
    {"heic_exif_6_only", HeifCodec::kHevc, 8, false, 1, 6},
    {"avif_rgb8", HeifCodec::kAv1, 8, false, 1, 0},
    {"avif_alpha", HeifCodec::kAv1, 8, true, 1, 0},
    {"avif_turned_90_mirrored", HeifCodec::kAv1, 8, false, 5, 3},
};

class HeifLayoutTest : public HeifDecoderTest, public ::testing::WithParamInterface<HeifCase> {};

TEST_P(HeifLayoutTest, LoadsAsLibheifDecodesItAndShowsTheWrittenPictureUpright) {
  const HeifCase& c = GetParam();
  SKIP_WITHOUT_ENCODER(c.codec);
  // Odd sides: the encoders pad to whole blocks and the file crops back.
  const Picture stored = QuadrantPicture(71, 45, c.alpha);
  HeifWriteOptions options;
  options.codec = c.codec;
  options.bits = c.bits;
  options.alpha = c.alpha;
  options.orientation = c.orientation;
  options.exif_orientation = c.exif_orientation;
  const std::string path = dir_.File(std::string(c.name) + ".heif");
  ASSERT_TRUE(test::WriteHeifFile(path, stored, options));

  ::testing::internal::CaptureStderr();
  const test::LoadedImage image = test::LoadImagePath(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.format, kFormatHeif);
  EXPECT_EQ(image.file_depth, c.alpha ? 32 : 24);
  EXPECT_EQ(image.frame_count, 1);

  const Reference reference = LibheifDecode(path);
  ASSERT_TRUE(reference.ok);
  EXPECT_EQ(image.width, reference.width);
  EXPECT_EQ(image.height, reference.height);
  EXPECT_TRUE(image.rgba == reference.rgba) << "differs from libheif's own decode";

  const Picture upright = test::UprightPicture(stored, c.orientation);
  ASSERT_EQ(image.width, upright.width);
  ASSERT_EQ(image.height, upright.height);
  // Lossy coding blurs the block edges a little; a wrong turn moves whole blocks.
  EXPECT_LT(test::MeanAbsoluteDifference(image.rgba, upright.rgba), 4.0);
  for (const auto& [x, y] : {std::pair{0.2, 0.25}, {0.8, 0.25}, {0.2, 0.75}, {0.8, 0.75}}) {
    const int px = static_cast<int>(x * upright.width), py = static_cast<int>(y * upright.height);
    for (int channel = 0; channel < 4; ++channel) {
      EXPECT_NEAR(image.Pixel(px, py)[channel], upright.Pixel(px, py)[channel], 10)
          << px << "," << py << " channel " << channel;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, HeifLayoutTest, ::testing::ValuesIn(kHeifCases),
                         [](const auto& info) { return std::string(info.param.name); });

// HEVC pictures are decoded by libde265 on worker threads; at every thread count (and with
// libheif's own decoder) the picture is libheif's own decode, byte for byte.
TEST_F(HeifDecoderTest, EveryHevcThreadCountDecodesAsLibheifDoes) {
  SKIP_WITHOUT_ENCODER(HeifCodec::kHevc);
  const Picture stored = test::MakeTestPicture(640, 480);
  for (const auto& [bits, alpha] : {std::pair{8, true}, {10, false}}) {
    const std::string path = dir_.File("threads" + std::to_string(bits) + ".heic");
    ASSERT_TRUE(test::WriteHeifFile(path, stored, {.codec = HeifCodec::kHevc, .bits = bits, .alpha = alpha}));
    const Reference reference = LibheifDecode(path);
    ASSERT_TRUE(reference.ok);
    for (const int threads : {0, 1, 2, 4}) {
      SCOPED_TRACE(std::to_string(bits) + "-bit, " + std::to_string(threads) + " threads");
      const int previous = SetHevcDecodeThreads(threads);
      const test::LoadedImage image = test::LoadImagePath(path);
      SetHevcDecodeThreads(previous);
      ASSERT_TRUE(image.ok);
      EXPECT_TRUE(image.rgba == reference.rgba);
    }
  }
}

// --- A grid of tiles, put together by hand from libheif-encoded tiles ---------------------

void PutBe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
uint32_t GetBe32(const std::vector<uint8_t>& data, size_t at) {
  return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 | data[at + 3];
}

std::vector<uint8_t> Box(const char* type, const std::vector<uint8_t>& body, int version = -1, uint32_t flags = 0) {
  std::vector<uint8_t> out;
  const size_t header = version >= 0 ? 12 : 8;
  PutBe(out, header + body.size(), 4);
  out.insert(out.end(), type, type + 4);
  if (version >= 0) PutBe(out, (uint32_t(version) << 24) | flags, 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The first box of `type` among the boxes in [begin, end); its start, or 0.
size_t FindBox(const std::vector<uint8_t>& data, size_t begin, size_t end, const char* type) {
  for (size_t at = begin; at + 8 <= end;) {
    const uint32_t size = GetBe32(data, at);
    if (size < 8 || at + size > end) return 0;
    if (std::memcmp(&data[at + 4], type, 4) == 0) return at;
    at += size;
  }
  return 0;
}

// What a one-item HEIC (written without libheif's grid wrapper) holds: its hvcC box and its
// coded data.
struct CodedTile {
  std::vector<uint8_t> hvcc;
  std::vector<uint8_t> data;
};

bool EncodeTile(const Picture& picture, CodedTile* tile) {
  heif_image* image = nullptr;
  heif_image_create(picture.width, picture.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, picture.width, picture.height, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) std::memcpy(plane + y * stride + x * 3, picture.Pixel(x, y), 3);
  }
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  heif_encoder_set_lossy_quality(encoder, 90);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->macOS_compatibility_workaround = 0;
  std::vector<uint8_t> file;
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* user) {
                       auto* out = static_cast<std::vector<uint8_t>*>(user);
                       out->insert(out->end(), static_cast<const uint8_t*>(data),
                                   static_cast<const uint8_t*>(data) + size);
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                     }};
  const bool encoded = heif_context_encode_image(context, image, encoder, options, nullptr).code == heif_error_Ok &&
                       heif_context_write(context, &writer, &file).code == heif_error_Ok;
  heif_encoding_options_free(options);
  heif_encoder_release(encoder);
  heif_context_free(context);
  heif_image_release(image);
  if (!encoded) return false;

  // meta > iprp > ipco > hvcC, and meta > iloc with one item of one extent (version 0 or 1).
  const size_t meta = FindBox(file, 0, file.size(), "meta");
  if (!meta) return false;
  const size_t meta_end = meta + GetBe32(file, meta);
  const size_t iprp = FindBox(file, meta + 12, meta_end, "iprp");
  const size_t ipco = iprp ? FindBox(file, iprp + 8, iprp + GetBe32(file, iprp), "ipco") : 0;
  const size_t hvcc = ipco ? FindBox(file, ipco + 8, ipco + GetBe32(file, ipco), "hvcC") : 0;
  const size_t iloc = FindBox(file, meta + 12, meta_end, "iloc");
  if (!hvcc || !iloc) return false;
  tile->hvcc.assign(file.begin() + static_cast<ptrdiff_t>(hvcc),
                    file.begin() + static_cast<ptrdiff_t>(hvcc + GetBe32(file, hvcc)));
  const int version = file[iloc + 8];
  const int offset_size = file[iloc + 12] >> 4, length_size = file[iloc + 12] & 15, base_size = file[iloc + 13] >> 4;
  size_t at = iloc + 14;
  auto read = [&](int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | file[at++];
    return v;
  };
  const uint64_t items = read(2);
  read(2 + (version >= 1 ? 2 : 0) + 2);  // item id, construction method, data reference
  const uint64_t base = read(base_size);
  const uint64_t extents = read(2);
  if (items != 1 || extents != 1) return false;
  const uint64_t offset = base + read(offset_size), length = read(length_size);
  if (offset + length > file.size()) return false;
  tile->data.assign(file.begin() + static_cast<ptrdiff_t>(offset),
                    file.begin() + static_cast<ptrdiff_t>(offset + length));
  return true;
}

// A HEIC whose primary item is a grid of 2 x 2 tiles with the output size given (the tiles
// cover at least that much).
std::vector<uint8_t> GridHeic(const std::vector<CodedTile>& tiles, int tile_side, uint32_t width, uint32_t height) {
  auto ispe = [](uint32_t w, uint32_t h) {
    std::vector<uint8_t> body;
    PutBe(body, w, 4);
    PutBe(body, h, 4);
    return Box("ispe", body, 0);
  };
  auto build_meta = [&](uint32_t data_start) {
    std::vector<uint8_t> hdlr(4, 0);
    hdlr.insert(hdlr.end(), {'p', 'i', 'c', 't'});
    hdlr.resize(hdlr.size() + 13, 0);
    std::vector<uint8_t> pitm;
    PutBe(pitm, 1, 2);
    std::vector<uint8_t> iloc = {0x44, 0x00};  // offsets and lengths of 4 bytes, no base offset
    PutBe(iloc, 5, 2);
    PutBe(iloc, 1, 2);
    PutBe(iloc, 1, 2);  // the grid's descriptor lies in idat (construction method 1)
    PutBe(iloc, 0, 2);
    PutBe(iloc, 1, 2);
    PutBe(iloc, 0, 4);
    PutBe(iloc, 8, 4);
    uint32_t offset = data_start;
    for (size_t i = 0; i < tiles.size(); ++i) {
      PutBe(iloc, 2 + i, 2);
      PutBe(iloc, 0, 2);
      PutBe(iloc, 0, 2);
      PutBe(iloc, 1, 2);
      PutBe(iloc, offset, 4);
      PutBe(iloc, tiles[i].data.size(), 4);
      offset += static_cast<uint32_t>(tiles[i].data.size());
    }
    std::vector<uint8_t> iinf;
    PutBe(iinf, 5, 2);
    for (uint32_t id = 1; id <= 5; ++id) {
      std::vector<uint8_t> infe;
      PutBe(infe, id, 2);
      PutBe(infe, 0, 2);
      const char* type = id == 1 ? "grid" : "hvc1";
      infe.insert(infe.end(), type, type + 4);
      infe.push_back(0);
      const std::vector<uint8_t> box = Box("infe", infe, 2, id == 1 ? 0 : 1);  // tiles hidden
      iinf.insert(iinf.end(), box.begin(), box.end());
    }
    std::vector<uint8_t> dimg;
    PutBe(dimg, 1, 2);
    PutBe(dimg, 4, 2);
    for (uint32_t id = 2; id <= 5; ++id) PutBe(dimg, id, 2);
    const std::vector<uint8_t> iref = Box("iref", Box("dimg", dimg), 0);
    std::vector<uint8_t> ipco;
    for (const CodedTile& tile : tiles) ipco.insert(ipco.end(), tile.hvcc.begin(), tile.hvcc.end());
    const std::vector<uint8_t> tile_ispe = ispe(tile_side, tile_side), grid_ispe = ispe(width, height);
    ipco.insert(ipco.end(), tile_ispe.begin(), tile_ispe.end());  // property 5
    ipco.insert(ipco.end(), grid_ispe.begin(), grid_ispe.end());  // property 6
    std::vector<uint8_t> ipma;
    PutBe(ipma, 5, 4);
    ipma.insert(ipma.end(), {0, 1, 1, 6});
    for (uint8_t id = 2; id <= 5; ++id) ipma.insert(ipma.end(), {0, id, 2, static_cast<uint8_t>(0x80 | (id - 1)), 5});
    std::vector<uint8_t> iprp = Box("ipco", ipco);
    const std::vector<uint8_t> ipma_box = Box("ipma", ipma, 0);
    iprp.insert(iprp.end(), ipma_box.begin(), ipma_box.end());
    std::vector<uint8_t> idat = {0, 0, 1, 1};  // version, flags (16-bit sizes), rows - 1, columns - 1
    PutBe(idat, width, 2);
    PutBe(idat, height, 2);
    std::vector<uint8_t> body;
    for (const auto& box : {Box("hdlr", hdlr, 0), Box("pitm", pitm, 0), Box("iloc", iloc, 1), Box("iinf", iinf, 0),
                            iref, Box("iprp", iprp), Box("idat", idat)}) {
      body.insert(body.end(), box.begin(), box.end());
    }
    return Box("meta", body, 0);
  };
  std::vector<uint8_t> file = Box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
  const size_t meta_size = build_meta(0).size();
  const std::vector<uint8_t> meta = build_meta(static_cast<uint32_t>(file.size() + meta_size + 8));
  file.insert(file.end(), meta.begin(), meta.end());
  std::vector<uint8_t> mdat;
  for (const CodedTile& tile : tiles) mdat.insert(mdat.end(), tile.data.begin(), tile.data.end());
  const std::vector<uint8_t> mdat_box = Box("mdat", mdat);
  file.insert(file.end(), mdat_box.begin(), mdat_box.end());
  return file;
}

class HeifGridTest : public HeifDecoderTest {
 protected:
  static constexpr int kTile = 64;
  void SetUp() override {
    SKIP_WITHOUT_ENCODER(HeifCodec::kHevc);
    const uint8_t colours[4][3] = {{220, 40, 40}, {40, 200, 60}, {40, 60, 220}, {230, 220, 50}};
    for (const auto& c : colours) {
      CodedTile& tile = tiles_.emplace_back();
      ASSERT_TRUE(EncodeTile(test::MakeSolidPicture(kTile, kTile, c[0], c[1], c[2]), &tile));
    }
  }
  std::vector<CodedTile> tiles_;
};

TEST_F(HeifGridTest, TilesArePutTogetherAndCroppedToTheGridSize) {
  const std::string path = dir_.File("grid.heic");
  test::WriteFileBytes(path, GridHeic(tiles_, kTile, 120, 100));
  const test::LoadedImage image = test::LoadImagePath(path);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.format, kFormatHeif);
  ASSERT_EQ(image.width, 120);
  ASSERT_EQ(image.height, 100);
  const Reference reference = LibheifDecode(path);
  ASSERT_TRUE(reference.ok);
  EXPECT_TRUE(image.rgba == reference.rgba);
  // Each tile's colour in its quarter, including the cropped right and bottom ones.
  const int points[4][2] = {{30, 30}, {100, 30}, {30, 85}, {100, 85}};
  const uint8_t colours[4][3] = {{220, 40, 40}, {40, 200, 60}, {40, 60, 220}, {230, 220, 50}};
  for (int i = 0; i < 4; ++i) {
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(image.Pixel(points[i][0], points[i][1])[channel], colours[i][channel], 8) << "tile " << i;
    }
    EXPECT_EQ(image.Pixel(points[i][0], points[i][1])[3], 255);
  }
}

TEST_F(HeifGridTest, GridLargerThanTheSideLimitIsRefusedBeforeDecoding) {
  for (const auto& [width, height] : {std::pair{32768u, 100u}, {100u, 40000u}, {65535u, 65535u}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const std::string path = dir_.File("huge-grid.heic");
    test::WriteFileBytes(path, GridHeic(tiles_, kTile, width, height));
    EXPECT_EQ(DetectImageFormat(path.c_str()), 0u);
    FinishImageLoad();
    EXPECT_EQ(LoadImageFile(kNewDynamicImage, path.c_str(), 0), 0);
  }
}

// While another load holds libheif's tile threads (the other lane of a folder job), a grid's
// tiles are decoded on the loading thread instead, held to this load's limit: the same picture.
TEST_F(HeifGridTest, GridDecodedWhileAnotherLoadHoldsTheTileThreadsIsTheSame) {
  const std::string path = dir_.File("grid.heic");
  test::WriteFileBytes(path, GridHeic(tiles_, kTile, 120, 100));
  const test::LoadedImage alone = test::LoadImagePath(path);
  ASSERT_TRUE(alone.ok);
  const CodedPictureLimit other(4000, 3000);
  ASSERT_TRUE(other.TileThreads());
  const test::LoadedImage beside = test::LoadImagePath(path);
  ASSERT_TRUE(beside.ok);
  EXPECT_TRUE(beside.rgba == alone.rgba);
}

// libheif decodes a grid onto the canvas its descriptor gives, whatever the grid's ispe says:
// a descriptor far larger than the ispe is judged by the descriptor, before anything is decoded.
TEST_F(HeifGridTest, GridCanvasIsJudgedByItsDescriptorNotByItsIspe) {
  std::vector<uint8_t> file = GridHeic(tiles_, kTile, 120, 100);
  const size_t meta = FindBox(file, 0, file.size(), "meta");
  ASSERT_GT(meta, 0u);
  const size_t descriptor_end = meta + GetBe32(file, meta);  // the descriptor ends meta's last box, idat
  for (const size_t at : {descriptor_end - 4, descriptor_end - 2}) {
    file[at] = 30000 >> 8;
    file[at + 1] = 30000 & 0xFF;
  }
  // And a grid whose descriptor is missing altogether (its idat renamed): its canvas is unknown.
  std::vector<uint8_t> no_idat = GridHeic(tiles_, kTile, 120, 100);
  std::memcpy(&no_idat[descriptor_end - 12], "free", 4);
  for (const auto& [name, bytes] : {std::pair{"grid-beyond-ispe.heic", file}, {"grid-without-idat.heic", no_idat}}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.File(name);
    test::WriteFileBytes(path, bytes);
    const test::ChildLoad load = test::LoadInChild(path);
    ASSERT_TRUE(load.ran);
    EXPECT_FALSE(load.loaded);
    EXPECT_LE(load.growth, uint64_t{32} << 20);
  }
}

// A coded picture larger than the file's own size boxes (ispe) say would escape the memory
// estimate, which is made from them: the codecs refuse it before they allocate.
TEST_F(HeifDecoderTest, CodedPictureLargerThanItsIspeIsRefused) {
  for (const HeifCodec codec : {HeifCodec::kHevc, HeifCodec::kAv1}) {
    if (test::HeifEncoderName(codec).empty()) continue;
    SCOPED_TRACE(CodecName(codec));
    const std::string path = dir_.File("lying-ispe.heif");
    ASSERT_TRUE(test::WriteHeifFile(path, test::MakeSolidPicture(1024, 768, 90, 140, 200), {.codec = codec}));
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    ASSERT_TRUE(test::LoadImagePath(path).ok);
    int patched = 0;
    for (size_t at = 0; at + 20 <= bytes.size(); ++at) {
      if (std::memcmp(&bytes[at + 4], "ispe", 4) != 0) continue;
      const uint8_t small[8] = {0, 0, 0, 64, 0, 0, 0, 48};
      std::memcpy(&bytes[at + 12], small, sizeof small);
      ++patched;
    }
    ASSERT_GT(patched, 0);
    test::WriteFileBytes(path, bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(test::LoadImagePath(path).ok);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// --- Damaged and misnamed files -----------------------------------------------------------

TEST_F(HeifDecoderTest, DamagedFilesAreRefusedOrLoadWithoutAWord) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool must_fail;
  };
  std::vector<Case> cases;
  for (const HeifCodec codec : {HeifCodec::kHevc, HeifCodec::kAv1}) {
    if (test::HeifEncoderName(codec).empty()) continue;
    const std::string kind = codec == HeifCodec::kAv1 ? "AVIF " : "HEIC ";
    const std::string good_path = dir_.File("good.heif");
    ASSERT_TRUE(test::WriteHeifFile(good_path, QuadrantPicture(64, 48, true), {.codec = codec, .alpha = true}));
    const std::vector<uint8_t> good = test::ReadFileBytes(good_path);
    ASSERT_GT(good.size(), 200u);
    for (const size_t keep : {size_t{12}, size_t{40}, good.size() / 2, good.size() - 1}) {
      cases.push_back({kind + "cut to " + std::to_string(keep) + " bytes", {good.begin(), good.begin() + keep}, true});
    }
    std::vector<uint8_t> mp4 = good;
    for (size_t at = 8; at + 4 <= GetBe32(good, 0); at += 4) std::memcpy(&mp4[at], "isom", 4);  // a video's brands
    cases.push_back({kind + "no HEIF brand", mp4, true});
    std::vector<uint8_t> no_meta = good;
    const size_t meta = FindBox(no_meta, 0, no_meta.size(), "meta");
    ASSERT_GT(meta, 0u);
    std::memcpy(&no_meta[meta + 4], "free", 4);
    cases.push_back({kind + "no meta box", no_meta, true});
    if (codec == HeifCodec::kAv1) {
      // The coded data starts with an OBU of a reserved type, which the AV1 decoder would log.
      std::vector<uint8_t> reserved_obu = good;
      const size_t mdat = FindBox(reserved_obu, 0, reserved_obu.size(), "mdat");
      ASSERT_GT(mdat, 0u);
      reserved_obu[mdat + 8] = 0x02;  // type 0, with a size field
      cases.push_back({kind + "OBU of a reserved type", reserved_obu, false});
    }
    // Flipped bytes all through the file: refused, or loaded as libheif decodes them.
    for (size_t at = 30; at < good.size(); at += good.size() / 23) {
      std::vector<uint8_t> bytes = good;
      bytes[at] ^= 0x5A;
      cases.push_back({kind + "byte " + std::to_string(at) + " flipped", bytes, false});
    }
  }
  if (cases.empty()) GTEST_SKIP() << "libheif has neither an HEVC nor an AV1 encoder on this machine";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("bad.heic");
    test::WriteFileBytes(path, c.bytes);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const test::LoadedImage image = test::LoadImagePath(path);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (c.must_fail) {
      EXPECT_FALSE(image.ok);
    } else if (image.ok) {
      // What loads is what libheif itself makes of the damaged file, never a picture of its own.
      const Reference reference = LibheifDecode(path);
      ASSERT_TRUE(reference.ok) << "loaded a file libheif refuses";
      ASSERT_EQ(image.width, reference.width);
      ASSERT_EQ(image.height, reference.height);
      EXPECT_TRUE(image.rgba == reference.rgba) << "differs from libheif's own decode";
    }
  }
}

// Sequence parameter sets whose coding blocks break the HEVC standard's constraints: refused
// before the HEVC decoder parses them, which would print a line of its own.
TEST_F(HeifDecoderTest, UnsoundSequenceParameterSetsAreRefusedWithoutAWord) {
  struct Case {
    const char* name;
    uint32_t width;
    test::HevcCoding coding;
  };
  const Case cases[] = {
      {"width not a multiple of the smallest coding block", 100, {}},
      {"smallest transform block beyond the smallest coding block", 64, {.min_tb_log2 = 4, .max_tb_log2 = 5}},
      {"largest transform block beyond the coding tree block", 64, {.ctb_log2 = 4, .max_tb_log2 = 5}},
      {"transform hierarchy deeper than the blocks allow", 64, {.depth = 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("sps.heic");
    test::WriteFileBytes(path, test::HostileHeif({test::HeifLayout::kDamagedSps, c.width, 64, c.coding}));
    ::testing::internal::CaptureStderr();
    const test::LoadedImage image = test::LoadImagePath(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(image.ok);
  }
}

TEST_F(HeifDecoderTest, FilesAreRecognisedByContentNotByName) {
  struct Case {
    HeifCodec codec;
    const char* name;
  };
  for (const Case& c : {Case{HeifCodec::kHevc, "IMG_0001.jpg"}, Case{HeifCodec::kAv1, "picture.png"},
                        Case{HeifCodec::kHevc, "no extension"}}) {
    SCOPED_TRACE(c.name);
    if (test::HeifEncoderName(c.codec).empty()) continue;
    const std::string path = dir_.File(c.name);
    ASSERT_TRUE(test::WriteHeifFile(path, QuadrantPicture(40, 30, false), {.codec = c.codec}));
    EXPECT_EQ(DetectImageFormat(path.c_str()), kFormatHeif);
    FinishImageLoad();
    const test::LoadedImage image = test::LoadImagePath(path);
    ASSERT_TRUE(image.ok);
    EXPECT_EQ(image.format, kFormatHeif);
    EXPECT_EQ(image.width, 40);
  }
}

TEST_F(HeifDecoderTest, BrandIsFoundAmongTheCompatibleBrands) {
  SKIP_WITHOUT_ENCODER(HeifCodec::kHevc);
  const std::string path = dir_.File("brands.heic");
  ASSERT_TRUE(test::WriteHeifFile(path, QuadrantPicture(40, 30, false)));
  std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  const uint32_t ftyp = GetBe32(bytes, 0);
  ASSERT_GE(ftyp, 20u);
  // A major brand this decoder does not know, the family's brands after it (as newer phones
  // and other writers put them): found. Without them: refused before libheif reads anything.
  std::memcpy(&bytes[8], "MiHE", 4);
  bool has_known = false;
  for (size_t at = 16; at + 4 <= ftyp; at += 4) {
    has_known = has_known || std::memcmp(&bytes[at], "mif1", 4) == 0 || std::memcmp(&bytes[at], "heic", 4) == 0;
  }
  ASSERT_TRUE(has_known);
  test::WriteFileBytes(path, bytes);
  EXPECT_EQ(test::LoadImagePath(path).format, kFormatHeif);
  for (size_t at = 16; at + 4 <= ftyp; at += 4) std::memcpy(&bytes[at], "MiHE", 4);
  test::WriteFileBytes(path, bytes);
  EXPECT_FALSE(test::LoadImagePath(path).ok);
}

// The fuzz seeds (small HEIC and AVIF files of the layouts above) all load.
TEST(HeifSeedsTest, EveryFuzzSeedLoads) { test::ExpectSeedsLoadAs("heif", kFormatHeif); }

// Writes the fuzz seeds into the source tree; run by hand with --gtest_also_run_disabled_tests.
TEST_F(HeifGridTest, DISABLED_WriteFuzzSeeds) {
  const std::filesystem::path folder = test::FixtureFolder() / "seeds" / "heif";
  std::filesystem::create_directories(folder);
  const Picture alpha = QuadrantPicture(32, 24, true), opaque = QuadrantPicture(32, 24, false);
  EXPECT_TRUE(test::WriteHeifFile((folder / "rgb8.heic").string(), opaque, {.quality = 50}));
  EXPECT_TRUE(test::WriteHeifFile((folder / "alpha.heic").string(), alpha, {.alpha = true, .quality = 50}));
  EXPECT_TRUE(test::WriteHeifFile((folder / "10bit.heic").string(), opaque, {.bits = 10, .quality = 50}));
  EXPECT_TRUE(test::WriteHeifFile((folder / "turned_exif.heic").string(), opaque,
                                  {.orientation = 6, .exif_orientation = 6, .quality = 50}));
  EXPECT_TRUE(test::WriteHeifFile((folder / "rgb8.avif").string(), opaque, {.codec = HeifCodec::kAv1, .quality = 50}));
  EXPECT_TRUE(test::WriteHeifFile((folder / "alpha_mirrored.avif").string(), alpha,
                                  {.codec = HeifCodec::kAv1, .alpha = true, .orientation = 2, .quality = 50}));
  test::WriteFileBytes((folder / "grid.heic").string(), GridHeic(tiles_, kTile, 120, 100));
}

}  // namespace
}  // namespace pixolind
