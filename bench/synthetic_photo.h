// SPDX-License-Identifier: GPL-3.0-or-later
// A seeded photograph-like RGBA picture for the benchmarks: smooth gradients and soft shapes,
// a few hard edges, fine texture and sensor-like noise, all opaque.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixolind::bench {

// Paints opaque RGBA pictures whose content follows from a size and a seed. MakeSyntheticPhoto
// computes finished byte values pixel by pixel, while the makers behind MakeKindPhoto paint a
// float Canvas in linear light, back to front, and hand it to Develop, which blurs it, adds noise,
// applies the tone curve, sharpens and rounds to bytes. Texture comes from noise hashed from
// coordinates, and placement from a Random whose state moves with each draw. Adding, removing or
// reordering a draw therefore changes whatever is painted after it.
inline std::vector<uint8_t> MakeSyntheticPhoto(int width, int height, uint32_t seed = 7) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  // The generator below is a xorshift, which would stay at zero for good once its state was zero;
  // the added 1 gives seed 0 a state of 1.
  uint32_t state = seed * 2654435761u + 1;
  auto noise = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The remainder is 0 to 8, so the noise is a whole number from -4 to 4; a state of 17 leaves 8
    // and gives 4.
    return static_cast<int>(state % 9) - 4;
  };
  // Limits the value before the cast, since converting a double outside the byte's range is
  // undefined. The cast drops the fraction, so 254.9 becomes 254.
  auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
  for (int y = 0; y < height; ++y) {
    const double v = static_cast<double>(y) / height;
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width;
      // The two waves move the horizon between 0.43 and 0.67 of the height; v grows downwards, so
      // smaller values of v are sky.
      const double hills = 0.55 + 0.08 * std::sin(9.0 * u + 1.3) + 0.04 * std::sin(23.0 * u);
      double r, g, b;
      if (v < hills) {  // sky with soft clouds
        // The product of the sines lies in -1 to 1, so cloud lies in 0 to 1 and only brightens the
        // sky.
        const double cloud = 0.5 + 0.5 * std::sin(7.0 * u + 3.0 * v) * std::sin(5.0 * v - 4.0 * u);
        r = 90 + 120 * v + 60 * cloud;
        g = 140 + 80 * v + 55 * cloud;
        b = 230 - 30 * v + 20 * cloud;
      } else {  // textured ground
        const double texture = std::sin(140.0 * u + 11.0 * std::sin(60.0 * v)) * std::sin(90.0 * v);
        r = 80 + 60 * u + 25 * texture;
        g = 110 + 40 * (1 - v) + 30 * texture;
        b = 50 + 30 * u + 15 * texture;
      }
      // Painted over sky or ground by replacing r, g and b, which gives the hard edges that the
      // gradients lack.
      if (u > 0.62 && u < 0.7 && v > 0.35 && v < 0.75) {  // a building with windows
        // The pattern repeats every hundredth of the width and every sixtieth of the height. At
        // 2000 pixels wide that is 20 pixels, of which the first 10 are window.
        const bool window = std::fmod(u * 400.0, 4.0) < 2.0 && std::fmod(v * 300.0, 5.0) < 2.5;
        r = window ? 240 : 150;
        g = window ? 220 : 120;
        b = window ? 150 : 110;
      }
      uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      // Each channel takes its own noise step, in separate statements so that the order of the
      // three draws is fixed.
      p[0] = clamp(r + noise());
      p[1] = clamp(g + noise());
      p[2] = clamp(b + noise());
      p[3] = 255;
    }
  }
  return rgba;
}

// Photographs of several kinds, each painted by a function of its own in linear light the way a
// camera records a scene: soft optics, sensor noise that rises in the shadows (read noise) and
// with the light (shot noise), blotchy chroma noise, the sRGB tone curve and a little
// sharpening. All are seeded and opaque, RGBA like MakeSyntheticPhoto.
enum class PhotoKind { kSky, kGrainy, kNight, kFoliage, kStars, kPortrait, kText };

// Pairs a kind with a printable name, so that callers can loop over the kinds or look one up by
// name.
struct PhotoKindName {
  PhotoKind kind;
  const char* name;
};
// Every enumerator of PhotoKind has an entry here. A new kind needs one too, along with a case in
// MakeKindPhoto.
inline constexpr PhotoKindName kPhotoKinds[] = {
    {PhotoKind::kSky, "sky"},         {PhotoKind::kGrainy, "grainy"}, {PhotoKind::kNight, "night"},
    {PhotoKind::kFoliage, "foliage"}, {PhotoKind::kStars, "stars"},   {PhotoKind::kPortrait, "portrait"},
    {PhotoKind::kText, "text"},
};

namespace photo {

// Depends on nothing but its arguments, so a lattice point has the same value whichever pixel asks
// for it. Negative coordinates wrap to large unsigned values, which is well defined. The shifts
// and the multiplication carry high bits down into the low ones, which ValueNoise uses.
inline uint32_t Hash(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h;
}

// Value noise in 0..1 with a smoothstep fade.
inline float ValueNoise(float x, float y, uint32_t seed) {
  // floor instead of a plain cast, which would round towards zero: -0.25 belongs to cell -1 at
  // fraction 0.75.
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const auto ix = static_cast<int32_t>(fx);
  const auto iy = static_cast<int32_t>(fy);
  // The fade is flat at 0 and 1, so neighbouring cells join without a visible crease; 0.25 becomes
  // about 0.156.
  auto fade = [](float t) { return t * t * (3.0f - 2.0f * t); };
  // Keeps the low 16 bits and divides by their largest value, so both 0 and 1 can occur.
  auto at = [seed](int32_t a, int32_t b) { return static_cast<float>(Hash(a, b, seed) & 0xffffu) / 65535.0f; };
  const float tx = fade(x - fx);
  const float ty = fade(y - fy);
  const float top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * tx;
  const float bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * tx;
  // Blends the two corners above and the two below along x, then those two results along y, so the
  // value stays within the range of the four corners.
  return top + (bottom - top) * ty;
}

// Octaves of value noise, each twice the frequency and half the weight: natural detail.
inline float Fbm(float x, float y, int octaves, uint32_t seed) {
  float sum = 0.0f;
  float weight = 0.5f;
  float total = 0.0f;
  for (int o = 0; o < octaves; ++o) {
    // The changed seed gives each octave a lattice of its own; with a shared one the octaves would
    // line up around the origin.
    sum += weight * ValueNoise(x, y, seed + static_cast<uint32_t>(o) * 101u);
    total += weight;
    x *= 2.0f;
    y *= 2.0f;
    weight *= 0.5f;
  }
  // Dividing by the summed weights keeps the result in 0 to 1 for any number of octaves: three
  // weigh 0.5 + 0.25 + 0.125 = 0.875. At least one octave is needed, since none would give 0 / 0.
  return sum / total;
}

// A xorshift sequence: every draw advances the state, so a value depends on how many draws came
// before it. The constructor replaces a zero state, from which the sequence could not move.
class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed * 2654435761u + 0x9e3779b9u) {
    if (state_ == 0) state_ = 1;
  }
  float Uniform() {  // 0 <= u < 1
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // Keeps 24 bits, which a float holds exactly. The largest result is 16777215 / 16777216, so
    // code that scales and truncates, such as 2 + int(u * 3), stays within 2 to 4.
    return static_cast<float>(state_ >> 8) * (1.0f / 16777216.0f);
  }
  float Range(float low, float high) { return low + (high - low) * Uniform(); }
  // Four uniform draws have a mean of 2 and a variance of 1/3, so subtracting 2 and multiplying by
  // the square root of 3 gives mean 0 and variance 1. The bell shape is approximate and its values
  // stay within about 3.46 of zero.
  float Gauss() { return (Uniform() + Uniform() + Uniform() + Uniform() - 2.0f) * 1.7320508f; }

 private:
  uint32_t state_;
};

