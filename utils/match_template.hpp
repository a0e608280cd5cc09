// How alike two images are: the score behind match_template.
//
// Definition. Of the two images, the one that is at least as tall and as wide
// (the outer image) is searched for the other (the inner image): at every
// position where the inner image lies wholly inside the outer one, the
// coefficient below is computed over the overlap, and the score is the
// largest coefficient. Either argument may be the outer one.
//
// Coefficient. All colour samples of the overlap, all channels together,
// form two series x (outer) and y (inner) with one weight per pixel; the
// coefficient is their weighted correlation
//     sum w (x - mx)(y - my) / sqrt(sum w (x - mx)^2 * sum w (y - my)^2)
// with mx, my the weighted means over every sample of every channel: one
// mean, not one per channel. Per-channel means (as in OpenCV's
// TM_CCOEFF_NORMED) cancel any per-channel offset of the foreground, which
// is what a recoloured form of a sprite largely is, so siblings that differ
// only in colour would score near 1.0 against each other and the opponent
// walk, which stops at the first template above 0.8, would never reach the
// right one. One shared mean still cancels a change of brightness or of
// levels (a capture card's 16-235 range), which moves every channel alike.
//
// Channels. One-channel images are compared sample for sample when both have
// one channel; against a colour image their sample stands for all three
// channels. A four-channel image is colour plus alpha, and alpha / 255 is the
// pixel's weight (a product where both images carry alpha): bilinear
// resizing blends a sprite's edge with its transparent surround, and a
// weight keeps those pixels in proportion where an on/off mask would not.
//
// Rules.
// - An empty image (0 rows or 0 columns) scores 0.0.
// - A position where either series has no variance (weighted sum of squared
//   deviations below half a sample step squared) scores 0.0: a flat region
//   correlates with nothing.
// - A coefficient over a handful of pixels means little: it is scaled by
//   the smallest of area / floor_area (area: the overlap's rows x columns),
//   pixels / floor_pixels (pixels counted by weight) and spread /
//   floor_spread, where below 1. An image's spread is the number of pixels
//   its variance is spread over, the participation ratio (sum a)^2 / sum a^2
//   of its samples' shares a = w (x - m)^2 (over the whole image, per
//   channel); the smaller of the two images' counts. A few specks left in
//   an empty ally slot make a mostly white crop (painted so by the
//   background removal) whose variance sits in those specks, which a
//   white-backed template otherwise matches well; icons and scaled opponent
//   templates are well above every floor.
// - An opaque image with fewer than 256 pixels that are not pure white (a
//   few specks on the white of a cleaned, empty ally slot) scores 0.0, and
//   up to 512 such pixels its score is scaled in proportion (content.hpp).
// - Images that do not nest (one is taller, the other wider) are compared
//   over the overlap of the shorter height and the narrower width, each
//   image sliding along the axis where it is the larger.
// The coefficient lies in [-1, 1]; the same image twice scores 1.0.
#pragma once

#include "utils/correlation.hpp"
#include "utils/image.hpp"

namespace tamrio::utils {

inline constexpr double floor_area = 1024.0;
inline constexpr double floor_pixels = 256.0;
inline constexpr double floor_spread = 64.0;

enum class ScoreStatus { ok, no_memory };

// How the sums of an opaque outer image are computed: exactly by direct
// correlation, or through FFTs (cheaper where there are many positions),
// whose rounding is bounded and every position it could move by more than
// 2e-5 is summed again directly. "automatic" takes the cheaper one.
enum class SumPath { automatic, direct, spectral };

struct ScoreSettings {
    CorrelationKernel kernel = nullptr;
    bool vectorised = false;  // the FFT's AVX2 copy
    SumPath path = SumPath::automatic;
};

// Scores a against b. Reads only the images, touches no host object, so it
// runs without the GIL while their buffers are held.
ScoreStatus score_images(const Image &a, const Image &b, const ScoreSettings &settings,
                         double &score);

}  // namespace tamrio::utils
