// The row loops of the features, included by features.cpp and
// features_avx2.cpp into namespaces of their own, so each copy is compiled
// for its instruction set. Raw loops only: no shared inline function may get
// an AVX2 body. Both copies do the same float operations in the same order
// (features_avx2.cpp is built without contraction into fused multiply-adds),
// so they write the same samples bit for bit.
#pragma once

#include "utils/feature_routines.hpp"

#include <cstddef>
#include <cstdint>

namespace tamrio::utils::FEATURE_NAMESPACE {

// Quarter units of the orthonormal coordinates, with the weights of the
// feature sets folded in.
constexpr float luma_scale = 4.0f * 0.57735026918962576f;   // 4 / sqrt 3
constexpr float tripled_scale = 12.0f;  // 4 * 3, on z in level units
constexpr float to_x = 0.70710678118654752f / 9.0f;  // 1 / sqrt 2, of a sum of nine
constexpr float to_y = 0.40824829046386302f / 9.0f;  // 1 / sqrt 6

// Samples summed in 32 bits before the sums widen: 128 squares of the
// largest sample (4 * 3 * 255) stay below 2^31.
constexpr int chunk = 128;

// Rounds half away from zero, without a branch, so that loops vectorise.
// (At -0.0 the sign picks -0.5 where copysign would: both truncate to 0.)
inline int16_t round_sample(float value)
{
    return static_cast<int16_t>(static_cast<int>(value + (value < 0.0f ? -0.5f : 0.5f)));
}

// Adds count samples to total and squares. A whole plane at once, its rows'
// zero padding and all: rows one at a time would spend more on their
// partial blocks and their reductions than on their samples.
inline void add_samples(const int16_t *__restrict samples, std::size_t count, int64_t &total,
                        int64_t &squares)
{
    for (std::size_t first = 0; first < count; first += chunk) {
        const std::size_t last = first + chunk < count ? first + chunk : count;
        int32_t part = 0, part_squares = 0;
        for (std::size_t i = first; i < last; ++i) {
            const int32_t x = samples[i];
            part += x;
            part_squares += x * x;
        }
        total += part;
        squares += part_squares;
    }
}

// Adds the column totals of a plane of rows x cols samples (rows stride
// apart) to total, and those of their squares to squares.
inline void add_columns(const int16_t *__restrict samples, int rows, int cols,
                        std::ptrdiff_t stride, int64_t *__restrict total,
                        int64_t *__restrict squares)
{
    constexpr int width = 64;
    for (int first = 0; first < rows; first += chunk) {
        const int last = first + chunk < rows ? first + chunk : rows;
        for (int left = 0; left < cols; left += width) {
            const int count = left + width < cols ? width : cols - left;
            int32_t part[width] = {}, part_squares[width] = {};
            for (int r = first; r < last; ++r) {
                const int16_t *__restrict row = samples + r * stride + left;
                for (int c = 0; c < count; ++c) {
                    const int32_t x = row[c];
                    part[c] += x;
                    part_squares[c] += x * x;
                }
            }
            for (int c = 0; c < count; ++c) {
                total[left + c] += part[c];
                squares[left + c] += part_squares[c];
            }
        }
    }
}

// Each row's sum of its cols samples into sums[row], and of their squares
// into squares[row], for rows stride samples apart.
inline void row_sums(const int16_t *__restrict samples, int rows, int cols, std::ptrdiff_t stride,
                     int64_t *__restrict sums, int64_t *__restrict squares)
{
    for (int r = 0; r < rows; ++r) {
        int64_t total = 0, total_squares = 0;
        add_samples(samples + r * stride, static_cast<std::size_t>(cols), total, total_squares);
        sums[r] = total;
        squares[r] = total_squares;
    }
}

// The sums of FeatureRoutines::cross_moments over columns [from, to), runs
// of cross_moment_run columns in 32 bits.
inline void add_cross_moments_of(const int16_t *__restrict x, std::ptrdiff_t x_stride,
                                 const int16_t *__restrict y, std::ptrdiff_t y_stride, int rows,
                                 int from, int to, int64_t *__restrict sums)
{
    for (int i = 0; i < rows; ++i, x += x_stride, y += y_stride) {
        for (int start = from; start < to; start += cross_moment_run) {
            const int end = start + cross_moment_run < to ? start + cross_moment_run : to;
            int32_t sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
            for (int j = start; j < end; ++j) {
                const int32_t a = x[j], b = y[j];
                sx += a;
                sy += b;
                sxx += a * a;
                syy += b * b;
                sxy += a * b;
            }
            sums[0] += sx;
            sums[1] += sy;
            sums[2] += sxx;
            sums[3] += syy;
            sums[4] += sxy;
        }
    }
}

inline void add_cross_moments(const int16_t *x, std::ptrdiff_t x_stride, const int16_t *y,
                              std::ptrdiff_t y_stride, int rows, int cols, int split,
                              int64_t *left, int64_t *right)
{
    add_cross_moments_of(x, x_stride, y, y_stride, rows, 0, split, left);
    add_cross_moments_of(x, x_stride, y, y_stride, rows, split, cols, right);
}

// Writes zeros from cols up to stride.
inline void pad_row(int16_t *__restrict row, int cols, std::ptrdiff_t stride)
{
    for (std::ptrdiff_t c = cols; c < stride; ++c) {
        row[c] = 0;
    }
}

// Splits a row of packed BGR pixels into its planes.
inline void split_row(const unsigned char *__restrict in, int cols, unsigned char *__restrict b,
                      unsigned char *__restrict g, unsigned char *__restrict r)
{
    for (int c = 0; c < cols; ++c) {
        b[c] = in[3 * c];
        g[c] = in[3 * c + 1];
        r[c] = in[3 * c + 2];
    }
}

// Splits a row of packed BGRA pixels into opaque planes: each pixel over
// panel (BGR), its samples taken as premultiplied (features.hpp).
inline void composite_row(const unsigned char *__restrict in, int cols,
                          const unsigned char *__restrict panel, unsigned char *__restrict b,
                          unsigned char *__restrict g, unsigned char *__restrict r)
{
    const int panel_b = panel[0], panel_g = panel[1], panel_r = panel[2];
    for (int c = 0; c < cols; ++c) {
        const int clear = 255 - in[4 * c + 3];
        const int blue = in[4 * c] + (clear * panel_b + 127) / 255;
        const int green = in[4 * c + 1] + (clear * panel_g + 127) / 255;
        const int red = in[4 * c + 2] + (clear * panel_r + 127) / 255;
        b[c] = static_cast<unsigned char>(blue < 255 ? blue : 255);
        g[c] = static_cast<unsigned char>(green < 255 ? green : 255);
        r[c] = static_cast<unsigned char>(red < 255 ? red : 255);
    }
}

// The sum and the sum of squares of count bytes.
inline void byte_moments(const unsigned char *__restrict samples, std::size_t count,
                         uint64_t &sum, uint64_t &squares)
{
    // 65,536 squares of 255 stay below 2^32.
    constexpr std::size_t run = 65536;
    sum = 0;
    squares = 0;
    for (std::size_t first = 0; first < count; first += run) {
        const std::size_t last = first + run < count ? first + run : count;
        uint32_t part = 0, part_squares = 0;
        for (std::size_t i = first; i < last; ++i) {
            const uint32_t x = samples[i];
            part += x;
            part_squares += x * x;
        }
        sum += part;
        squares += part_squares;
    }
}

inline void luma_row(const unsigned char *__restrict b, const unsigned char *__restrict g,
                     const unsigned char *__restrict r, int cols, int16_t *__restrict out)
{
    for (int c = 0; c < cols; ++c) {
        out[c] = round_sample(static_cast<float>(b[c] + g[c] + r[c]) * luma_scale);
    }
}

// A row's two chroma coordinates, each summed over three neighbours along
// the row, edge samples repeated. In 16 bits, twice the lanes of 32: the
// sums stay within 3 * 510, and nine of them within 9 * 510. Worked out to
// width (raw_x and raw_y one sample further); the edges after.
inline void chroma_row(const unsigned char *__restrict b, const unsigned char *__restrict g,
                       const unsigned char *__restrict r, int cols, int width,
                       int16_t *__restrict raw_x, int16_t *__restrict raw_y,
                       int16_t *__restrict red_green, int16_t *__restrict yellow_blue)
{
    for (int c = 0; c <= width; ++c) {
        raw_x[c] = static_cast<int16_t>(r[c] - g[c]);
        raw_y[c] = static_cast<int16_t>(r[c] + g[c] - 2 * b[c]);
    }
    const int last = cols - 1;
    for (int c = 1; c < width; ++c) {
        red_green[c] = static_cast<int16_t>(raw_x[c - 1] + raw_x[c] + raw_x[c + 1]);
        yellow_blue[c] = static_cast<int16_t>(raw_y[c - 1] + raw_y[c] + raw_y[c + 1]);
    }
    const int next = cols > 1 ? 1 : 0, before = cols > 1 ? cols - 2 : 0;
    red_green[0] = static_cast<int16_t>(2 * raw_x[0] + raw_x[next]);
    yellow_blue[0] = static_cast<int16_t>(2 * raw_y[0] + raw_y[next]);
    red_green[last] = static_cast<int16_t>(raw_x[before] + 2 * raw_x[last]);
    yellow_blue[last] = static_cast<int16_t>(raw_y[before] + 2 * raw_y[last]);
}

// The colour planes of a row from the chroma sums of three of the row
// above, the row and the row below.
inline void colour_row(const int16_t *__restrict above_x, const int16_t *__restrict here_x,
                       const int16_t *__restrict below_x, const int16_t *__restrict above_y,
                       const int16_t *__restrict here_y, const int16_t *__restrict below_y,
                       int cols,
                       int16_t *__restrict out_x, int16_t *__restrict out_y,
                       int16_t *__restrict out_x3, int16_t *__restrict out_y3)
{
    for (int c = 0; c < cols; ++c) {
        // Sums of nine, within 9 * 510: still 16 bits.
        const auto sum_x = static_cast<int16_t>(above_x[c] + here_x[c] + below_x[c]);
        const auto sum_y = static_cast<int16_t>(above_y[c] + here_y[c] + below_y[c]);
        const float x = static_cast<float>(sum_x) * to_x;
        const float y = static_cast<float>(sum_y) * to_y;
        // z^3 / |z|^2 has the magnitude of z and three times its angle,
        // and is 0 where z is. The 1e-30 is below a unit in the last
        // place of any nonzero |z|^2 here (at least 1 / 486): it only
        // keeps the division branch-free away from zero.
        const float inverse = tripled_scale / (x * x + y * y + 1e-30f);
        out_x[c] = round_sample(x * 8.0f);
        out_y[c] = round_sample(y * 8.0f);
        out_x3[c] = round_sample(x * (x * x - 3.0f * y * y) * inverse);
        out_y3[c] = round_sample(y * (3.0f * x * x - y * y) * inverse);
    }
}

// The features of a whole image (features.hpp: compute_features).
inline void features_of(const FeatureTask &task)
{
    const int rows = task.rows, cols = task.cols;
    const int width = (cols + feature_block - 1) / feature_block * feature_block;
    const std::size_t plane = static_cast<std::size_t>(rows) * cols;
    const unsigned char *blue = task.bgr, *green = task.bgr + plane, *red = task.bgr + 2 * plane;
    PlaneSums &luma_sums = *task.luma_sums;
    PlaneSums &colour_sums = *task.colour_sums;
    for (int r = 0; r < rows; ++r) {
        const std::size_t at = static_cast<std::size_t>(r) * cols;
        int16_t *line = task.luma + r * task.stride;
        luma_row(blue + at, green + at, red + at, width, line);
        pad_row(line, cols, task.stride);
    }
    // Each row is padded with zeros up to the next, so the plane's whole
    // span sums as its rows do.
    const std::size_t plane_span = static_cast<std::size_t>(rows) * task.stride;
    add_samples(task.luma, plane_span, luma_sums.sums[0], luma_sums.squares);
    if (!task.colour) {
        return;
    }
    // Chroma averaged over 3 x 3, in sums of nine: sums of three along the
    // rows, kept for three rows in turn, edge rows repeated; each scratch
    // row a block longer than the rows are worked out.
    const std::size_t scratch_row = static_cast<std::size_t>(width) + feature_block;
    int16_t *sums[3][2];
    for (int i = 0; i < 3; ++i) {
        sums[i][0] = task.scratch + static_cast<std::size_t>(2 * i) * scratch_row;
        sums[i][1] = sums[i][0] + scratch_row;
    }
    int16_t *raw_x = task.scratch + static_cast<std::size_t>(6) * scratch_row;
    int16_t *raw_y = raw_x + scratch_row;
    const auto chroma_of = [&](int row) {
        const std::size_t at = static_cast<std::size_t>(row) * cols;
        chroma_row(blue + at, green + at, red + at, cols, width, raw_x, raw_y, sums[row % 3][0],
                   sums[row % 3][1]);
    };
    chroma_of(0);
    if (rows > 1) {
        chroma_of(1);
    }
    for (int r = 0; r < rows; ++r) {
        const int above = (r > 0 ? r - 1 : 0) % 3, here = r % 3;
        const int below = (r + 1 < rows ? r + 1 : r) % 3;
        int16_t *out[4];
        out[0] = task.colour_planes + r * task.stride;
        for (int k = 1; k < 4; ++k) {
            out[k] = out[k - 1] + task.plane_size;
        }
        colour_row(sums[above][0], sums[here][0], sums[below][0], sums[above][1], sums[here][1],
                   sums[below][1], width, out[0], out[1], out[2], out[3]);
        for (int k = 0; k < 4; ++k) {
            pad_row(out[k], cols, task.stride);
        }
        // Row r - 1's sums are done with: row r + 2's take their place.
        if (r + 2 < rows) {
            chroma_of(r + 2);
        }
    }
    for (int k = 0; k < 4; ++k) {
        add_samples(task.colour_planes + k * task.plane_size, plane_span, colour_sums.sums[k],
                    colour_sums.squares);
    }
}

}  // namespace tamrio::utils::FEATURE_NAMESPACE
