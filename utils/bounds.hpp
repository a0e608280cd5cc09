// Bounds of a search's covariances, for match_template_above: a search
// whose every position's score is bounded at or below the floor need not be
// summed further.
//
// A position's score rises with each part's covariance (match_template.cpp:
// score_of), so a score computed from bounds of them bounds the score. With
// a floor, a search sums one part first and bounds the other part's
// covariance by Cauchy-Schwarz, |sum (x - mx)(y - my)| <=
// sqrt(sum (x - mx)^2 * sum (y - my)^2): the direct search luma (one plane
// of five), the spectral one colour, first in 2 x 2 blocks (blocks.hpp),
// then in full, since through FFTs colour alone rules out nearly every
// wrong template where luma alone rules out a third. Where every position
// is at or below the floor, the rest is never summed, nor the quarters
// looked at, nor a sprite looked at more closely.
#pragma once

#include "utils/feature_routines.hpp"

#include <algorithm>
#include <cmath>

namespace tamrio::utils {

// The most a part's covariance (times the pixel count, as the search
// computes it from exact cross sums in doubles) can be at a position whose
// outer window variance times the pixel count is outer, against an inner
// window of variance times the pixel count inner, over pixels pixels, the
// inner window's squares summing to inner_squares. Cauchy-Schwarz on the
// variances as computed, widened by far more than the roundings of those
// variances and of the covariance's own terms can move them: each term is
// at most pixels * sqrt(sum x^2 * sum y^2), with every sample at most
// largest_feature, and doubles carry 2^-52 of it. The inner window's share
// is worked out once, for loops over the outer positions (the root of a
// product taken as the product of roots, which the widening covers).
struct CovarianceCeiling {
    double outer_error = 0;
    double inner_root = 0;
    double scale = 0;
    double added = 0;

    CovarianceCeiling(double inner, double pixels, double inner_squares)
    {
        const double largest = static_cast<double>(largest_feature);
        const double room = 0x1p-40;
        const double outer_squares = pixels * largest * largest;
        outer_error = room * pixels * outer_squares;
        inner_root = std::sqrt(std::max(inner, 0.0) + room * pixels * inner_squares);
        scale = 1 + room;
        added = room * pixels * std::sqrt(outer_squares * inner_squares);
    }

    double operator()(double outer) const
    {
        return std::sqrt(std::max(outer, 0.0) + outer_error) * inner_root * scale + added;
    }
};

inline double covariance_ceiling(double outer, double inner, double pixels, double inner_squares)
{
    return CovarianceCeiling(inner, pixels, inner_squares)(outer);
}

}  // namespace tamrio::utils
