#include "support/hostile_files.h"

#include <zlib.h>

#include <algorithm>

namespace pixolind::test {

namespace {

void Put16(Bytes* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

void Put32(Bytes* out, uint32_t value) {
  Put16(out, value >> 16);
  Put16(out, value & 0xFFFF);
}

void PutLe16(Bytes* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}

void PutLe32(Bytes* out, uint32_t value) {
  PutLe16(out, value & 0xFFFF);
  PutLe16(out, value >> 16);
}

void Append(Bytes* out, std::initializer_list<uint8_t> bytes) { out->insert(out->end(), bytes); }

void PutPngChunk(Bytes* out, const char* type, const Bytes& data) {
  Put32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  Put32(out, static_cast<uint32_t>(crc32(0, out->data() + start, static_cast<uInt>(out->size() - start))));
}

}  // namespace

Bytes HostileCodestream(const CodestreamLayout& layout) {
  Bytes out;
  Append(&out, {0xFF, 0x4F, 0xFF, 0x51});  // SOC, SIZ
  Put16(&out, 38 + 3 * layout.components);
  Put16(&out, 0);  // capabilities
  Put32(&out, layout.width);
  Put32(&out, layout.height);
  Put32(&out, 0);
  Put32(&out, 0);
  Put32(&out, layout.tile ? layout.tile : layout.width);
  Put32(&out, layout.tile ? layout.tile : layout.height);
  Put32(&out, 0);
  Put32(&out, 0);
  Put16(&out, layout.components);
  for (uint32_t c = 0; c < layout.components; ++c) Append(&out, {7, 1, 1});  // 8-bit, no subsampling
  // COD: layer-resolution order, one layer, no transform; levels, code-block size, 5/3 wavelet.
  auto put_cod = [&](uint32_t cblk_exponent) {
    Append(&out, {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0});
    Append(&out, {static_cast<uint8_t>(layout.levels), static_cast<uint8_t>(cblk_exponent - 2),
                  static_cast<uint8_t>(cblk_exponent - 2), 0, 1});
  };
  put_cod(layout.cblk_exponent);
  // QCD: no quantisation, one exponent a band.
  const uint32_t bands = 3 * layout.levels + 1;
  Append(&out, {0xFF, 0x5C});
  Put16(&out, 3 + bands);
  out.push_back(0x40);
  for (uint32_t b = 0; b < bands; ++b) out.push_back(0x48);
  // One tile-part: SOT, its own COD if any, SOD and empty packets.
  const uint32_t tile_cod = layout.tile_cblk_exponent ? 14 : 0;
  Append(&out, {0xFF, 0x90, 0, 10, 0, 0});
  Put32(&out, 14 + tile_cod + layout.data_bytes);
  Append(&out, {0, 1});
  if (tile_cod) put_cod(layout.tile_cblk_exponent);
  Append(&out, {0xFF, 0x93});
  out.insert(out.end(), layout.data_bytes, 0);
  Append(&out, {0xFF, 0xD9});
  return out;
}

Bytes HostileGif(uint32_t screen_width, uint32_t screen_height, uint32_t frames) {
  Bytes out{'G', 'I', 'F', '8', '9', 'a'};
  PutLe16(&out, screen_width);
  PutLe16(&out, screen_height);
  Append(&out, {0, 0, 0});  // no global colour table
  for (uint32_t f = 0; f < frames; ++f) {
    if (frames > 1) Append(&out, {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0});  // keep the frame, 0.1 s
    Append(&out, {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x80});                // 1 x 1, two-colour local map
    Append(&out, {0, 0, 0, 255, 255, 255});
    Append(&out, {2, 2, 0x44, 0x01, 0});  // clear, index 0, end
  }
  out.push_back(0x3B);
  return out;
}

Bytes HostileJpeg(uint32_t width, uint32_t height, uint32_t components, bool progressive) {
  Bytes out{0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  out.insert(out.end(), 64, 1);  // one quantisation table of ones
  Append(&out, {0xFF, static_cast<uint8_t>(progressive ? 0xC2 : 0xC0)});
  Put16(&out, 8 + 3 * components);
  out.push_back(8);
  Put16(&out, height);
  Put16(&out, width);
  out.push_back(static_cast<uint8_t>(components));
  for (uint32_t c = 0; c < components; ++c) Append(&out, {static_cast<uint8_t>(c + 1), 0x11, 0});
  // DC and AC tables, each a single 1-bit code for symbol 0.
  for (uint8_t table_class : {0x00, 0x10}) {
    Append(&out, {0xFF, 0xC4, 0, 20, table_class, 1});
    out.insert(out.end(), 15, 0);
    out.push_back(0);
  }
  Append(&out, {0xFF, 0xDA});
  Put16(&out, 6 + 2 * components);
  out.push_back(static_cast<uint8_t>(components));
  for (uint32_t c = 0; c < components; ++c) Append(&out, {static_cast<uint8_t>(c + 1), 0x00});
  Append(&out, {0, static_cast<uint8_t>(progressive ? 0 : 63), 0});  // DC only when progressive
  Append(&out, {0x00, 0x00, 0xFF, 0xD9});
  return out;
}

Bytes HostileBmp(int32_t width, int32_t height, uint32_t bit_count) {
  Bytes out{'B', 'M'};
  PutLe32(&out, 54);
  PutLe32(&out, 0);
  PutLe32(&out, 54);  // pixels would start right after the header
  PutLe32(&out, 40);
  PutLe32(&out, static_cast<uint32_t>(width));
  PutLe32(&out, static_cast<uint32_t>(height));
  PutLe16(&out, 1);
  PutLe16(&out, bit_count);
  for (int i = 0; i < 6; ++i) PutLe32(&out, 0);
  return out;
}

Bytes HostilePng(uint32_t width, uint32_t height, int colour_type, int bit_depth, uint32_t data_bytes) {
  Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes header;
  Put32(&header, width);
  Put32(&header, height);
  Append(&header, {static_cast<uint8_t>(bit_depth), static_cast<uint8_t>(colour_type), 0, 0, 0});
  PutPngChunk(&out, "IHDR", header);
  // The start of the stream of an all-zero picture: enough rows for `data_bytes` of output.
  const int channels = colour_type == 2 ? 3 : colour_type == 6 ? 4 : colour_type == 4 ? 2 : 1;
  const size_t row = 1 + (static_cast<size_t>(width) * channels * bit_depth + 7) / 8;
  const size_t raw_bytes = std::min<size_t>(row * height, size_t{4} << 20);
  const Bytes raw(raw_bytes, 0);
  uLongf packed_bytes = compressBound(static_cast<uLong>(raw_bytes));
  Bytes packed(packed_bytes);
  compress2(packed.data(), &packed_bytes, raw.data(), static_cast<uLong>(raw_bytes), 9);
  packed.resize(std::min<size_t>(packed_bytes, data_bytes));
  PutPngChunk(&out, "IDAT", packed);
  return out;
}

Bytes HostileTiff(uint32_t width, uint32_t height, uint32_t data_bytes) {
  constexpr uint32_t kEntries = 9;
  constexpr uint32_t kBitsAt = 8 + 2 + 12 * kEntries + 4;  // after the directory
  constexpr uint32_t kDataAt = kBitsAt + 6;
  Bytes out{'I', 'I', 42, 0};
  PutLe32(&out, 8);
  PutLe16(&out, kEntries);
  auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
    PutLe16(&out, tag);
    PutLe16(&out, type);
    PutLe32(&out, count);
    if (type == 3 && count == 1) {
      PutLe16(&out, value);
      PutLe16(&out, 0);
    } else {
      PutLe32(&out, value);
    }
  };
  entry(256, 4, 1, width);
  entry(257, 4, 1, height);
  entry(258, 3, 3, kBitsAt);  // 8, 8, 8
  entry(259, 3, 1, 8);        // deflate
  entry(262, 3, 1, 2);        // RGB
  entry(273, 4, 1, kDataAt);
  entry(277, 3, 1, 3);
  entry(278, 4, 1, height);  // one strip
  entry(279, 4, 1, data_bytes);
  PutLe32(&out, 0);  // no further directory
  for (int i = 0; i < 3; ++i) PutLe16(&out, 8);
  // The start of the stream of an all-zero picture.
  const Bytes raw(size_t{1} << 20, 0);
  uLongf packed_bytes = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(packed_bytes);
  compress2(packed.data(), &packed_bytes, raw.data(), static_cast<uLong>(raw.size()), 9);
  packed.resize(data_bytes, 0);
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

Bytes HostileWebp(uint32_t width, uint32_t height, uint32_t data_bytes) {
  const uint32_t chunk = 5 + data_bytes;
  Bytes out{'R', 'I', 'F', 'F'};
  PutLe32(&out, 4 + 8 + chunk + (chunk & 1));
  out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  PutLe32(&out, chunk);
  out.push_back(0x2F);
  PutLe32(&out, (width - 1) | (height - 1) << 14);  // no alpha, version 0
  out.insert(out.end(), data_bytes + (chunk & 1), 0);
  return out;
}

std::vector<HostileFile> HostileFileSet(int scale) {
  const int s = std::clamp(scale, 1, 3) - 1;
  auto pick = [s](uint32_t a, uint32_t b, uint32_t c) { return s == 0 ? a : s == 1 ? b : c; };
  std::vector<HostileFile> set;
  const uint32_t j2k_big = pick(4096, 16384, 32767);
  set.push_back({"j2k_4comp_cblk64", HostileCodestream({j2k_big, j2k_big, 4, 6, 0, 0, 4})});
  const uint32_t j2k_small_blocks = pick(1024, 4096, 32767);
  set.push_back({"j2k_3comp_cblk4", HostileCodestream({j2k_small_blocks, j2k_small_blocks, 3, 2, 0, 0, 3})});
  set.push_back({"j2k_3comp_cblk4_levels5", HostileCodestream({j2k_small_blocks, j2k_small_blocks, 3, 2, 5, 0, 18})});
  set.push_back(
      {"j2k_3comp_tile_cod_cblk4", HostileCodestream({j2k_small_blocks, j2k_small_blocks, 3, 6, 0, 0, 3, 2})});
  const uint32_t j2k_tiled = pick(8192, 16384, 32767);
  set.push_back({"j2k_3comp_tiles64", HostileCodestream({j2k_tiled, j2k_tiled, 3, 6, 0, 64, 3})});
  const uint32_t j2k_grey = pick(2048, 8192, 32767);
  set.push_back({"j2k_1comp", HostileCodestream({j2k_grey, j2k_grey, 1, 6, 0, 0, 1})});
  const uint32_t screen = pick(4096, 8192, 32767);
  set.push_back({"gif_big_screen", HostileGif(screen, screen, 1)});
  const uint32_t animated = pick(2048, 4096, 8192);
  set.push_back({"gif_many_frames", HostileGif(animated, animated, 30)});
  const uint32_t progressive = pick(2048, 4096, 32767);
  set.push_back({"jpeg_progressive", HostileJpeg(progressive, progressive, 3, true)});
  const uint32_t baseline = pick(4096, 16384, 32767);
  set.push_back({"jpeg_baseline", HostileJpeg(baseline, baseline, 3, false)});
  const auto bmp = static_cast<int32_t>(pick(4096, 16384, 32767));
  set.push_back({"bmp_no_pixels", HostileBmp(bmp, bmp, 24)});
  const uint32_t png = pick(4096, 16384, 32767);
  set.push_back({"png_truncated_rgba", HostilePng(png, png, 6, 8, 200)});
  const uint32_t png_bits = pick(8192, 16384, 32767);
  set.push_back({"png_truncated_1bit", HostilePng(png_bits, png_bits, 0, 1, 200)});
  const uint32_t tiff = pick(4096, 16384, 32767);
  set.push_back({"tiff_deflate_short_strip", HostileTiff(tiff, tiff, 200)});
  const uint32_t webp = pick(4096, 8192, 16383);
  set.push_back({"webp_lossless_header", HostileWebp(webp, webp, 16)});
  return set;
}

std::vector<HostileFile> BoundaryFileSet() {
  return {
      {"j2k_4comp_cblk64_at_floor", HostileCodestream({1024, 1024, 4, 6, 0, 0, 4})},
      {"j2k_3comp_cblk4_at_floor", HostileCodestream({256, 256, 3, 2, 5, 0, 18})},
      {"gif_screen_at_floor", HostileGif(1024, 1024, 1)},
      {"gif_frames_at_floor", HostileGif(181, 181, 32)},
      {"jpeg_progressive_at_floor", HostileJpeg(1024, 1024, 3, true)},
      {"jpeg_baseline_at_floor", HostileJpeg(1024, 1024, 3, false)},
      {"bmp_no_pixels_at_floor", HostileBmp(1024, 1024, 24)},
      {"png_truncated_at_floor", HostilePng(1024, 1024, 6, 8, 200)},
      // Beyond the floor, as far as the proportion to the data allows.
      {"j2k_4comp_in_proportion", HostileCodestream({1344, 1344, 4, 6, 0, 0, 880})},
      {"png_1bit_in_proportion", HostilePng(4096, 1800, 0, 1, 900)},
  };
}

}  // namespace pixolind::test
