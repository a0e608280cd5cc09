// The spectral path of match_template: every position's covariance at once,
// through FFTs of the outer image (kept with its preparation while the same
// image comes back) and of the inner one, with a bound on their rounding.
//
// The sums are only estimates: they choose which positions could hold the
// best score, and those are then summed exactly, so a score never depends
// on which path found it.
#pragma once

#include "utils/prepared.hpp"

#include <cstdint>
#include <vector>

namespace tamrio::utils {

// A complex plane, column-frequency major (n2 runs of n1).
struct Spectrum {
    std::vector<float> re;
    std::vector<float> im;
};

// The outer image's spectra for one transform size: each feature plane less
// its mean, with the 2-norm of that plane and its spectrum's largest
// magnitude, which bound the rounding.
struct Spectra {
    int n1 = 0, n2 = 0, planes = 0;
    Spectrum plane[max_colour_planes];
    double centre[max_colour_planes] = {};
    double norm[max_colour_planes] = {};
    double peak[max_colour_planes] = {};
};

// For every position (dy, dx) of an inner window of rows x cols samples of
// one feature part (row stride stride, a plane every plane_size samples,
// plane sums inner_sums) inside that part of outer, row-major:
//     covariances[p] ~ sum over planes and pixels of x(dy + r, dx + c) * (y(r, c) - mean y),
// within bound of the exact value at every position.
void spectral_covariances(const Prepared &outer, FeaturePart &outer_part, const int16_t *inner,
                          int rows, int cols, std::ptrdiff_t stride, std::ptrdiff_t plane_size,
                          const int64_t *inner_sums, bool vectorised,
                          std::vector<double> &covariances, double &bound);

// The same for count (at most max_outers) outer images of one size at once,
// each part of its own outer, into covariances[i] and bounds[i]: the inner
// planes are transformed once for them all.
inline constexpr int max_outers = 4;
void spectral_covariances_each(const Prepared *const *outers, FeaturePart *const *outer_parts,
                               int count, const int16_t *inner, int rows, int cols,
                               std::ptrdiff_t stride, std::ptrdiff_t plane_size,
                               const int64_t *inner_sums, bool vectorised,
                               std::vector<double> *covariances, double *bounds);

// The number of points of the transforms the spectral path would use for an
// outer image of rows x cols.
double spectral_size(int rows, int cols);

}  // namespace tamrio::utils
