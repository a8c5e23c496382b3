// SPDX-License-Identifier: GPL-3.0-or-later
// Plain palette quantiser: one neuron after another, one sample after another, one pixel
// after another, all in the order the rules give them.
#include "support/reference_quantizer.h"

#include <cmath>

namespace pixolind::test {

namespace {

// ReferenceGammaTable raises to 1 / kGamma and Unbias to kGamma, so the two undo each other apart
// from rounding.
const double kGamma = 1.8;

// State shared by the training, sorting and search steps. Only the first size entries of the
// per-neuron arrays are in use. The channel order differs between neuron and colour_map, so
// channel 1 is blue in one and green in the other. radpower has 33 entries because the neighbour
// distance runs up to and including 32.
struct Network {
  int size = 0;
  double neuron[256][4] = {};  // A, B, G, R
  double bias[256] = {};
  double freq[256] = {};
  double radpower[33] = {};
  int index[256] = {};
  int colour_map[256][4] = {};  // R, G, B, A in gamma space
  std::vector<double> g;
};

// Turns a gamma-space value back into a plain byte. 174 gives about 128.7 and so 128; 255 gives
// 256, which the cap brings back to 255.
int Unbias(double v) {
  if (v < 0) return 0;
  int value = (int)std::floor(std::pow(v / 255.0, kGamma) * 255.0 / 255.0 * 256.0);
  return value > 255 ? 255 : value;
}

// Alpha is never put through the gamma table, so it is only rescaled: 128 gives 128.5 and so 128,
// and 255 is capped.
int UnbiasAlpha(double v) {
  if (v < 0) return 0;
  int value = (int)std::floor(v / 255.0 * 256.0);
  return value > 255 ? 255 : value;
}

// Finds the nearest neuron and the nearest after subtracting bias, and returns the second. The
// first one is charged for its win, so a neuron that wins often gets a falling bias and loses
// later contests, while neglected ones catch up. Ties go to the lower index.
int Contest(Network& net, const double s[4]) {
  // Colour counts less the more transparent the sample is: w is 1 at alpha 255, about 0.75 at 128
  // and 0 at 0, where only the alpha difference decides.
  double t = 1.0 - s[0] / 255.0;
  double w = 1.0 - t * t;
  double bestd = 1073741824.0;
  double bestbiasd = bestd;
  int bestpos = 0;
  int bestbiaspos = 0;
  for (int j = 0; j < net.size; j++) {
    double* n = net.neuron[j];
    double dist = std::fabs(n[1] - s[1]) + std::fabs(n[3] - s[3]);
    dist = dist + std::fabs(n[2] - s[2]);
    dist = w * dist + std::fabs(n[0] - s[0]);
    if (dist < bestd) {
      bestd = dist;
      bestpos = j;
    }
    double biasdist = dist - net.bias[j];
    if (biasdist < bestbiasd) {
      bestbiasd = biasdist;
      bestbiaspos = j;
    }
    // Each neuron loses 1/1024 of its freq and the nearest gains 1/1024 below. As the freqs start
    // with a sum of 1, that sum holds, and the biases keep a sum of 0, apart from rounding.
    double betafreq = net.freq[j] / 1024.0;
    net.freq[j] -= betafreq;
    net.bias[j] += betafreq * 1024.0;
  }
  net.freq[bestpos] += 1.0 / 1024.0;
  net.bias[bestpos] -= 1.0;
  return bestbiaspos;
}

void Learn(Network& net, const uint8_t* pixels, unsigned int byte_count, int sample_factor) {
  int alphadec = 30 + (sample_factor - 1) / 3;
  unsigned int samplepixels = byte_count / (4 * sample_factor);
  // Gives about 100 cooling steps over the run; the minimum of 1 keeps i % delta from dividing by
  // zero on small pictures.
  unsigned int delta = samplepixels >= 100 ? samplepixels / 100 : 1;
  // These are the values the formula at the end of the loop gives for alpha 1024 and rad 32. For i
  // = 1 the integer division gives 255, so a neighbour moves 255/256 of the way to the sample.
  for (int i = 0; i < 32; i++) net.radpower[i] = 1024.0 * ((1024 - i * i) / 4);
  net.radpower[32] = 0;
  unsigned int step;
  // The step is a prime number of pixels that does not divide the byte count, so the walk reaches
  // every pixel before repeating one. A 499 x 1 picture has 1996 bytes, a multiple of 499, and
  // takes 491 instead. The factor 4 keeps pos on a pixel boundary.
  if (byte_count % 499 != 0) {
    step = 4 * 499;
  } else if (byte_count % 491 != 0) {
    step = 4 * 491;
  } else if (byte_count % 487 != 0) {
    step = 4 * 487;
  } else {
    step = 4 * 503;
  }
  double radius = 32.0;
  int rad = 32;
  double alpha = 1024.0;
  unsigned int pos = 0;
  for (unsigned int i = 1; i <= samplepixels; i++) {
    const uint8_t* p = pixels + pos;
    double s[4] = {0, 0, 0, 0};
    // A fully transparent pixel trains as all zeros, whatever colour it stores; Search treats it
    // the same way.
    if (p[3] != 0) {
      s[0] = p[3];
      s[1] = net.g[p[2]];
      s[2] = net.g[p[1]];
      s[3] = net.g[p[0]];
    }
    int j = Contest(net, s);
    for (int c = 0; c < 4; c++) {
      double* n = &net.neuron[j][c];
      *n = *n - (*n - s[c]) * alpha / 1024.0;
    }
    if (rad > 0) {
      for (int d = 1; d <= rad; d++) {
        for (int k : {j + d, j - d}) {
          if (k < 0 || k >= net.size) continue;
          for (int c = 0; c < 4; c++) {
            double* n = &net.neuron[k][c];
            *n = *n - (*n - s[c]) * net.radpower[d] / 262144.0;
          }
        }
      }
    }
    // The wrap is a loop because the step can be several times the data: with 400 bytes, 1996
    // comes down to 396 after four subtractions.
    pos += step;
    while (pos >= byte_count) pos -= byte_count;
    if (i % delta == 0) {
      alpha -= alpha / alphadec;
      radius -= radius / 30.0;
      rad = (int)std::floor(radius);
      // Below 2 the neighbours are left alone and only the winning neuron moves.
      if (rad < 2) rad = 0;
      if (rad > 0) {
        for (int k = 0; k < rad; k++) {
          // The pull falls off with the square of the distance, using integer division: for rad 2
          // and k = 1 the factor is 256 * 3 / 4 = 192, three quarters of alpha's full strength.
          net.radpower[k] = std::floor(alpha * (double)((256 * (rad * rad - k * k)) / (rad * rad)));
        }
      }
    }
  }
}

// Fills the search map, sorts it by green, indexes it and writes the palette. The palette is
// written last so that its order matches the sorted map and an index from Search fits both.
void UnbiasSortIndex(Network& net, uint8_t* palette) {
  for (int j = 0; j < net.size; j++) {
    net.colour_map[j][0] = (int)net.g[Unbias(net.neuron[j][3])];
    net.colour_map[j][1] = (int)net.g[Unbias(net.neuron[j][2])];
    net.colour_map[j][2] = (int)net.g[Unbias(net.neuron[j][1])];
    net.colour_map[j][3] = UnbiasAlpha(net.neuron[j][0]);
  }
  // Selection sort on green. The neurons are swapped along with the map because the palette is
  // computed from them afterwards; freq and bias are no longer needed.
  for (int i = 0; i < net.size; i++) {
    int smallpos = i;
    for (int j = i + 1; j < net.size; j++) {
      if (net.colour_map[j][1] < net.colour_map[smallpos][1]) smallpos = j;
    }
    for (int c = 0; c < 4; c++) {
      std::swap(net.colour_map[i][c], net.colour_map[smallpos][c]);
      std::swap(net.neuron[i][c], net.neuron[smallpos][c]);
    }
  }
  // For each green value, index holds where Search starts: the middle of the run with that green,
  // or the next higher entry where no entry has it. With greens 10, 10, 10, 40, index[10] is (0 +
  // 3) / 2 = 1, index[11] to index[39] are 3, and greens above 40 use the last entry.
  int previouscol = 0;
  int startpos = 0;
  for (int i = 0; i < net.size; i++) {
    int green = net.colour_map[i][1];
    if (green != previouscol) {
      net.index[previouscol] = (startpos + i) / 2;
      for (int j = previouscol + 1; j < green; j++) net.index[j] = i;
      previouscol = green;
      startpos = i;
    }
  }
  net.index[previouscol] = (startpos + net.size - 1) / 2;
  for (int j = previouscol + 1; j < 256; j++) net.index[j] = net.size - 1;
  for (int j = 0; j < net.size; j++) {
    palette[4 * j] = (uint8_t)Unbias(net.neuron[j][3]);
    palette[4 * j + 1] = (uint8_t)Unbias(net.neuron[j][2]);
    palette[4 * j + 2] = (uint8_t)Unbias(net.neuron[j][1]);
    palette[4 * j + 3] = (uint8_t)UnbiasAlpha(net.neuron[j][0]);
  }
}

// Walks up and down from the index of the pixel's green, one entry each way in turn; a
// direction ends at the first entry whose green part alone exceeds the best distance.
int Search(const Network& net, int r, int g, int b, int a) {
  int cr = 0, cg = 0, cb = 0;
  if (a != 0) {
    cr = (int)net.g[r];
    cg = (int)net.g[g];
    cb = (int)net.g[b];
  }
  // Same alpha weighting as in Contest, but the distances here are squared.
  double t = 1.0 - a / 255.0;
  double w = 1.0 - t * t;
  double bestd = 1073741824.0;
  int best = 0;
  int up = net.index[cg];
  int down = up - 1;
  bool up_open = true;
  bool down_open = true;
  while ((up_open && up < net.size) || (down_open && down >= 0)) {
    for (int direction = 0; direction < 2; direction++) {
      int& k = direction == 0 ? up : down;
      bool& open = direction == 0 ? up_open : down_open;
      if (!open || k < 0 || k >= net.size) continue;
      const int* e = net.colour_map[k];
      double green_part = w * ((e[1] - cg) * (e[1] - cg));
      // The map is sorted by green, so entries further along in this direction cannot have a
      // smaller green part and cannot win.
      if (green_part > bestd) {
        open = false;
        continue;
      }
      double dist = green_part + w * ((e[0] - cr) * (e[0] - cr)) + w * ((e[2] - cb) * (e[2] - cb)) +
                    (double)((e[3] - a) * (e[3] - a));
      // On a tie the entry met first stays, and the upward one is tried first in each round.
      if (dist < bestd) {
        bestd = dist;
        best = k;
      }
      k += direction == 0 ? 1 : -1;
    }
  }
  return best;
}

int Clamp255(int v) { return v <= 0 ? 0 : (v >= 255 ? 255 : v); }
int ClampAdjusted(int v) { return v <= 0 ? 0 : (v >= 256 ? 255 : v); }

}  // namespace

// Maps a plain byte to gamma space, rounded to a whole number: 128 becomes 174.
std::vector<double> ReferenceGammaTable() {
  std::vector<double> g(256);
  for (int i = 0; i < 256; i++) g[i] = std::round(255.0 * std::pow(i / 255.0, 1.0 / kGamma));
  return g;
}

ReferenceQuantized ReferenceQuantize(const uint8_t* rgba, int width, int height, int depth, bool dither) {
  ReferenceQuantized result;
  int pixel_count = width * height;
  // Larger pictures are sampled more thinly: 1000 x 1000 pixels give 3 + 1 = 4, so a quarter of
  // the pixels train the network.
  int sample_factor = pixel_count / 262144 + 1;
  if (sample_factor > 10) sample_factor = 10;
  // Dithering writes error into pixels still to be read, so it works on a copy and leaves the
  // caller's data unchanged.
  std::vector<uint8_t> pixels(rgba, rgba + (size_t)pixel_count * 4);
  result.indices.assign(pixel_count, 0);
  // Two colours need no training: a weighted brightness above 160 picks white. Pure green gives
  // about 182 and index 1, pure red about 54 and index 0. The dither flag has no effect here.
  if (depth == 1) {
    result.palette = {0, 0, 0, 0, 255, 255, 255, 0};
    for (int i = 0; i < pixel_count; i++) {
      const uint8_t* p = &pixels[(size_t)i * 4];
      result.indices[i] = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2] > 160 ? 1 : 0;
    }
    return result;
  }

