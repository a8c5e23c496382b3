// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/jpeg_fixtures.h"

#include <csetjmp>
#include <cstdlib>

#include "support/jpeg_error_jump.h"

namespace pixolind::test {

namespace {

// Kept free of C++ objects with destructors: libjpeg longjmps out of it on error.
bool CompressJpeg(const JpegOptions* o, int width, int height, const uint8_t* samples, unsigned char** out,
                  unsigned long* out_size) {
  jpeg_compress_struct cinfo;
  JpegErrorJump error;
  cinfo.err = UseJpegErrorJump(&error);
  // Errors raised by the libjpeg calls below come back here as a second, nonzero return from
  // setjmp, so it has to run before jpeg_create_compress.
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = o->components;
  cinfo.in_color_space = o->in_space;
  // Reads in_color_space to choose the file's colour space and sampling, so the input fields must
  // be set before it and the overrides must follow it.
  jpeg_set_defaults(&cinfo);
  if (o->set_space) jpeg_set_colorspace(&cinfo, o->file_space);
  jpeg_set_quality(&cinfo, o->quality, TRUE);
  // By default a YCbCr file has 2x2 sampling for component 0 and 1x1 for the others; lowering
  // component 0 to 1x1 makes all three equal.
  if (o->full_chroma) cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
  if (o->progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
  if (o->app1) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, o->app1, static_cast<unsigned>(o->app1_length));
  if (o->icc) jpeg_write_icc_profile(&cinfo, o->icc, static_cast<unsigned>(o->icc_length));
  const size_t row_bytes = static_cast<size_t>(width) * o->components;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples + row_bytes * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::vector<uint8_t> MakeJpeg(const JpegOptions& options, int width, int height, const std::vector<uint8_t>& samples) {
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> bytes;
  if (CompressJpeg(&options, width, height, samples.data(), &out, &size)) bytes.assign(out, out + size);
  // With out starting as null, jpeg_mem_dest allocates the buffer with malloc and leaves freeing
  // it to the caller.
  std::free(out);
  return bytes;
}

}  // namespace pixolind::test