// Linear light, not limited to 1: lamps and added glows may go above it until EncodeSrgb clamps
// them.
struct Colour {
  float r, g, b;
};
// t = 0 gives a and t = 1 gives b. t is not clamped, so a value outside 0 to 1 runs past the two
// colours.
inline Colour Mix(Colour a, Colour b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
inline Colour Scale(Colour a, float k) { return {a.r * k, a.g * k, a.b * k}; }
inline float Clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
// Rises from 0 at a to 1 at b with flat ends; between 0.5 and 0.75 the value 0.625 gives 0.5. a
// and b must differ, as their difference is the divisor.
inline float SmoothStep(float a, float b, float v) {
  const float t = Clamp01((v - a) / (b - a));
  return t * t * (3.0f - 2.0f * t);
}

// Linear-light RGB in three planes.
struct Canvas {
  int w, h;
  float scale;  // the longer side: shapes are sized against it
  std::vector<float> plane[3];
  // The planes start black and have one float for each pixel, row after row, which is the layout
  // that At and the blurs index.
  Canvas(int width, int height) : w(width), h(height), scale(static_cast<float>(std::max(width, height))) {
    for (auto& p : plane) p.assign(static_cast<size_t>(w) * h, 0.0f);
  }
  size_t At(int x, int y) const { return static_cast<size_t>(y) * w + x; }
  // Does not check the bounds, unlike Blend and Add, so the caller has to keep x and y inside the
  // canvas.
  void Set(int x, int y, Colour c) {
    const size_t i = At(x, y);
    plane[0][i] = c.r;
    plane[1][i] = c.g;
    plane[2][i] = c.b;
  }
  Colour Get(int x, int y) const {
    const size_t i = At(x, y);
    return {plane[0][i], plane[1][i], plane[2][i]};
  }
  // Ignores pixels off the canvas, so shapes may hang over an edge. Cover is the share of the new
  // colour: 0 or less leaves the pixel alone and more than 1 counts as 1, so later shapes hide
  // earlier ones.
  void Blend(int x, int y, Colour c, float cover) {
    if (x < 0 || y < 0 || x >= w || y >= h || cover <= 0) return;
    Set(x, y, Mix(Get(x, y), c, std::min(cover, 1.0f)));
  }
  // For light that adds up, such as halos and stars, where Blend would replace part of what is
  // there. The sum may pass 1.
  void Add(int x, int y, Colour c) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const size_t i = At(x, y);
    plane[0][i] += c.r;
    plane[1][i] += c.g;
    plane[2][i] += c.b;
  }
  // Every pixel from f(x, y).
  template <typename F>
  void Fill(F f) {
    // Replaces every pixel, so the makers call it first, for the background. The order is row by
    // row.
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) Set(x, y, f(x, y));
    }
  }
};

// One pass of a running box of 2r+1 taps along `count` values `stride` apart, edges clamped.
inline void BoxPass(float* data, int count, int stride, int r, std::vector<float>& line) {
  line.resize(static_cast<size_t>(count));
  // The pass writes back into data, so it reads from this copy; otherwise the window would take in
  // values already averaged. line is a scratch buffer that the caller reuses between passes.
  for (int i = 0; i < count; ++i) line[static_cast<size_t>(i)] = data[static_cast<ptrdiff_t>(i) * stride];
  auto at = [&](int i) { return line[static_cast<size_t>(std::clamp(i, 0, count - 1))]; };
  float sum = 0;
  for (int i = -r; i <= r; ++i) sum += at(i);
  const float norm = 1.0f / static_cast<float>(2 * r + 1);
  for (int i = 0; i < count; ++i) {
    data[static_cast<ptrdiff_t>(i) * stride] = sum * norm;
    // Moves the window one step by adding the value that enters and taking off the one that
    // leaves, so the cost does not grow with r. With r = 1, the values 0 0 3 3 become 0 1 2 3.
    sum += at(i + r + 1) - at(i - r);
  }
}

// One pass of a sampled Gaussian along `count` values `stride` apart, edges clamped.
inline void GaussPass(float* data, int count, int stride, const std::vector<float>& taps, std::vector<float>& line) {
  // taps has an odd length with its centre at index r: seven taps give r = 3.
  const int r = static_cast<int>(taps.size() / 2);
  line.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) line[static_cast<size_t>(i)] = data[static_cast<ptrdiff_t>(i) * stride];
  for (int i = 0; i < count; ++i) {
    float sum = 0;
    for (int k = -r; k <= r; ++k)
      sum += taps[static_cast<size_t>(k + r)] * line[static_cast<size_t>(std::clamp(i + k, 0, count - 1))];
    // Results go to data while the sums read line, so a finished value does not feed into the next
    // one.
    data[static_cast<ptrdiff_t>(i) * stride] = sum;
  }
}

// A Gaussian blur: sampled taps for small radii, three running boxes for large ones.
inline void Blur(std::vector<float>& p, int w, int h, float sigma) {
  // A blur this narrow would change next to nothing, and a sigma of zero would divide by zero in
  // the taps.
  if (sigma <= 0.05f) return;
  std::vector<float> line;
  if (sigma < 2.0f) {
    // The taps reach three sigmas to each side, rounded up: sigma 0.7 gives r = 3 and seven taps.
    const int r = static_cast<int>(std::ceil(3 * sigma));
    std::vector<float> taps(static_cast<size_t>(2 * r + 1));
    float sum = 0;
    for (int k = -r; k <= r; ++k) sum += taps[static_cast<size_t>(k + r)] = std::exp(-0.5f * k * k / (sigma * sigma));
    // Makes the taps add up to 1, so the blur keeps the brightness of even areas.
    for (float& t : taps) t /= sum;
    // A Gaussian splits into a pass along rows and one along columns: with seven taps a pixel
    // costs 14 products instead of 49.
    for (int y = 0; y < h; ++y) GaussPass(&p[static_cast<size_t>(y) * w], w, 1, taps, line);
    for (int x = 0; x < w; ++x) GaussPass(&p[static_cast<size_t>(x)], h, w, taps, line);
    return;
  }
  // One box of 2r + 1 taps has variance r(r + 1) / 3, so three have r(r + 1); setting that equal
  // to sigma squared and solving gives this formula. Sigma 8 gives 7.52, rounded to r = 8. The
  // result is approximate, because r is whole.
  const int r = std::max(1, static_cast<int>(std::lround(std::sqrt(sigma * sigma + 0.25f) - 0.5f)));
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y) BoxPass(&p[static_cast<size_t>(y) * w], w, 1, r, line);
    for (int x = 0; x < w; ++x) BoxPass(&p[static_cast<size_t>(x)], h, w, r, line);
  }
}

// Blurs the three channels apart and in place, so whatever is painted afterwards stays sharp.
inline void BlurCanvas(Canvas& c, float sigma) {
  for (auto& p : c.plane) Blur(p, c.w, c.h, sigma);
}

// An anti-aliased disc with an edge `soft` pixels wide.
inline void Disc(Canvas& c, float cx, float cy, float radius, Colour colour, float soft = 1.0f, float alpha = 1.0f) {
  // The box around the disc includes the soft edge, and the loops below cut it to the canvas, so a
  // disc partly outside is allowed.
  const int x0 = static_cast<int>(std::floor(cx - radius - soft)), x1 = static_cast<int>(std::ceil(cx + radius + soft));
  const int y0 = static_cast<int>(std::floor(cy - radius - soft)), y1 = static_cast<int>(std::ceil(cy + radius + soft));
  for (int y = std::max(0, y0); y <= std::min(c.h - 1, y1); ++y) {
    for (int x = std::max(0, x0); x <= std::min(c.w - 1, x1); ++x) {
      // Measured from the pixel's centre, hence the 0.5.
      const float d = std::hypot(static_cast<float>(x) + 0.5f - cx, static_cast<float>(y) + 0.5f - cy);
      // Cover is one half at the radius itself, full from soft / 2 inside it and zero from soft /
      // 2 outside. soft is a divisor and must not be zero.
      c.Blend(x, y, colour, alpha * Clamp01((radius - d) / soft + 0.5f));
    }
  }
}

