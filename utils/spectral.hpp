// The spectral path of match_template: every position's weighted sums at
// once, through FFTs of the outer image (kept per thread while the same
// image comes back) and of the inner one.
#pragma once

#include "utils/image.hpp"

#include <cstdint>
#include <vector>

namespace tamrio::utils {

// The outer image as the correlation path packed it: rows x cols x channels
// bytes. generation changes whenever the packed samples do.
struct SpectralOuter {
    const unsigned char *samples = nullptr;
    int rows = 0;
    int cols = 0;
    int channels = 0;
    uint64_t generation = 0;
};

// Sums over every position (out_rows x out_cols, row-major), with every
// sample of both images taken less 128 (which leaves the coefficient as it
// is and keeps the transforms' rounding small): cross = sum w x y; and where
// the inner image is weighted, sum = sum w x and square = sum w x^2 of the
// outer image. The errors bound each sum's rounding, for every position.
struct SpectralSums {
    std::vector<double> cross;
    std::vector<double> sum;
    std::vector<double> square;
    double cross_error = 0;
    double sum_error = 0;
    double square_error = 0;
};

void spectral_sums(const SpectralOuter &outer, const Image &inner, int channels, bool vectorised,
                   SpectralSums &out);

struct EstimateTask;
// EstimateTask's routine, in the copy the vectorised flag picks.
double spectral_estimates(const EstimateTask &task, bool vectorised);

// The number of points of the transforms the spectral path would use for an
// outer image of rows x cols.
double spectral_size(int rows, int cols);

}  // namespace tamrio::utils
