// SPDX-License-Identifier: GPL-3.0-or-later
// Colour management on load: the source's colour description (an ICC profile or a declared
// space) becomes one conversion to 8-bit sRGB, run on the decoded RGBA rows in place. The only
// module that uses lcms2.
#pragma once

#include <cstdint>
#include <memory>

#include "image/codec_registry.h"
#include "image/vector_level.h"

namespace pixolind {

struct ColourTransform;  // an lcms2 transform; built once per profile and kept for reuse

// What LoadImageFile runs on each decoded frame. Not needed for RGB or grey rows without a
// profile, with a profile that is sRGB in effect, or with one that cannot be used: those
// pictures stay exactly as decoded.
struct SrgbConversion {
  SampleLayout layout = SampleLayout::kRgb;
  std::shared_ptr<const ColourTransform> transform;  // null: CMYK by the plain ink formula
  LabEncoding lab;

  bool Needed() const { return transform || layout == SampleLayout::kCmyk || layout == SampleLayout::kCmykInverted; }
};

// Never fails: a damaged or unsuitable profile gives the conversion the picture would have
// without it.
SrgbConversion PrepareSrgbConversion(const SourceColour& colour);

// Converts RGBA rows (pitch 4 x width) in place; alpha is kept (CMYK rows come out opaque).
// Large pictures are converted in bands of rows, one per core.
void ApplySrgbConversion(const SrgbConversion& conversion, uint8_t* rgba, int32_t width, int32_t height);
// The same on the calling thread only.
void ApplySrgbConversionRows(const SrgbConversion& conversion, uint8_t* rgba, int32_t width, int32_t height);

// Most threads a conversion uses (0: one per core) and the widest vector level it may run
// (every level gives the same bytes).
void SetColourTuning(int32_t max_threads, VectorLevel max_level = VectorLevel::kAvx512);

}  // namespace pixolind
