// The content floor: a score needs an image with something in it.
//
// The ally recognisers remove a slot's background and paint it pure white,
// so what is left of an empty slot on a noisy capture is a few specks of
// foreground on white. Spread over the slot they make a large crop, which
// the area and pixel floors do not damp, and a coefficient over a few dozen
// specks can still reach 0.3: enough for an empty slot to be answered with
// a species. So an opaque image with fewer than content_floor pixels that
// are not pure white scores 0.0, and up to twice that its score is scaled
// in proportion. Real icons keep thousands of such pixels; a screenshot
// region is almost never pure white.
#pragma once

#include "utils/image.hpp"

namespace tamrio::utils {

inline constexpr double content_floor = 256.0;

// The factor, in [0, 1], that the content floor puts on a score of a against
// b. Images with alpha are left to the pixel floor, which counts by weight.
double content_factor(const Image &a, const Image &b);

}  // namespace tamrio::utils
