// A bound of a search's colour covariance at every position from the colour
// planes in 2 x 2 blocks: a quarter of the transforms of the full search.
//
// The colour planes are 3 x 3 averages, so 2 x 2 block sums keep nearly all
// of them. With y the inner window's samples less their means and the
// window widened to even rows and columns by a pad of a whole value v per
// plane (the outer read as zero past its edge), split each plane of the
// padded inner z into its block means m and the rest e (which sums to zero
// in every block); then over the window
//     sum x y = 1/4 sum_B X_B (Z_B - 4 mean y) + sum_B sum (x - mean_B x) e
//               - (v - mean y) sum_pad x,
// X_B and Z_B the blocks' sums. The first term is a correlation of the
// outer's block sums, taken at each of the four phases of the position's
// 2 x 2 grid, with the inner's: through FFTs a quarter of the size, the
// inner transformed once, within their proven rounding bound. The second is
// at most sqrt(sum_B sum (x - mean_B x)^2 * sum e^2) by Cauchy-Schwarz, the
// outer's part of it from prefix sums of the blocks (kept with the outer).
// The last, and the first's difference between the blocks' own mean and
// mean y, are at most a few hundred pixels times the largest sample.
#pragma once

#include "utils/prepared.hpp"

#include <vector>

namespace tamrio::utils {

// One phase: the sums of the outer's 2 x 2 blocks that start at rows of its
// parity and columns of its, in a colour part of their own (the outer read
// as zero past its edge, every phase of one size), and prefix sums of four
// times each block's squares about its mean, all planes together (exact:
// whole numbers far below 2^53).
struct BlockPhase {
    Prepared image;
    std::vector<double> spreads;
};

// The outer's colour planes in blocks, at the four phases of the 2 x 2 grid
// (bit 1 a row, bit 0 a column); kept with its preparation
// (FeaturePart::blocks), made when first needed.
struct Blocks {
    BlockPhase phase[4];
};

// For every position (dy, dx), row-major, of an inner window of rows x cols
// colour samples (row stride stride, a plane every plane_size samples, plane
// sums inner_sums, their squares inner_squares) inside outer's colour part:
// the most the colour part's covariance (times the pixel count, as the
// search computes it from exact sums) can be, into ceilings.
void block_covariance_ceilings(Prepared &outer, const int16_t *inner, int rows, int cols,
                               std::ptrdiff_t stride, std::ptrdiff_t plane_size,
                               const int64_t *inner_sums, int64_t inner_squares, bool vectorised,
                               std::vector<double> &ceilings);

}  // namespace tamrio::utils
