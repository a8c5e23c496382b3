// SPDX-License-Identifier: GPL-3.0-or-later
// Metadata carried from a source picture into its shrunk output: Exif, XMP and IPTC read from
// JPEG, PNG, WebP, HEIF and TIFF sources and written into JPEG, PNG and WebP outputs. The
// only user of exiv2. Nothing here stops a picture from shrinking: metadata that cannot be read
// safely (damaged, hostile, beyond the load's memory budget) is left out, and no exception
// leaves these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codecs/metadata_blocks.h"

namespace pixolind {

// What a shrink carries over (the setting's values).
enum class MetadataMode : int64_t {
  kNone = 0,        // nothing: the output holds only its picture
  kAll = 1,         // Exif, XMP and IPTC
  kNoLocation = 2,  // all but GPS and the XMP and IPTC place fields
};

// The container an encoder's output is (kNone for formats that hold no metadata).
MetadataContainer MetadataContainerOf(uint32_t format_id);

// The source's metadata made true for its output: orientation 1 (the pixels are turned
// already), the pixel dimensions of `width` x `height`, no thumbnail or preview, no tags that
// describe the source's own pixel layout, sRGB; location removed for kNoLocation. Blocks that
// do not fit the container in one piece are left out (a JPEG's Exif first loses its maker
// note). IPTC goes into JPEG as it is; PNG and WebP take its fields as XMP where the XMP does
// not have them already. Empty for kNone, kNone containers and sources without metadata.
MetadataPayload CarriedMetadata(const std::string& source, MetadataMode mode, MetadataContainer container,
                                int32_t width, int32_t height);
// The same from a source's bytes in memory.
MetadataPayload CarriedMetadataOfBytes(const uint8_t* data, size_t size, MetadataMode mode, MetadataContainer container,
                                       int32_t width, int32_t height);

// Writes the payload into the encoded file `path`. True when written, when there was nothing
// to write, and when the file is not of the container (left as it is); false when the file
// could not be read or rewritten.
bool WriteMetadataIntoFile(const std::string& path, MetadataContainer container, const MetadataPayload& payload,
                           int32_t width, int32_t height);

// Tags as exiv2 reads them from a file by its own readers, by key ("Exif.Image.Make",
// "Xmp.dc.creator", "Iptc.Application2.City") with their values as text; the first of repeated
// keys. Empty when the file cannot be read. For tests and checks of written files.
std::map<std::string, std::string> ReadMetadataTags(const std::string& path);

using MetadataTags = std::vector<std::pair<std::string, std::string>>;
// Writes the tags (keys as above, values as exiv2 parses them: "6", "12/1 30/1 0/1") into a
// JPEG, PNG, WebP or TIFF file with exiv2's own writers. For fixtures.
bool WriteMetadataTags(const std::string& path, const MetadataTags& tags);
// The Exif and XMP tags as a TIFF structure (little-endian) and an XMP packet, for fixtures of
// containers exiv2 does not write (HEIF).
MetadataPayload EncodeMetadataTags(const MetadataTags& tags);

}  // namespace pixolind