// An anti-aliased line `width` pixels thick with round ends.
inline void Stroke(Canvas& c, float ax, float ay, float bx, float by, float width, Colour colour, float alpha = 1.0f) {
  const float half = width / 2;
  const int x0 = static_cast<int>(std::floor(std::min(ax, bx) - half - 1));
  const int x1 = static_cast<int>(std::ceil(std::max(ax, bx) + half + 1));
  const int y0 = static_cast<int>(std::floor(std::min(ay, by) - half - 1));
  const int y1 = static_cast<int>(std::ceil(std::max(ay, by) + half + 1));
  const float dx = bx - ax, dy = by - ay;
  // The lower limit keeps a stroke whose ends coincide from dividing by zero; it comes out as a
  // round dot.
  const float length2 = std::max(dx * dx + dy * dy, 1e-6f);
  for (int y = std::max(0, y0); y <= std::min(c.h - 1, y1); ++y) {
    for (int x = std::max(0, x0); x <= std::min(c.w - 1, x1); ++x) {
      const float px = static_cast<float>(x) + 0.5f - ax, py = static_cast<float>(y) + 0.5f - ay;
      // The nearest point of the segment to the pixel; limiting t to its ends makes them round.
      // For a line from (0, 0) to (10, 0), the point (13, 4) gets t = 1 and a distance of 5.
      const float t = Clamp01((px * dx + py * dy) / length2);
      const float d = std::hypot(px - t * dx, py - t * dy);
      c.Blend(x, y, colour, alpha * Clamp01(half - d + 0.5f));
    }
  }
}

// An anti-aliased axis-aligned rectangle.
inline void Rect(Canvas& c, float left, float top, float right, float bottom, Colour colour, float alpha = 1.0f) {
  for (int y = std::max(0, static_cast<int>(top)); y <= std::min(c.h - 1, static_cast<int>(bottom)); ++y) {
    // The share of the row that lies inside: with top = 2.25, row 2 gets 0.75. A bottom edge
    // exactly on a row gives that row zero, which Blend ignores.
    const float cy = Clamp01(std::min(static_cast<float>(y) + 1 - top, bottom - static_cast<float>(y)));
    for (int x = std::max(0, static_cast<int>(left)); x <= std::min(c.w - 1, static_cast<int>(right)); ++x) {
      const float cx = Clamp01(std::min(static_cast<float>(x) + 1 - left, right - static_cast<float>(x)));
      // The two shares multiply, so a corner pixel half covered both ways gets a quarter of the
      // colour.
      c.Blend(x, y, colour, alpha * cx * cy);
    }
  }
}

// How the camera records the scene.
struct Sensor {
  float optics;   // blur of the lens and the demosaic, sigma in pixels
  float read;     // read noise, linear sigma: dominates in the shadows
  float shot;     // shot noise: variance per unit of linear light
  float chroma;   // chroma noise against luminance noise
  float sharpen;  // unsharp mask after the tone curve
};