  Network* net = new Network;
  // The fixed arrays hold 256 entries and the indices are bytes, so depth must not exceed 8.
  net->size = 1 << depth;
  net->g = ReferenceGammaTable();
  for (int j = 0; j < net->size; j++) {
    // Starts the neurons on an even grey ramp: with 16 of them, neuron 1 takes the gamma value of
    // 16. Alpha starts at 0, 16 and so on up to 240, then stays at 255.
    double v = net->g[256 * j / net->size];
    net->neuron[j][1] = v;
    net->neuron[j][2] = v;
    net->neuron[j][3] = v;
    net->neuron[j][0] = j <= 15 ? 16 * j : 255;
    net->freq[j] = 1.0 / net->size;
    net->bias[j] = 0;
  }
  Learn(*net, pixels.data(), (unsigned int)pixel_count * 4u, sample_factor);
  result.palette.assign((size_t)net->size * 4, 0);
  UnbiasSortIndex(*net, result.palette.data());

  int error[4] = {0, 0, 0, 0};
  for (int y = 0; y < height; y++) {
    uint8_t* row = &pixels[(size_t)y * width * 4];
    // On the last row next is the row itself, so the shares written below land in the current row.
    uint8_t* next = &pixels[(size_t)(y + 1 < height ? y + 1 : y) * width * 4];
    for (int x = 0; x < width; x++) {
      uint8_t* p = row + x * 4;
      if (!dither) {
        result.indices[(size_t)y * width + x] = (uint8_t)Search(*net, p[0], p[1], p[2], p[3]);
        continue;
      }
      int adjusted[4];
      // The error is palette entry minus pixel, so it is subtracted to push the next choice the
      // other way.
      for (int c = 0; c < 4; c++) adjusted[c] = ClampAdjusted(p[c] - error[c]);
      int index = Search(*net, adjusted[0], adjusted[1], adjusted[2], adjusted[3]);
      result.indices[(size_t)y * width + x] = (uint8_t)index;
      const uint8_t* entry = &result.palette[(size_t)index * 4];
      int top = entry[3] > p[3] ? entry[3] : p[3];
      // Colour error is scaled by the larger of the two alphas: 255 keeps it whole, 128 gives t =
      // 192, and 0 drops it.
      int t = 255 - (255 - top) * (255 - top) / 255;
      int d[4];
      for (int c = 0; c < 3; c++) d[c] = (entry[c] - p[c]) * t / 255;
      d[3] = entry[3] - p[3];
      for (int c = 0; c < 4; c++) error[c] += d[c];
      int limit = 2 * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + d[3] * d[3]);
      // Halves the carried error until no channel exceeds 10 and the squares sum to at most 200
      // and the limit. An error of 24 in one channel goes to 12, then 6. It ends because integer
      // halving reaches zero; an exact match has limit 0 and so clears the error.
      for (;;) {
        int sum = 0;
        bool large = false;
        for (int c = 0; c < 4; c++) {
          sum += error[c] * error[c];
          if (error[c] * error[c] > 100) large = true;
        }
        if (!large && sum <= limit && sum < 201) break;
        for (int c = 0; c < 4; c++) error[c] /= 2;
      }
      // Below left gets 3/16 of the error, below 5/16 and below right 1/16. The error itself stays
      // in place for the next pixel in the row.
      for (int c = 0; c < 4; c++) {
        if (x > 0) next[(x - 1) * 4 + c] = (uint8_t)Clamp255(next[(x - 1) * 4 + c] - 3 * error[c] / 16);
        if (x + 1 < width) next[(x + 1) * 4 + c] = (uint8_t)Clamp255(next[(x + 1) * 4 + c] - error[c] / 16);
        next[x * 4 + c] = (uint8_t)Clamp255(next[x * 4 + c] - 5 * error[c] / 16);
      }
    }
    // Reduced once at the end of the row; what remains carries over to the first pixel of the next
    // row.
    for (int c = 0; c < 4; c++) error[c] = 7 * error[c] / 16;
  }
  delete net;
  return result;
}

}  // namespace pixolind::test
