/*
 * Bounds from above, at each position of an inner window in an outer image, the colour covariance
 * that the full search would compute there. The first call for an outer sums its colour samples
 * into 2 x 2 blocks at four phases and stores them in the outer, where later calls find them; the
 * inner is put into blocks afresh on each call. The spectral code correlates the block sums, and
 * the last loop adds what the blocks lose and what rounding may hide. Each phase answers the
 * positions of one row and column parity, so together they fill the whole table.
 */
#include "utils/blocks.hpp"

#include "utils/correlation.hpp"
#include "utils/feature_routines.hpp"
#include "utils/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tamrio::utils {

namespace {

constexpr int phases = 4;  // bit 1 a row, bit 0 a column of the 2 x 2 grid

// Prefix sums (rows + 1) x (cols + 1) of values (rows x cols), exact: whole
// numbers far below 2^53.
void prefix_sums(const std::vector<double> &values, int rows, int cols, std::vector<double> &out)
{
    const std::size_t wide = static_cast<std::size_t>(cols) + 1;
    // The first row and column stay zero, so a window at the top or left edge needs no case of its
    // own.
    out.assign(wide * (rows + 1), 0.0);
    for (int r = 0; r < rows; ++r) {
        double running = 0;
        for (int c = 0; c < cols; ++c) {
            running += values[static_cast<std::size_t>(r) * cols + c];
            // The cell above already holds all earlier rows: rows {1, 2} and {3, 4} give 3 + 7 =
            // 10 in the last cell.
            out[(r + 1) * wide + c + 1] = out[r * wide + c + 1] + running;
        }
    }
}


}  // namespace

namespace {

void make_blocks(Prepared &outer)
{
    const FeaturePart &colour = outer.part[colour_part];
    // Enough blocks for the last position at either parity: 7 rows give 4 block rows, and a window
    // of 3 rows at row 4 starts in block row 2 and takes 2, ending exactly at 4.
    const int rows = outer.rows / 2 + 1, cols = outer.cols / 2 + 1;
    const int planes = colour.planes;
    auto made = std::make_unique<Blocks>();
    std::vector<double> spreads(static_cast<std::size_t>(rows) * cols);
    for (int at = 0; at < phases; ++at) {
        BlockPhase &phase = made->phase[at];
        const int top = at >> 1, left = at & 1;
        phase.image.rows = rows;
        phase.image.cols = cols;
        FeaturePart &part = phase.image.part[colour_part];
        part.planes = planes;
        part.stride = (cols + correlation_block - 1) / correlation_block * correlation_block;
        part.plane_size = rows * part.stride;
        part.samples.assign(static_cast<std::size_t>(planes * part.plane_size) + correlation_block,
                            int16_t{0});
        // Cleared once a phase, not once a plane, because the planes add up in the same cells.
        std::fill(spreads.begin(), spreads.end(), 0.0);
        part.squares = 0;
        for (int k = 0; k < planes; ++k) {
            const int16_t *plane = colour.samples.data() + k * colour.plane_size;
            int16_t *out = part.samples.data() + k * part.plane_size;
            int64_t total = 0;
            for (int i = 0; i < rows; ++i) {
                for (int j = 0; j < cols; ++j) {
                    int32_t sum = 0, squares = 0;
                    // Blocks are cut off at the far edge and may be empty: with 6 rows, the last
                    // block of an even phase starts at row 6 and sums to zero.
                    for (int r = 2 * i + top; r < std::min(2 * i + top + 2, outer.rows); ++r) {
                        for (int c = 2 * j + left; c < std::min(2 * j + left + 2, outer.cols); ++c) {
                            const int32_t x = plane[r * colour.stride + c];
                            sum += x;
                            squares += x * x;
                        }
                    }
                    // Four samples of at most largest_feature: within 16 bits.
                    out[i * part.stride + j] = static_cast<int16_t>(sum);
                    total += sum;
                    part.squares += int64_t{sum} * sum;
                    // Four times the samples' squares about their block's mean.
                    const std::size_t cell = static_cast<std::size_t>(i) * cols + j;
                    // Samples 1, 2, 3, 4 have sum 10 and squares 30, giving 4 * 30 - 100 = 20,
                    // four times the 5 about their mean of 2.5. The factor keeps it a whole
                    // number.
                    spreads[cell] += static_cast<double>(4 * int64_t{squares} - int64_t{sum} * sum);
                }
            }
            part.sums[k] = total;
        }
        prefix_sums(spreads, rows, cols, phase.spreads);
    }
    // Handed over only when all phases are done, so an allocation that throws midway leaves the
    // outer without half-made blocks.
    outer.part[colour_part].blocks = std::move(made);
}

}  // namespace