inline uint8_t ToByte(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// The sRGB transfer curve, a straight piece near black and a power above it. The clamp comes first
// because noise can take a value below 0 and lamps can take it above 1. A linear 0.18 becomes
// about 0.46.
inline float EncodeSrgb(float v) {
  v = Clamp01(v);
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

// The canvas as a camera would save it: RGBA, opaque.
inline std::vector<uint8_t> Develop(Canvas& c, const Sensor& s, uint32_t seed) {
  // The blur comes before the noise, as a lens softens the scene but not the grain of the sensor.
  // It changes the caller's canvas, as do the later steps, so a canvas can be developed only once.
  BlurCanvas(c, s.optics);
  const size_t n = static_cast<size_t>(c.w) * c.h;
  // The altered seed keeps the noise from repeating the sequence that placed the objects in the
  // scene.
  Random random(seed ^ 0x51ed27u);
  std::vector<float> luma_noise(n), chroma_a(n), chroma_b(n);
  for (size_t i = 0; i < n; ++i) {
    luma_noise[i] = random.Gauss();
    chroma_a[i] = random.Gauss();
    chroma_b[i] = random.Gauss();
  }
  // Demosaicing and noise reduction leave the chroma noise in blotches of a few pixels; the
  // blur takes away most of its strength, which the factor gives back.
  Blur(chroma_a, c.w, c.h, 1.2f);
  // Only the two chroma fields are blurred; luma_noise stays independent from pixel to pixel and
  // gives the fine grain.
  Blur(chroma_b, c.w, c.h, 1.2f);
  const float chroma = s.chroma * 3.0f;
  for (size_t i = 0; i < n; ++i) {
    float& r = c.plane[0][i];
    float& g = c.plane[1][i];
    float& b = c.plane[2][i];
    // Taken before r, g and b change, so that all three get noise for the same luminance. A
    // negative sum would make the square root below invalid.
    const float light = std::max(0.0f, 0.2126f * r + 0.7152f * g + 0.0722f * b);
    // The variances of the two noise sources add up. With read = 0.0025 and shot = 0.0012, black
    // gets 0.0025 and a light of 0.25 gets 0.0175.
    const float sigma = std::sqrt(s.read * s.read + s.shot * light);
    r += sigma * (luma_noise[i] + chroma * chroma_a[i]);
    b += sigma * (luma_noise[i] + chroma * chroma_b[i]);
    // Green moves against red and blue, so the chroma noise shows as coloured blotches and not
    // just as lighter and darker ones.
    g += sigma * (luma_noise[i] - 0.4f * chroma * (chroma_a[i] + chroma_b[i]));
  }
  for (auto& p : c.plane) {
    for (float& v : p) v = EncodeSrgb(v);
  }
  if (s.sharpen > 0) {
    for (auto& p : c.plane) {
      // A copy is blurred, because the sharpening needs both the original and the soft value of
      // each pixel.
      std::vector<float> soft = p;
      Blur(soft, c.w, c.h, 1.0f);
      // Widens the difference from the surroundings: 0.6 beside a soft value of 0.5 becomes 0.63
      // at a strength of 0.3. Even areas do not change, and overshoot is left for ToByte to clamp.
      for (size_t i = 0; i < n; ++i) p[i] += s.sharpen * (p[i] - soft[i]);
    }
  }
  std::vector<uint8_t> rgba(n * 4);
  for (size_t i = 0; i < n; ++i) {
    rgba[i * 4 + 0] = ToByte(c.plane[0][i]);
    rgba[i * 4 + 1] = ToByte(c.plane[1][i]);
    rgba[i * 4 + 2] = ToByte(c.plane[2][i]);
    rgba[i * 4 + 3] = 255;
  }
  return rgba;
}

// Darker towards the corners, as through most lenses.
inline float Vignette(const Canvas& c, int x, int y, float strength) {
  // dx and dy run from -1 to 1 across the picture, so with a strength of 0.35 the centre keeps all
  // its light, the middle of an edge 0.825 and a corner 0.65.
  const float dx = (static_cast<float>(x) - c.w * 0.5f) / (c.w * 0.5f);
  const float dy = (static_cast<float>(y) - c.h * 0.5f) / (c.h * 0.5f);
  return 1.0f - strength * 0.5f * (dx * dx + dy * dy);
}

}  // namespace photo

// A wide sky: a smooth gradient with soft clouds and a sun's glow over distant hills and a
// meadow; little noise (a low ISO).
inline std::vector<uint8_t> MakeSkyPhoto(int width, int height, uint32_t seed) {
  using namespace photo;
  Canvas c(width, height);
  Random random(seed);
  // Odd seeds paint an evening and even ones a day; the choice takes no draw from random.
  const bool evening = (seed & 1u) != 0;
  const Colour zenith = evening ? Colour{0.05f, 0.07f, 0.22f} : Colour{0.03f, 0.09f, 0.32f};
  const Colour low = evening ? Colour{0.85f, 0.45f, 0.18f} : Colour{0.42f, 0.55f, 0.72f};
  const float horizon = height * random.Range(0.7f, 0.8f);
  // A fraction of the horizon's height in the picture, so the sun stands above the horizon
  // whatever was drawn for it.
  const float sun_x = width * random.Range(0.2f, 0.8f), sun_y = horizon * random.Range(0.55f, 0.85f);
  // The outlines depend on the column alone, so they are worked out once for each column and not
  // again for every pixel.
  std::vector<float> hills(static_cast<size_t>(width)), meadow(static_cast<size_t>(width));
  for (int x = 0; x < width; ++x) {
    const float u = static_cast<float>(x) / c.scale;
    hills[static_cast<size_t>(x)] = horizon - height * 0.09f * Fbm(u * 3.0f, 0.5f, 5, seed + 1);
    // y grows downwards: at a height of 1000 the meadow starts between 8 rows above the horizon
    // and 32 below it.
    meadow[static_cast<size_t>(x)] = horizon + height * 0.04f * (Fbm(u * 2.0f, 3.5f, 4, seed + 2) - 0.2f);
  }
  // Layers each pixel from far to near: sky, sun glow, cloud, hills, meadow. Changing the order
  // would let a far layer cover a near one.
  c.Fill([&](int x, int y) {
    const float u = static_cast<float>(x) / c.scale, v = static_cast<float>(y) / c.scale;
    const float t = Clamp01(static_cast<float>(y) / horizon);
    Colour sky = Mix(zenith, low, std::pow(t, 1.8f));
    const float d = std::hypot(static_cast<float>(x) - sun_x, static_cast<float>(y) - sun_y) / c.scale;
    sky = Mix(sky, evening ? Colour{1.0f, 0.6f, 0.25f} : Colour{1.0f, 0.95f, 0.85f}, 0.55f * std::exp(-d / 0.12f));
    // Sampling y at more than three times the frequency of x stretches the clouds sideways. Noise
    // below 0.5 leaves clear sky.
    const float cloud = SmoothStep(0.5f, 0.75f, Fbm(u * 2.5f, v * 8.0f, 6, seed + 3));
    // The same seed as the clouds, sampled slightly higher up, so the bright and dark parts follow
    // the clouds' own shapes.
    const float lit = Fbm(u * 2.5f, v * 8.0f - 0.3f, 4, seed + 3);
    sky = Mix(sky,
              Mix(Colour{0.35f, 0.36f, 0.42f}, evening ? Colour{1.0f, 0.7f, 0.45f} : Colour{0.95f, 0.95f, 0.97f}, lit),
              0.7f * cloud);
    const float fy = static_cast<float>(y) + 0.5f;
    // Ramps from 0 to 1 over one pixel: with an outline at 100.2, row 100 gets 0.3 and row 101
    // gets 1.
    const float hill_cover = Clamp01(fy - hills[static_cast<size_t>(x)]);
    const Colour haze = Mix(low, zenith, 0.3f);
    const Colour hill = Mix(Colour{0.04f, 0.06f, 0.09f}, haze, 0.45f + 0.1f * Fbm(u * 30, v * 30, 3, seed + 4));
    Colour colour = Mix(sky, hill, hill_cover);
    const float meadow_cover = Clamp01(fy - meadow[static_cast<size_t>(x)]);
    // Skips the grass noise for pixels above the meadow, where it would have no effect.
    if (meadow_cover > 0) {
      const float depth = Clamp01((fy - horizon) / (height - horizon));
      const float grass = Fbm(u * (60 + 400 * depth), v * (200 + 900 * depth), 4, seed + 5);
      const Colour field = Mix(Colour{0.03f, 0.06f, 0.015f}, Colour{0.12f, 0.16f, 0.04f}, grass);
      colour = Mix(colour, Scale(field, evening ? 0.5f : 1.0f), meadow_cover);
    }
    return Scale(colour, Vignette(c, x, y, 0.35f));
  });
  return Develop(c, {0.7f, 0.0008f, 0.00012f, 0.3f, 0.3f}, seed);
}

// A room at a high ISO: a lamp-lit wall, a bright window, shelves of books, a table with a few
// round things; strong luminance and chroma grain everywhere.
inline std::vector<uint8_t> MakeGrainyPhoto(int width, int height, uint32_t seed) {
  using namespace photo;
  Canvas c(width, height);
  Random random(seed);
  const float lamp_x = width * random.Range(0.3f, 0.6f), lamp_y = height * 0.2f;
  const Colour wall = Mix(Colour{0.22f, 0.14f, 0.08f}, Colour{0.12f, 0.14f, 0.16f}, random.Uniform());
  const float floor_y = height * 0.72f;
  c.Fill([&](int x, int y) {
    const float u = static_cast<float>(x) / c.scale, v = static_cast<float>(y) / c.scale;
    const float d = std::hypot(static_cast<float>(x) - lamp_x, static_cast<float>(y) - lamp_y) / c.scale;
    // 0.25 lights the whole room and the lamp adds up to 1.1, falling with distance; floor and
    // wall share this value.
    const float light = 0.25f + 1.1f * std::exp(-d / 0.3f);
    if (static_cast<float>(y) < floor_y) return Scale(wall, light * (0.95f + 0.1f * Fbm(u * 8, v * 8, 4, seed)));
    const float plank = std::floor(u * 18.0f);
    // Moving the sample point by 7.1 for each plank gives it a grain of its own. The high
    // frequency along y draws the grain out along x.
    const float grain = Fbm(u * 3.0f + plank * 7.1f, v * 60.0f, 5, seed + 1);
    return Scale(Mix(Colour{0.1f, 0.05f, 0.02f}, Colour{0.25f, 0.13f, 0.05f}, grain), light * 0.8f);
  });
  // The window with its bars.
  const float wl = width * 0.06f, wr = width * 0.28f, wt = height * 0.1f, wb = height * 0.55f;
  Rect(c, wl, wt, wr, wb, {0.85f, 0.9f, 1.0f});
  // Two bars, at one third and two thirds of the window. They are 8 pixels wide at any picture
  // size.
  for (int i = 1; i < 3; ++i)
    Rect(c, wl + (wr - wl) * i / 3.0f - 4, wt, wl + (wr - wl) * i / 3.0f + 4, wb, {0.03f, 0.03f, 0.03f});
  Rect(c, wl, (wt + wb) / 2 - 4, wr, (wt + wb) / 2 + 4, {0.03f, 0.03f, 0.03f});
  // Shelves of books.
  for (int shelf = 0; shelf < 3; ++shelf) {
    const float bottom = height * (0.25f + 0.15f * shelf);
    float x = width * 0.68f;
    // Each spine is at least 0.006 of the width, so x moves on and the loop ends.
    while (x < width * 0.97f) {
      const float spine = width * random.Range(0.006f, 0.018f);
      const Colour colour{random.Range(0.02f, 0.3f), random.Range(0.02f, 0.2f), random.Range(0.02f, 0.2f)};
      Rect(c, x, bottom - height * random.Range(0.09f, 0.13f), x + spine, bottom, colour);
      x += spine + random.Range(0.0f, 3.0f);
    }
    // Drawn after its books, with its top edge on their bottom line.
    Rect(c, width * 0.67f, bottom, width * 0.98f, bottom + height * 0.015f, {0.08f, 0.05f, 0.03f});
  }
  // The table and what stands on it: shaded spheres.
  Rect(c, width * 0.35f, height * 0.62f, width * 0.92f, height * 0.66f, {0.12f, 0.07f, 0.04f});
  for (int i = 0; i < 4; ++i) {
    const float r = height * random.Range(0.03f, 0.07f);
    // The centre lies one radius above the tabletop at 0.62 of the height, so each sphere touches
    // it.
    const float cx = width * random.Range(0.4f, 0.85f), cy = height * 0.62f - r;
    const Colour base{random.Range(0.05f, 0.5f), random.Range(0.05f, 0.4f), random.Range(0.05f, 0.4f)};
    for (int y = static_cast<int>(cy - r) - 1; y <= static_cast<int>(cy + r) + 1; ++y) {
      for (int x = static_cast<int>(cx - r) - 1; x <= static_cast<int>(cx + r) + 1; ++x) {
        const float nx = (static_cast<float>(x) + 0.5f - cx) / r, ny = (static_cast<float>(y) + 0.5f - cy) / r;
        const float rr = nx * nx + ny * ny;
        // The surface's depth on a unit sphere. Outside the outline 1 - rr is negative, and the
        // limit keeps the square root valid for the edge pixels.
        const float nz = std::sqrt(std::max(0.0f, 1 - rr));
        // Light from the upper left and front: the product of the normal with a direction of about
        // unit length. The 0.15 keeps the shaded side from going black.
        const float shade = 0.15f + 0.85f * std::max(0.0f, -0.4f * nx - 0.5f * ny + 0.77f * nz);
        // (1 - sqrt(rr)) * r is the distance to the outline in pixels, which gives an edge one
        // pixel wide.
        c.Blend(x, y, Scale(base, shade), Clamp01((1 - std::sqrt(rr)) * r + 0.5f));
      }
    }
  }
  // The highest read and shot noise of all the makers.
  return Develop(c, {0.8f, 0.0025f, 0.0012f, 0.8f, 0.2f}, seed);
}

// A street at night: a dark sky, buildings with lit windows, street lamps with glowing halos
// and their reflections on the road; most of it in deep shadow, where the noise is strongest.
inline std::vector<uint8_t> MakeNightPhoto(int width, int height, uint32_t seed) {
  using namespace photo;
  Canvas c(width, height);
  Random random(seed);
  const float street = height * 0.74f;
  c.Fill([&](int x, int y) {
    const float u = static_cast<float>(x) / c.scale, v = static_cast<float>(y) / c.scale;
    if (static_cast<float>(y) < street) {
      return Mix(Colour{0.002f, 0.003f, 0.01f}, Colour{0.025f, 0.015f, 0.01f},
                 std::pow(static_cast<float>(y) / street, 2.0f));
    }
    return Scale(Colour{0.01f, 0.01f, 0.011f}, 0.7f + 0.6f * Fbm(u * 90, v * 90, 4, seed));
  });
  // Starts left of the picture, so the first building is cut by the edge and leaves no gap there.
  float x = -width * 0.02f;
  while (x < width) {
    const float w = width * random.Range(0.08f, 0.18f);
    const float top = height * random.Range(0.15f, 0.5f);
    const Colour facade = Scale(Colour{0.012f, 0.011f, 0.012f}, random.Range(0.6f, 1.6f));
    Rect(c, x, top, x + w, street, facade);
    const float cell = width * random.Range(0.012f, 0.02f);
    // The limits on both loops keep whole windows inside the facade, with a margin below the roof
    // and above the street.
    for (float wy = top + cell * 0.5f; wy + cell < street - cell * 0.5f; wy += cell * 1.4f) {
      for (float wx = x + cell * 0.4f; wx + cell < x + w - cell * 0.2f; wx += cell * 1.2f) {
        // Below 0.3 the window is lit, so about three in ten are. The brightness is drawn only for
        // those, so the number of lit windows shifts all later draws.
        const float p = random.Uniform();
        const Colour lit = p < 0.5f ? Colour{0.7f, 0.42f, 0.14f} : Colour{0.35f, 0.42f, 0.6f};
        const Colour window = p < 0.3f ? Scale(lit, random.Range(0.2f, 1.0f)) : Colour{0.004f, 0.004f, 0.006f};
        Rect(c, wx, wy, wx + cell * 0.7f, wy + cell * 0.9f, window);
      }
    }
    x += w + width * random.Range(0.0f, 0.03f);
  }
  // Lamps: a pole, a small bright head, a halo and a streak of light on the wet road.
  const int lamps = 4 + static_cast<int>(random.Uniform() * 3);
  for (int i = 0; i < lamps; ++i) {
    // Gives every lamp an equal slot of the middle 0.84 of the width and moves it within that
    // slot, so lamps spread out and do not coincide.
    const float lx = width * (0.08f + 0.84f * (i + random.Range(0.2f, 0.8f)) / lamps);
    const float ly = height * random.Range(0.35f, 0.5f);
    const bool sodium = random.Uniform() < 0.6f;
    const Colour glow = sodium ? Colour{1.0f, 0.55f, 0.15f} : Colour{0.85f, 0.9f, 1.0f};
    Stroke(c, lx, ly, lx, street + height * 0.03f, 4, {0.006f, 0.006f, 0.006f});
    const float halo = c.scale * 0.02f;
    // The halo is cut off at 8 times its size, where about 0.002 of light is left, to save
    // visiting the whole picture for each lamp.
    for (int y = std::max(0, static_cast<int>(ly - 8 * halo)); y < std::min(height, static_cast<int>(ly + 8 * halo));
         ++y) {
      for (int xx = std::max(0, static_cast<int>(lx - 8 * halo)); xx < std::min(width, static_cast<int>(lx + 8 * halo));
           ++xx) {
        const float d = std::hypot(static_cast<float>(xx) - lx, static_cast<float>(y) - ly);
        c.Add(xx, y, Scale(glow, 0.25f * std::exp(-d / halo) + 0.03f * std::exp(-d / (3 * halo))));
      }
    }
    // Four times the glow colour, well above 1. The canvas keeps the excess, so the lens blur
    // spreads it to the pixels around before the tone curve clamps it.
    Disc(c, lx, ly, c.scale * 0.003f, Scale(glow, 4.0f));
    for (int y = static_cast<int>(street); y < height; ++y) {
      // The streak weakens by a factor of e for every 0.12 of the height below the street line.
      const float fall = std::exp(-(static_cast<float>(y) - street) / (height * 0.12f));
      for (int xx = std::max(0, static_cast<int>(lx - halo)); xx < std::min(width, static_cast<int>(lx + halo)); ++xx) {
        const float across = std::exp(-std::pow((static_cast<float>(xx) - lx) / (0.35f * halo), 2.0f));
        // Between 0.6 and 1.4, changing eight times faster down the road than across it, so the
        // streak breaks into flat ripples.
        const float ripple =
            0.6f + 0.8f * ValueNoise(static_cast<float>(xx) * 0.05f, static_cast<float>(y) * 0.4f, seed + 9);
        c.Add(xx, y, Scale(glow, 0.12f * fall * across * ripple));
      }
    }
  }
  return Develop(c, {0.8f, 0.0008f, 0.0008f, 0.8f, 0.15f}, seed);
}

// Foliage filling the frame: thousands of overlapping leaves in many greens, some in sun, on
// deep shadow between them; fine detail everywhere.
inline std::vector<uint8_t> MakeFoliagePhoto(int width, int height, uint32_t seed) {
  using namespace photo;
  Canvas c(width, height);
  Random random(seed);
  c.Fill([&](int x, int y) {
    const float u = static_cast<float>(x) / c.scale, v = static_cast<float>(y) / c.scale;
    return Scale(Colour{0.012f, 0.03f, 0.008f}, 0.5f + Fbm(u * 20, v * 20, 4, seed));
  });
  for (int i = 0; i < 12; ++i) {  // branches behind the leaves
    const float ax = width * random.Uniform(), ay = height * random.Uniform();
    Stroke(c, ax, ay, ax + width * random.Range(-0.3f, 0.3f), ay + height * random.Range(-0.3f, 0.3f),
           random.Range(3.0f, 9.0f), {0.03f, 0.02f, 0.012f});
  }
  const float mean_length = c.scale * 0.011f;
  // Enough leaves to cover the picture about 2.2 times, taking 0.35 times the squared length as
  // the area of one. At 2000 x 1333 the mean length is 22 pixels, which makes about 34,600 leaves.
  const int leaves = static_cast<int>(2.2f * width * height / (0.35f * mean_length * mean_length));
  for (int i = 0; i < leaves; ++i) {
    const float cx = width * random.Uniform(), cy = height * random.Uniform();
    const float length = mean_length * random.Range(0.5f, 1.6f);
    const float half_l = length / 2, half_w = length * random.Range(0.18f, 0.28f);
    const float angle = random.Range(0.0f, 6.2832f);
    const float ca = std::cos(angle), sa = std::sin(angle);
    const float depth = static_cast<float>(i) / leaves;  // later leaves are in front: more light
    Colour base = Mix(Colour{0.02f, 0.07f, 0.01f}, Colour{0.16f, 0.3f, 0.04f}, random.Uniform());
    base = Scale(base, 0.4f + 0.9f * depth);
    if (random.Uniform() < 0.08f) base = Scale(Mix(base, Colour{0.35f, 0.4f, 0.08f}, 0.5f), 2.5f);  // a sunlit fleck
    // The factor for one half of the leaf; the other gets 2 - side, so 1.2 goes with 0.8 and the
    // mean brightness stays the same.
    const float side = random.Range(0.75f, 1.25f);
    const int reach = static_cast<int>(half_l) + 2;
    for (int y = static_cast<int>(cy) - reach; y <= static_cast<int>(cy) + reach; ++y) {
      for (int x = static_cast<int>(cx) - reach; x <= static_cast<int>(cx) + reach; ++x) {
        const float px = static_cast<float>(x) + 0.5f - cx, py = static_cast<float>(y) + 0.5f - cy;
        // Turns the offset into the leaf's own axes, along its length and across it, so the
        // outline below needs no angle.
        const float along = px * ca + py * sa, across = -px * sa + py * ca;
        const float t = along / half_l;
        // Beyond the tips; it also keeps 1 - t * t positive for the power below.
        if (std::fabs(t) >= 1) continue;
        // Half the leaf's width at this point: half_w in the middle, narrowing to nothing at both
        // tips.
        const float edge = half_w * std::pow(1 - t * t, 0.7f);
        const float inside = edge - std::fabs(across);
        // Cover would be zero from here outwards, so the colour need not be worked out.
        if (inside < -0.5f) continue;
        Colour colour = Scale(base, across > 0 ? side : 2 - side);
        if (std::fabs(across) < 0.6f) colour = Scale(colour, 0.7f);  // the midrib
        c.Blend(x, y, colour, Clamp01(inside + 0.5f));
      }
    }
  }
  return Develop(c, {0.6f, 0.0008f, 0.0002f, 0.3f, 0.3f}, seed);
}

// A night sky: thousands of point stars of every brightness, a faint band of the galaxy with dark
// lanes, a glow over the horizon and a black line of trees; high-ISO noise in the dark.
inline std::vector<uint8_t> MakeStarsPhoto(int width, int height, uint32_t seed) {
  using namespace photo;
  Canvas c(width, height);
  Random random(seed);
  const float ax = width * random.Range(0.0f, 0.3f), ay = static_cast<float>(height);
  const float bx = width * random.Range(0.6f, 1.0f), by = 0.0f;
  const float band_len = std::hypot(bx - ax, by - ay);
  // A unit vector at right angles to the band's axis; the product with it in the next lambda is
  // the distance from that axis.
  const float nx = -(by - ay) / band_len, ny = (bx - ax) / band_len;
  auto band = [&](float x, float y) {
    const float d = ((x - ax) * nx + (y - ay) * ny) / c.scale;
    // 1 on the axis and about 0.61 at 0.07 of the longer side away from it. The sky's glow and the
    // placing of the stars both use it.
    return std::exp(-(d * d) / (2 * 0.07f * 0.07f));
  };
  c.Fill([&](int x, int y) {
    const float u = static_cast<float>(x) / c.scale, v = static_cast<float>(y) / c.scale;
    const float t = static_cast<float>(y) / height;
    // The cube keeps the glow near the horizon: halfway down only an eighth of it is mixed in.
    Colour sky = Mix(Colour{0.0015f, 0.002f, 0.005f}, Colour{0.02f, 0.012f, 0.008f}, std::pow(t, 3.0f));
    const float b = band(static_cast<float>(x), static_cast<float>(y));
    const float dust = SmoothStep(0.45f, 0.7f, Fbm(u * 10, v * 10, 6, seed + 1));
    // Dust takes away up to 0.85 of the band's light, which makes the dark lanes.
    const float glow = b * (0.4f + 0.9f * Fbm(u * 6, v * 6, 6, seed + 2)) * (1 - 0.85f * dust);
    return Mix(sky, Colour{0.03f, 0.028f, 0.024f}, Clamp01(glow));
  });
  // One star for every 300 pixels: 8886 of them at 2000 x 1333.
  const int stars = width * height / 300;
  for (int i = 0; i < stars; ++i) {
    float x = width * random.Uniform(), y = height * random.Uniform();
    // On the axis a position is kept for certain, far from it in about three cases of ten. A
    // rejected star gets one new position, taken without a test, so the number of stars is fixed.
    if (random.Uniform() > 0.3f + 0.7f * band(x, y)) {  // more of them along the band
      x = width * random.Uniform();
      y = height * random.Uniform();
    }
    // Most draws give faint stars and a few give bright ones: 0.5 gives about 0.064, while 0.004
    // would give 13 and is held at 3.
    const float brightness = std::min(3.0f, 0.03f / std::pow(random.Range(0.004f, 1.0f), 1.1f));
    const Colour tint = Mix(Colour{0.75f, 0.85f, 1.2f}, Colour{1.2f, 0.9f, 0.6f}, random.Uniform());
    const float sigma = 0.55f;
    for (int yy = static_cast<int>(y) - 2; yy <= static_cast<int>(y) + 2; ++yy) {
      for (int xx = static_cast<int>(x) - 2; xx <= static_cast<int>(x) + 2; ++xx) {
        const float dx = static_cast<float>(xx) + 0.5f - x, dy = static_cast<float>(yy) + 0.5f - y;
        // The divisor is the area under the Gaussian, so a star's light adds up to about its
        // brightness wherever it falls between pixels.
        const float psf = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)) / (6.2832f * sigma * sigma);
        c.Add(xx, yy, Scale(tint, brightness * psf));
      }
    }
  }
  // Trees: a ragged ground line with pointed crowns standing on it.
  std::vector<float> ground(static_cast<size_t>(width));
  for (int x = 0; x < width; ++x) {
    ground[static_cast<size_t>(x)] =
        height * (0.86f - 0.05f * Fbm(static_cast<float>(x) / c.scale * 5, 0.5f, 5, seed + 3));
  }
  const int trees = 25 + static_cast<int>(random.Uniform() * 20);
  // A copy, so that crowns are measured from the bare ground and not from trees already drawn.
  std::vector<float> top = ground;
  for (int i = 0; i < trees; ++i) {
    // The width is a share of the height just drawn, so th has to be declared before tw.
    const float tx = width * random.Uniform(), th = height * random.Range(0.05f, 0.25f),
                tw = th * random.Range(0.2f, 0.35f);
    for (int x = std::max(0, static_cast<int>(tx - tw)); x < std::min(width, static_cast<int>(tx + tw) + 1); ++x) {
      const float ragged =
          1 + 0.25f * (ValueNoise(static_cast<float>(x) * 0.3f, static_cast<float>(i), seed + 4) - 0.5f);
      const float crown =
          ground[static_cast<size_t>(x)] - th * (1 - std::fabs(static_cast<float>(x) - tx) / tw) * ragged;
      // The smaller y is the higher point, so where trees overlap the tallest outline stays, and a
      // crown value below the ground has no effect.
      top[static_cast<size_t>(x)] = std::min(top[static_cast<size_t>(x)], crown);
    }
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // One blend for the whole silhouette; blending tree by tree would darken the soft edges
      // where trees overlap.
      c.Blend(x, y, {0.0015f, 0.0015f, 0.0018f}, Clamp01(static_cast<float>(y) + 0.5f - top[static_cast<size_t>(x)]));
    }
  }
  return Develop(c, {0.6f, 0.0008f, 0.001f, 0.8f, 0.2f}, seed);
}

