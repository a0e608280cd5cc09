// Bounds of a search's covariances, for match_template_above: a search
// whose every position's score is bounded at or below the floor need not be
// summed further.
//
// A position's score rises with each part's covariance (match_template.cpp:
// score_of), so a score computed from bounds of them bounds the score. A
// search sums the luma part first, one plane of five, and bounds the colour
// part's covariance by Cauchy-Schwarz, |sum (x - mx)(y - my)| <=
// sqrt(sum (x - mx)^2 * sum (y - my)^2): where luma alone keeps every
// position at or below the floor, the colour part is never summed, nor the
// quarters looked at, nor a sprite looked at more closely.
#pragma once

#include "utils/feature_routines.hpp"

#include <cmath>

namespace tamrio::utils {

// The most a part's covariance (times the pixel count, as the search
// computes it from exact cross sums in doubles) can be at a position whose
// window variances times the pixel count are outer and inner, over pixels
// pixels, the inner window's squares summing to inner_squares. Cauchy-Schwarz
// on the variances as computed, widened by far more than the roundings of
// those variances and of the covariance's own terms can move them: each
// term is at most pixels * sqrt(sum x^2 * sum y^2), with every sample at
// most largest_feature, and doubles carry 2^-52 of it.
inline double covariance_ceiling(double outer, double inner, double pixels, double inner_squares)
{
    const double largest = static_cast<double>(largest_feature);
    const double room = 0x1p-40;
    const double outer_squares = pixels * largest * largest;
    const double outer_error = room * pixels * outer_squares;
    const double inner_error = room * pixels * inner_squares;
    const double term = pixels * std::sqrt(outer_squares * inner_squares);
    const double spread = (outer > 0 ? outer : 0) + outer_error;
    const double inner_spread = (inner > 0 ? inner : 0) + inner_error;
    return std::sqrt(spread * inner_spread) * (1 + room) + room * term;
}

}  // namespace tamrio::utils