// The inner must fit inside the outer and have the same colour planes, at most max_colour_planes;
// inner_squares covers all planes together. The outer is not const because its blocks are made
// here on first use.
void block_covariance_ceilings(Prepared &outer, const int16_t *inner, int rows, int cols,
                               std::ptrdiff_t stride, std::ptrdiff_t plane_size,
                               const int64_t *inner_sums, int64_t inner_squares, bool vectorised,
                               std::vector<double> &ceilings)
{
    static_assert(4 * largest_feature <= INT16_MAX);
    FeaturePart &colour = outer.part[colour_part];
    if (!colour.blocks) {
        make_blocks(outer);
    }
    Blocks &blocks = *colour.blocks;
    const int planes = colour.planes;
    const int block_rows = (rows + 1) / 2, block_cols = (cols + 1) / 2;
    const double pixels = static_cast<double>(rows) * cols;
    // An inner of 5 x 7 takes 3 x 4 blocks, so 48 samples with padding, of which 13 are pad.
    const double padded = 4.0 * block_rows * block_cols;
    const double pad = padded - pixels;

    // The inner's blocks, its padding v the rounded mean of each plane.
    thread_local std::vector<int16_t> block_samples;
    const std::ptrdiff_t block_stride =
        (block_cols + correlation_block - 1) / correlation_block * correlation_block;
    const std::ptrdiff_t block_plane = block_rows * block_stride;
    // The buffer outlives the call, so this also clears what an earlier inner left between
    // block_cols and the stride.
    block_samples.assign(static_cast<std::size_t>(planes * block_plane) + correlation_block,
                         int16_t{0});
    int64_t block_sums[max_colour_planes] = {};
    int64_t block_squares = 0;
    int64_t padded_squares = inner_squares;
    double shift = 0, padding = 0;
    const double largest = static_cast<double>(largest_feature);
    for (int k = 0; k < planes; ++k) {
        const double mean = static_cast<double>(inner_sums[k]) / pixels;
        const int32_t v = static_cast<int32_t>(std::lround(mean));
        padded_squares += static_cast<int64_t>(pad) * v * v;
        thread_local std::vector<int16_t> padding_row;
        padding_row.assign(static_cast<std::size_t>(cols), static_cast<int16_t>(v));
        for (int i = 0; i < block_rows; ++i) {
            const int16_t *first = inner + k * plane_size + 2 * i * stride;
            // With an odd row count the last block row has no second row in the inner; reading on
            // would leave the window.
            const int16_t *second = 2 * i + 1 < rows ? first + stride : padding_row.data();
            int16_t *out = block_samples.data() + k * block_plane + i * block_stride;
            const int pairs = cols / 2;
            for (int j = 0; j < pairs; ++j) {
                out[j] = static_cast<int16_t>(first[2 * j] + first[2 * j + 1] + second[2 * j] +
                                              second[2 * j + 1]);
            }
            if (pairs < block_cols) {
                // With an odd column count the last block has one real column. In the corner of an
                // inner odd both ways, second is the padding row too, so the block is one sample
                // plus 3 * v.
                out[pairs] = static_cast<int16_t>(first[2 * pairs] + second[2 * pairs] + 2 * v);
            }
            for (int j = 0; j < block_cols; ++j) {
                block_sums[k] += out[j];
                block_squares += int32_t{out[j]} * out[j];
            }
        }
        // The outer's block sums in a window total at most padded * largest, which turns a
        // difference of means into a bound. Like the block covariances, shift is four times too
        // large until divided by 4 below; padding is already in plain units.
        const double block_mean = static_cast<double>(block_sums[k]) / (block_rows * block_cols);
        // Rounded up a little: the doubles above carry a few units of 2^-52.
        shift += (std::fabs(block_mean - 4.0 * mean) + 1e-9) * padded * largest;
        padding += (std::fabs(v - mean) + 1e-9) * pad * largest;
    }
    // Four times the inner's squares about its blocks' means, exact.
    const int64_t rest = 4 * padded_squares - block_squares;

    const Prepared *outers[phases];
    FeaturePart *parts[phases];
    for (int at = 0; at < phases; ++at) {
        outers[at] = &blocks.phase[at].image;
        parts[at] = &blocks.phase[at].image.part[colour_part];
    }
    thread_local std::vector<double> covariances[phases];
    double bounds[phases] = {};
    spectral_covariances_each(outers, parts, phases, block_samples.data(), block_rows, block_cols,
                              block_stride, block_plane, block_sums, vectorised, covariances,
                              bounds);

    const int out_rows = outer.rows - rows + 1, out_cols = outer.cols - cols + 1;
    const int phase_cols = blocks.phase[0].image.cols;
    const int phase_out_cols = phase_cols - block_cols + 1;
    const double room = 0x1p-40;
    const double rest_root = std::sqrt(static_cast<double>(rest) / 4.0);
    // What the search's own doubles may add to the covariance it computes
    // (bounds.hpp's CovarianceCeiling).
    const double added = room * pixels *
                         std::sqrt(pixels * largest * largest * static_cast<double>(inner_squares));
    // Old values need no clearing, since every position belongs to exactly one phase.
    ceilings.resize(static_cast<std::size_t>(out_rows) * out_cols);
    const std::size_t wide = static_cast<std::size_t>(phase_cols) + 1;
    for (int at = 0; at < phases; ++at) {
        const BlockPhase &phase = blocks.phase[at];
        const double *spreads = phase.spreads.data();
        const double offset = bounds[at] + shift;
        // Position (5, 2) belongs to phase 2 and is found at qy = 2, qx = 1, whose block starts at
        // row 2 * 2 + 1 and column 2 * 1.
        for (int dy = at >> 1; dy < out_rows; dy += 2) {
            const int qy = dy >> 1;
            const double *covariance =
                covariances[at].data() + static_cast<std::size_t>(qy) * phase_out_cols;
            const double *top = spreads + qy * wide;
            const double *bottom = top + block_rows * wide;
            double *out = ceilings.data() + static_cast<std::size_t>(dy) * out_cols;
            for (int dx = at & 1, qx = 0; dx < out_cols; dx += 2, ++qx) {
                const double low = (covariance[qx] + offset) / 4.0;
                const double spread = bottom[qx + block_cols] - top[qx + block_cols] - bottom[qx] +
                                      top[qx];
                const double residual = std::sqrt(std::max(spread, 0.0) / 4.0) * rest_root;
                const double sum = pixels * (low + residual + padding);
                // The margin uses the absolute value so that it raises negative sums too: -2^40
                // becomes -2^40 + 1 before added.
                out[dx] = sum + std::fabs(sum) * room + added;
            }
        }
    }
}

}  // namespace tamrio::utils