// A portrait-like picture: a smooth, softly lit rounded object with soft edges and fine strands
// of hair in front of a blurred background with out-of-focus highlights.
inline std::vector<uint8_t> MakePortraitPhoto(int width, int height, uint32_t seed) {
  using namespace photo;
  Canvas c(width, height);
  Random random(seed);
  c.Fill([&](int x, int y) {
    const float u = static_cast<float>(x) / c.scale, v = static_cast<float>(y) / c.scale;
    return Mix(Colour{0.03f, 0.05f, 0.02f}, Colour{0.3f, 0.24f, 0.14f}, Fbm(u * 3, v * 3, 4, seed));
  });
  for (int i = 0; i < 40; ++i) {
    const float r = c.scale * random.Range(0.01f, 0.035f);
    Disc(c, width * random.Uniform(), height * random.Uniform(), r,
         Scale(Colour{1.0f, 0.85f, 0.6f}, random.Range(0.2f, 0.9f)), 2.0f, random.Range(0.3f, 0.8f));
  }
  // Has to come after the highlights and before the subject, which would otherwise be blurred too.
  BlurCanvas(c, c.scale * 0.004f);  // out of focus
  const float cx = width * random.Range(0.4f, 0.6f), cy = height * 0.5f;
  // Half the width and half the height of the head; shoulders, features and hair are placed in
  // multiples of these.
  const float a = c.scale * 0.13f, b = c.scale * 0.18f;
  const Colour skin = Mix(Colour{0.5f, 0.28f, 0.17f}, Colour{0.25f, 0.12f, 0.07f}, random.Uniform());
  // Shoulders: a dark garment with a woven texture.
  for (int y = static_cast<int>(cy + b * 0.8f); y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // An ellipse centred 1.9b below the head's centre and 1.1b high to each side, so its top is
      // at cy + 0.8b, where the loop starts. The head is painted later and covers the overlap.
      const float dx = (static_cast<float>(x) - cx) / (a * 2.6f),
                  dy = (static_cast<float>(y) - cy - b * 1.9f) / (b * 1.1f);
      const float inside = (1 - std::sqrt(dx * dx + dy * dy)) * a * 2.6f;
      const float weave =
          0.8f + 0.4f * ValueNoise(static_cast<float>(x) * 0.7f, static_cast<float>(y) * 0.7f, seed + 5);
      c.Blend(x, y, Scale(Colour{0.02f, 0.025f, 0.04f}, weave), Clamp01(inside / 1.5f + 0.5f));
    }
  }
  // The head: an ellipsoid lit from the upper left, fine pores, a soft edge.
  for (int y = static_cast<int>(cy - b) - 3; y <= static_cast<int>(cy + b) + 3; ++y) {
    for (int x = static_cast<int>(cx - a) - 3; x <= static_cast<int>(cx + a) + 3; ++x) {
      const float nx = (static_cast<float>(x) + 0.5f - cx) / a, ny = (static_cast<float>(y) + 0.5f - cy) / b;
      const float rr = nx * nx + ny * ny;
      const float nz = std::sqrt(std::max(0.0f, 1 - rr));
      const float diffuse = std::max(0.0f, -0.5f * nx - 0.45f * ny + 0.74f * nz);
      // The high power keeps the shine to a small spot: a product of 0.95 gives only about 0.13.
      const float specular = std::pow(std::max(0.0f, -0.25f * nx - 0.22f * ny + 0.94f * nz), 40.0f);
      const float pores =
          0.96f + 0.08f * Fbm(static_cast<float>(x) * 0.35f, static_cast<float>(y) * 0.35f, 3, seed + 6);
      const Colour lit{skin.r * (0.12f + 0.95f * diffuse) * pores + 0.25f * specular,
                       skin.g * (0.1f + 0.95f * diffuse) * pores + 0.22f * specular,
                       skin.b * (0.1f + 0.95f * diffuse) * pores + 0.2f * specular};
      // Cover rises from 0 at the outline to 1 about three pixels inside, so the soft edge does
      // not widen the head.
      c.Blend(x, y, lit, Clamp01((1 - std::sqrt(rr)) * std::min(a, b) / 3.0f));
    }
  }
  // Eyes and mouth: soft dark shapes with a catchlight.
  for (int side = -1; side <= 1; side += 2) {
    Disc(c, cx + side * a * 0.38f, cy - b * 0.1f, a * 0.08f, {0.02f, 0.012f, 0.01f}, 2.5f);
    // Moved to the upper left in both eyes, not mirrored, so it agrees with the light on the head.
    Disc(c, cx + side * a * 0.38f - a * 0.02f, cy - b * 0.12f, a * 0.015f, {0.8f, 0.8f, 0.8f}, 1.0f);
  }
  Stroke(c, cx - a * 0.25f, cy + b * 0.45f, cx + a * 0.25f, cy + b * 0.45f, a * 0.05f, Scale(skin, 0.3f), 0.8f);
  // Hair: a dark cap and strands falling from it.
  const Colour hair = Mix(Colour{0.02f, 0.012f, 0.008f}, Colour{0.2f, 0.1f, 0.04f}, random.Uniform());
  for (int i = 0; i < 900; ++i) {
    // Angles in radians with y pointing down, so these negative ones run over the top of the head,
    // from its left side to its right.
    const float start = random.Range(-2.6f, -0.55f);
    const float sx = cx + a * 1.02f * std::cos(start), sy = cy + b * 1.02f * std::sin(start);
    const float drift = random.Range(-0.6f, 0.6f) * a;
    const float length = b * random.Range(0.4f, 1.3f);
    const Colour strand = Scale(hair, random.Range(0.6f, 2.2f));
    float px = sx, py = sy;
    // Draws the curve as up to 24 short strokes, each starting where the last one ended.
    for (int k = 1; k <= 24; ++k) {
      const float t = k / 24.0f;
      const float side = sx < cx ? -1.0f : 1.0f;
      // The sine term swings the strand outwards on its own side of the head; the drift grows with
      // the square of t, so it shows mainly near the tip.
      const float qx = sx + side * a * 0.25f * std::sin(t * 1.5f) + drift * t * t, qy = sy + length * t;
      // Ends the whole strand, not just this segment. Strands thus use different numbers of width
      // draws, which moves the draws after them.
      if (std::fabs(qx - cx) < a * 0.75f && qy > cy - b * 0.55f) break;  // keep the face clear
      Stroke(c, px, py, qx, qy, random.Range(0.8f, 1.6f), strand, 0.8f);
      px = qx;
      py = qy;
    }
  }
  return Develop(c, {0.9f, 0.0008f, 0.0002f, 0.3f, 0.25f}, seed);
}

