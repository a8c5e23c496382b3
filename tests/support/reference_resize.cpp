// SPDX-License-Identifier: GPL-3.0-or-later
// Plain smooth and raw resize: weights per axis, two passes through a full intermediate
// picture, no vectors and no threads.
#include "support/reference_resize.h"

#include <cmath>

namespace pixolind::test {

namespace {

// Resizes RGBA pictures in plain double arithmetic, either by filtering along one axis after the
// other or by picking one source pixel for each output pixel. For the smooth way,
// ReferenceContributions gives each output position a clamped window of source indices with kernel
// weights, and the row and column passes sum source bytes with them. Both passes round to bytes,
// so their order affects the result. The kernel expects a distance of zero or more; its two pieces
// meet at 1/18 when x is 1.
double Kernel(double x) {
  const double inner_a = 7.0 / 6.0;
  const double inner_b = -2.0;
  const double inner_c = 8.0 / 9.0;
  const double outer_a = -7.0 / 18.0;
  const double outer_b = 2.0;
  const double outer_c = -10.0 / 3.0;
  const double outer_d = 16.0 / 9.0;
  if (x < 1.0) {
    double left = inner_a * x + inner_b;
    double square = x * x;
    return left * square + inner_c;
  }
  if (x < 2.0) return ((outer_a * x + outer_b) * x + outer_c) * x + outer_d;
  return 0.0;
}

// The kernel dips below zero in its outer part, so a sum can fall outside 0..255 and must be
// clamped before the cast. Adding 0.5 first makes 99.6 come out as 100.
unsigned char RoundToByte(double sum) {
  int value = (int)(sum + 0.5);
  if (value < 0) value = 0;
  if (value > 255) value = 255;
  return (unsigned char)value;
}

// Horizontal pass: every row of src (width in_w) into dst (width out_w).
void ResampleRows(const uint8_t* src, int in_w, int rows, uint8_t* dst, int out_w) {
  std::vector<ReferenceContribution> contributions = ReferenceContributions(out_w, in_w);
  for (int y = 0; y < rows; y++) {
    for (int i = 0; i < out_w; i++) {
      const ReferenceContribution& c = contributions[i];
      for (int channel = 0; channel < 4; channel++) {
        double sum = 0.0;
        for (int k = c.first; k <= c.last; k++) {
          double byte = src[((size_t)y * in_w + k) * 4 + channel];
          sum = sum + byte * c.weights[k - c.first];
        }
        dst[((size_t)y * out_w + i) * 4 + channel] = RoundToByte(sum);
      }
    }
  }
}

// Vertical pass: every column of src (height in_h) into dst (height out_h).
void ResampleColumns(const uint8_t* src, int columns, int in_h, uint8_t* dst, int out_h) {
  std::vector<ReferenceContribution> contributions = ReferenceContributions(out_h, in_h);
  for (int x = 0; x < columns; x++) {
    for (int i = 0; i < out_h; i++) {
      const ReferenceContribution& c = contributions[i];
      for (int channel = 0; channel < 4; channel++) {
        double sum = 0.0;
        for (int k = c.first; k <= c.last; k++) {
          double byte = src[((size_t)k * columns + x) * 4 + channel];
          sum = sum + byte * c.weights[k - c.first];
        }
        dst[((size_t)i * columns + x) * 4 + channel] = RoundToByte(sum);
      }
    }
  }
}

}  // namespace

std::vector<ReferenceContribution> ReferenceContributions(int out_count, int in_count) {
  double scale = (double)out_count / (double)in_count;
  double support;
  double filter_scale;
  if (scale < 1.0) {
    // Shrinking stretches the kernel over more source pixels: halving gives support 4 and
    // filter_scale 0.5, which maps distances up to 4 back onto 0..2.
    support = 2.0 / scale;
    filter_scale = scale;
  } else {
    support = 2.0;
    filter_scale = 1.0;
  }
  int n = 2 * (int)std::ceil(support) + 1;
  std::vector<ReferenceContribution> result(out_count);
  for (int i = 0; i < out_count; i++) {
    // Lines up pixel centres rather than corners: from 4 pixels to 2, output 0 lands at 0 / 0.5 +
    // (1 - 0.5) = 0.5, midway between sources 0 and 1.
    double centre = (double)i / scale + (0.5 / scale - 0.5);
    int first = (int)std::floor(centre - support);
    if (first < 0) first = 0;
    int last = (int)std::ceil(centre + support);
    if (last > in_count - 1) last = in_count - 1;
    // Centre 10.3 with support 2 spans 8..13, one more than n = 5 indices allow. Index 8 lies 2.3
    // away, where the kernel is zero, so dropping it loses nothing.
    if (last - first >= n) first = first + 1;
    ReferenceContribution& c = result[i];
    c.first = first;
    c.last = last;
    double sum = 0.0;
    for (int k = first; k <= last; k++) {
      double x = std::fabs((centre - (double)k) * filter_scale);
      double weight = Kernel(x) * filter_scale;
      c.weights.push_back(weight);
      sum = sum + weight;
    }
    // Windows cut off at a picture edge lose weight; dividing by the sum keeps flat colours flat
    // there.
    if (sum != 1.0 && sum > 0.0) {
      for (double& weight : c.weights) weight = weight / sum;
    }
  }
  return result;
}

std::vector<uint8_t> ReferenceResizeSmooth(const uint8_t* src, int width, int height, int new_width, int new_height) {
  std::vector<uint8_t> middle((size_t)new_width * height * 4 + (size_t)width * new_height * 4);
  std::vector<uint8_t> out((size_t)new_width * new_height * 4);
  // Takes the order with the smaller intermediate picture, rows first on a tie. From 100 x 50 to
  // 200 x 25 that is columns first: 2500 pixels instead of 10000.
  if ((long long)new_width * height > (long long)width * new_height) {
    ResampleColumns(src, width, height, middle.data(), new_height);
    ResampleRows(middle.data(), width, new_height, out.data(), new_width);
  } else {
    ResampleRows(src, width, height, middle.data(), new_width);
    ResampleColumns(middle.data(), new_width, height, out.data(), new_height);
  }
  return out;
}

std::vector<uint8_t> ReferenceResizeRaw(const uint8_t* src, int width, int height, int new_width, int new_height) {
  std::vector<uint8_t> out((size_t)new_width * new_height * 4);
  // Steps are 16.16 fixed point, truncated. From 4 columns to 2 the step is 131072, and starting
  // half a step in picks columns 1 and 3.
  int x_step = (int)(65536.0 / ((double)new_width / (double)width));
  int y_step = (int)(65536.0 / ((double)new_height / (double)height));
  for (int r = 0; r < new_height; r++) {
    int source_row = (r * y_step + y_step / 2) >> 16;
    for (int c = 0; c < new_width; c++) {
      int source_column = (x_step / 2 + c * x_step) >> 16;
      for (int channel = 0; channel < 4; channel++) {
        out[((size_t)r * new_width + c) * 4 + channel] =
            src[((size_t)source_row * width + source_column) * 4 + channel];
      }
    }
  }
  return out;
}

}  // namespace pixolind::test
