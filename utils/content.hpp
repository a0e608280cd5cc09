// The content floor: a score needs an image with something in it.
//
// The ally recognisers remove a slot's background and paint it pure white,
// so what is left of an empty slot on a noisy capture is a few specks of
// foreground on white. Spread over the slot they make a large crop, which
// the area floor does not damp, and a coefficient over a few dozen
// specks can still reach 0.3: enough for an empty slot to be answered with
// a species. So an opaque image with fewer than content_floor pixels that
// are not pure white scores 0.0, and up to twice that its score is scaled
// in proportion. Real icons keep thousands of such pixels; a screenshot
// region is almost never pure white.
#pragma once

#include <cstddef>

namespace tamrio::utils {

inline constexpr double content_floor = 256.0;

// Pixels of an opaque image that are not pure white, from its B, G and R
// planes (each pixels long, as flatten writes them), counted up to limit
// (checked once a run of pixels, so a count may pass it within the last
// run, and is then given as limit).
std::size_t count_content(const unsigned char *bgr, std::size_t pixels, std::size_t limit);

}  // namespace tamrio::utils