// A sign on a brick wall: a printed sheet with a headline and lines of small lettering, a logo,
// a bar code, window frames and cables: sharp, high-contrast edges.
inline std::vector<uint8_t> MakeTextPhoto(int width, int height, uint32_t seed) {
  using namespace photo;
  Canvas c(width, height);
  Random random(seed);
  const float brick_h = c.scale * 0.012f, brick_w = brick_h * 2.6f;
  c.Fill([&](int x, int y) {
    const float u = static_cast<float>(x) / c.scale, v = static_cast<float>(y) / c.scale;
    const int row = static_cast<int>(static_cast<float>(y) / brick_h);
    // Shifts every second row by half a brick, as in a real wall.
    const float bx = static_cast<float>(x) / brick_w + (row % 2) * 0.5f;
    // The position within the brick in pixels; the first two pixels to the left and at the top are
    // mortar.
    const float mx = (bx - std::floor(bx)) * brick_w, my = static_cast<float>(y) - row * brick_h;
    const bool mortar = mx < 2.0f || my < 2.0f;
    // Hashed from the brick's column and row, so one brick has a single tone, between 0.8 and 1.2.
    const float shade = 0.8f + 0.4f * static_cast<float>(Hash(static_cast<int>(bx), row, seed) & 255u) / 255.0f;
    const Colour brick = Scale(Colour{0.25f, 0.08f, 0.05f}, shade * (0.85f + 0.3f * Fbm(u * 300, v * 300, 3, seed)));
    return Scale(mortar ? Colour{0.3f, 0.28f, 0.25f} : brick, 0.6f + 0.5f * static_cast<float>(x) / width);
  });
  // The sheet, lit unevenly.
  const float left = width * 0.18f, right = width * 0.82f, top = height * 0.1f, bottom = height * 0.85f;
  for (int y = static_cast<int>(top); y < static_cast<int>(bottom); ++y) {
    for (int x = static_cast<int>(left); x < static_cast<int>(right); ++x) {
      // Set replaces the bricks and checks no bounds; the sheet's edges are fractions of the
      // picture, so they lie inside it. The light rises from 0.75 at the left to 1.1 at the right.
      c.Set(x, y, Scale(Colour{0.78f, 0.76f, 0.7f}, 0.75f + 0.35f * static_cast<float>(x - left) / (right - left)));
    }
  }
  // Letters: strokes on a 4 x 6 grid, two to four to a letter.
  auto letter = [&](float x, float y, float size, float weight, Colour ink) {
    const float w = size * 0.6f;
    // Gives 2, 3 or 4 strokes. The same kind may be drawn twice, so a letter can show fewer.
    const int strokes = 2 + static_cast<int>(random.Uniform() * 3);
    for (int s = 0; s < strokes; ++s) {
      const int kind = static_cast<int>(random.Uniform() * 6);
      // Kinds 0 and 1 are the left and right uprights, 2 the bottom bar, 3 the middle bar and 4
      // the diagonal from upper left to lower right; 5 is the centre upright, handled below.
      const float x0 = kind == 1 ? x + w : x, y0 = kind == 2 ? y + size : (kind == 3 ? y + size / 2 : y);
      const float x1 = kind <= 1 ? x0 : x + w, y1 = kind <= 1 ? y + size : (kind == 4 ? y + size : y0);
      if (kind == 5) {
        Stroke(c, x + w / 2, y, x + w / 2, y + size, weight, ink);
      } else {
        Stroke(c, x0, y0, x1, y1, weight, ink);
      }
    }
  };
  const float head = height * 0.06f;
  float x = left + width * 0.04f;
  // Stops early if the next letter would start too close to the sheet's right edge.
  for (int i = 0; i < 12 && x < right - head; ++i, x += head * 0.85f)
    letter(x, top + head * 0.6f, head, head / 7, {0.4f, 0.02f, 0.02f});
  // At least 9 pixels, so the strokes stay apart in small pictures; a longer side of 2000 gives
  // 16.
  const float small = std::max(9.0f, c.scale * 0.008f);
  // Ends nine letter heights above the foot of the sheet, which leaves room for the bar code
  // between seven and two.
  for (float line_y = top + head * 2.4f; line_y < bottom - small * 9; line_y += small * 1.7f) {
    // The limit is tested between words only, so a word of 2 to 8 letters that starts before it is
    // finished beyond it.
    for (float lx = left + width * 0.04f; lx < right - width * 0.2f;) {
      const int word = 2 + static_cast<int>(random.Uniform() * 7);
      for (int k = 0; k < word; ++k, lx += small * 0.72f)
        letter(lx, line_y, small, std::max(1.2f, small / 7), {0.02f, 0.02f, 0.025f});
      lx += small * 0.7f;
    }
  }
  // A logo and a bar code at the foot of the sheet.
  Rect(c, right - width * 0.16f, top + head * 2.4f, right - width * 0.04f, top + head * 2.4f + width * 0.12f,
       {0.02f, 0.1f, 0.45f});
  // Centred on the logo's square, which has to be painted first.
  Disc(c, right - width * 0.1f, top + head * 2.4f + width * 0.06f, width * 0.035f, {0.9f, 0.85f, 0.1f});
  // Bars and gaps are 1.5 to 6 pixels wide at any picture size, so their edges fall between pixels
  // and get partial cover.
  for (float bx = left + width * 0.04f; bx < left + width * 0.3f;) {
    const float bar = random.Range(1.5f, 6.0f);
    Rect(c, bx, bottom - small * 7, bx + bar, bottom - small * 2, {0.02f, 0.02f, 0.02f});
    bx += bar + random.Range(1.5f, 6.0f);
  }
  // A window frame to the side and cables across.
  Rect(c, width * 0.86f, height * 0.2f, width * 0.98f, height * 0.7f, {0.05f, 0.06f, 0.08f});
  // The pane goes over the dark rectangle and leaves its rim as the frame; the light bar then goes
  // over the pane.
  Rect(c, width * 0.87f, height * 0.22f, width * 0.97f, height * 0.68f, {0.3f, 0.35f, 0.4f});
  Rect(c, width * 0.915f, height * 0.22f, width * 0.925f, height * 0.68f, {0.9f, 0.9f, 0.88f});
  for (int i = 0; i < 3; ++i) {
    Stroke(c, 0, height * random.Range(0.0f, 0.3f), static_cast<float>(width), height * random.Range(0.0f, 0.4f),
           random.Range(1.5f, 3.5f), {0.01f, 0.01f, 0.01f});
  }
  return Develop(c, {0.7f, 0.0008f, 0.0003f, 0.3f, 0.4f}, seed);
}

// The one entry point for all kinds; the same seed may be used for several, as each maker starts a
// Random of its own.
inline std::vector<uint8_t> MakeKindPhoto(PhotoKind kind, int width, int height, uint32_t seed) {
  switch (kind) {
    case PhotoKind::kSky: return MakeSkyPhoto(width, height, seed);
    case PhotoKind::kGrainy: return MakeGrainyPhoto(width, height, seed);
    case PhotoKind::kNight: return MakeNightPhoto(width, height, seed);
    case PhotoKind::kFoliage: return MakeFoliagePhoto(width, height, seed);
    case PhotoKind::kStars: return MakeStarsPhoto(width, height, seed);
    case PhotoKind::kPortrait: return MakePortraitPhoto(width, height, seed);
    case PhotoKind::kText: return MakeTextPhoto(width, height, seed);
  }
  // Reached only by a value that is not an enumerator, which gives an empty picture. Having no
  // default case lets compilers warn when a new kind is not handled.
  return {};
}

}  // namespace pixolind::bench
