// SPDX-License-Identifier: GPL-3.0-or-later
// The quality level as a visible quality: each level 1..10 names a perceptual distance
// (image/perceptual_distance.h), and a lossy encoder finds the cheapest setting of its own that
// stays within it by a few trial encodes of a sample of the picture.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace pixolind {

// The distance a level aims at: level 10 closest to the picture, level 1 furthest; levels
// outside 1..10 are clamped.
float TargetDistanceForLevel(int32_t level);

// What the trials encode: the picture itself when it is small, else a mosaic of tiles taken
// at the picture's own scale from a grid spread over it (encoder artefacts depend on the scale,
// so the tiles are not downscaled). Tiles start on multiples of 16 pixels, so the encoders' block
// grids fall on the picture as they do in the full encode. Packed 8-bit RGB rows.
// Trials are measured away from the seams between tiles (image/perceptual_distance.h).
struct QualitySample {
  std::vector<uint8_t> rgb;
  int32_t width = 0;
  int32_t height = 0;
  int32_t tile_width = 0;  // the picture's own size when it is its own sample
  int32_t tile_height = 0;
};

// Pixels this close to a seam between tiles are not measured: the encoders' deblocking filters
// smooth the seams, which are edges the picture does not have.
inline constexpr int32_t kQualitySampleSeamMargin = 8;

inline constexpr int32_t kQualitySampleTile = 64;
inline constexpr int32_t kQualitySampleMaxTiles = 16;
// Pictures up to this many pixels are their own sample.
inline constexpr int64_t kQualitySampleWholeLimit =
    2 * kQualitySampleTile * kQualitySampleTile * kQualitySampleMaxTiles;

// Fills `sample` from 24-bit rows (bottom_up: the first row in memory is the picture's last).
// False when the picture is too small for the distance or memory runs out.
bool TakeQualitySample(const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch, bool bottom_up,
                       QualitySample* sample);
// The same sample from RGBA rows: only its tiles are composited over white (CompositeOverWhite),
// so it holds the bytes TakeQualitySample takes from the composited picture.
bool TakeQualitySampleOverWhite(const uint8_t* rgba, int32_t width, int32_t height, int32_t pitch, bool bottom_up,
                                QualitySample* sample);

// One trial: encodes the sample at `setting` and decodes it back into `decoded` (packed RGB rows
// of the sample's size). False on any failure.
using QualityTrial = std::function<bool(int32_t setting, std::vector<uint8_t>& decoded)>;

// An encoder's settings in the order of rising quality (and size), and where the search starts.
struct QualitySearchRange {
  int32_t lowest = 0;
  int32_t highest = 0;
  int32_t first = 0;
};

inline constexpr int32_t kQualitySearchMaxTrials = 5;

struct QualitySearchResult {
  bool found = false;  // false: a trial failed (the caller keeps `first`)
  int32_t setting = 0;
  int32_t trials = 0;
  float distance = -1;  // of the chosen setting
  float score = -1;     // of the chosen setting against the goal: within it up to 1
};

// What a trial must stay within: the butteraugli 3-norm, and where set, the map's maximum and
// a floor on SSIM (image/perceptual_distance.h).
struct QualityGoal {
  float norm3 = 0;
  float maximum = 0;  // 0: not checked
  double ssim = -1;   // below 0: not checked
};

// Room a format other than JPEG has against the JPEG's look on the sample: the sample's maximum
// and SSIM move more from a sample to the whole picture than its 3-norm does.
inline constexpr float kLevelGoalMaximumRoom = 1.06f;
inline constexpr double kLevelGoalSsimRoom = 0.004;

// The goal of a format other than JPEG at `level` on this sample: the level's distance, and no
// larger a maximum and no lower an SSIM than the JPEG of the level shows on the same sample, with
// a little room. One distance alone does not make two formats look alike: at the same 3-norm
// WebP smooths fine grain away (SSIM) and AV1 rings in a few spots (maximum). The JPEG's look
// comes from its encoder's level look (image/save_image.h); without one, the distance alone.
QualityGoal LevelGoal(const QualitySample& sample, int32_t level);

// The lowest setting whose trial stays within `target` (or `goal`), found in at most
// kQualitySearchMaxTrials trials: steps from `first` until the goal is bracketed, then
// interpolates the logarithm of the worst ratio of a measure to its limit between the two
// closest trials. When no trial reaches the goal, the best setting tried. Ends early when a
// trial lands just inside the goal.
// Where the picture has a core to spare (PictureHasSpareCore), the trial the search most likely
// needs next runs on a second thread beside the one it needs now; the search still decides trial
// by trial on the same scores, so its result is the same. `trial` is then called from two
// threads at once and must be reentrant. `trials_threaded`: the encoder's trials use several
// threads themselves, and none runs ahead.
QualitySearchResult SearchQualitySetting(const QualitySample& sample, float target, const QualitySearchRange& range,
                                         const QualityTrial& trial, bool trials_threaded = false);
QualitySearchResult SearchQualitySetting(const QualitySample& sample, const QualityGoal& goal,
                                         const QualitySearchRange& range, const QualityTrial& trial,
                                         bool trials_threaded = false);
// The encode of the whole picture at a setting, run ahead of the search's end where a core is
// spare: the search most often ends on the setting of its last trial, so once the goal is
// bracketed it encodes at the setting it measures beside the trial. `stop` turns true when the
// search moves on to another setting; the encode may then return early. The caller keeps what
// the encode of the chosen setting made: when the search returns, that encode has finished, and
// every other has stopped. Called on the search's helper thread.
using QualityFinalEncode = std::function<void(int32_t setting, const std::atomic<bool>& stop)>;

// The search against LevelGoal(sample, level); where a core is spare, the goal is found while
// the first trials run, and `final_encode` (where given) runs ahead as said above.
QualitySearchResult SearchQualitySettingAtLevel(const QualitySample& sample, int32_t level,
                                                const QualitySearchRange& range, const QualityTrial& trial,
                                                bool trials_threaded = false,
                                                const QualityFinalEncode& final_encode = {});

// Whether searches run trials ahead of need: where a core is spare (the default), never or
// always. For tests that compare the two ways.
enum class QualityTrialsAhead { kWhenCoreSpare, kOff, kOn };
void SetQualityTrialsAhead(QualityTrialsAhead trials_ahead);

}  // namespace pixolind
