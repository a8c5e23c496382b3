// SPDX-License-Identifier: GPL-3.0-or-later
// The containers' side of carrying metadata: where a source file keeps its Exif, XMP and
// Photoshop (IPTC) blocks, a bounded check of an Exif block's TIFF structure, and the
// insertion of blocks into a JPEG, PNG or WebP file the encoders wrote. Plain byte work: the
// blocks' contents are read and written by codecs/metadata.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pixolind {

// The metadata blocks of a source file. The views point into the file's bytes or into the
// copies held here (HEIF items may be spread over several extents), so the record stays where
// it was filled.
struct MetadataBlocks {
  MetadataBlocks() = default;
  MetadataBlocks(const MetadataBlocks&) = delete;
  MetadataBlocks& operator=(const MetadataBlocks&) = delete;

  std::string_view exif;       // a TIFF structure ("II*\0" or "MM\0*")
  std::string_view xmp;        // an XMP packet
  std::string_view photoshop;  // Photoshop image resources (JPEG APP13), which may hold IPTC
  bool exif_is_file = false;   // a TIFF source: the structure describes its picture too
  std::string held_exif;
  std::string held_xmp;
  std::string held_photoshop;
};

// Blocks larger than this are not carried (in any container).
inline constexpr size_t kMaxMetadataBlock = size_t{16} << 20;

// Finds the blocks of a JPEG, PNG, WebP, HEIF (HEIC, AVIF) or TIFF file by its content. Every
// read is bounded by the data; a block that cannot be read whole is left out.
void FindMetadataBlocks(const uint8_t* data, size_t size, MetadataBlocks* blocks);

// What a TIFF structure holds, counted by CheckTiffStructure.
struct TiffTally {
  uint64_t entries = 0;
  uint64_t value_bytes = 0;
};

// True when every directory reachable from the header (the chain of images, Exif, GPS and
// interoperability directories, sub-images) lies inside the data, no directory is reached twice
// and every value lies inside the data: the checks a damaged or hostile block (loops, counts in
// the billions, offsets outside) fails before a parser spends time or memory on it.
bool CheckTiffStructure(const uint8_t* data, size_t size, TiffTally* tally);

// The blocks to write into an output file; empty ones are left out.
struct MetadataPayload {
  std::string exif;       // a TIFF structure
  std::string xmp;        // an XMP packet
  std::string photoshop;  // Photoshop image resources (JPEG only)
  bool empty() const { return exif.empty() && xmp.empty() && photoshop.empty(); }
};

// Output containers.
enum class MetadataContainer { kNone, kJpeg, kPng, kWebp };

// The largest block each container takes in one piece (JPEG segments hold under 64 KiB).
size_t MaxExifBytes(MetadataContainer container);
size_t MaxXmpBytes(MetadataContainer container);
size_t MaxPhotoshopBytes(MetadataContainer container);

// Inserts the payload into the bytes of an encoded file: JPEG APP1 (Exif, XMP) and APP13 after
// SOI and a JFIF APP0; PNG eXIf and an iTXt "XML:com.adobe.xmp" after IHDR; WebP EXIF and XMP
// chunks after the image, with a VP8X header of `width` x `height`. False when the bytes are not
// such a file or a block does not fit its container; `file` is then unchanged.
bool InsertMetadata(std::string* file, MetadataContainer container, const MetadataPayload& payload, int32_t width,
                    int32_t height);

}  // namespace pixolind
