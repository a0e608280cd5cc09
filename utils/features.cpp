/*
 * Turns an image of one, three or four channels into opaque planar BGR, then into 16-bit feature
 * planes with their sums, and offers the summing loops over such samples. The panel colour, voted
 * for by the image's border pixels, is what flatten shows through transparency. Flatten's output
 * has the plane layout that compute_features reads. The heavy loops go through a table of function
 * pointers, generic or AVX2, picked on each call by the vectorised flag.
 */
#include "utils/features.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

// Must be defined before the include: the header opens its namespace under this name, which keeps
// these bodies apart from the AVX2 copy's.
#define FEATURE_NAMESPACE features_generic
#include "utils/feature_rows.hpp"
#undef FEATURE_NAMESPACE

namespace tamrio::utils {

namespace {

constexpr int panel_tolerance = 12;

// The limit holds per channel and is inclusive. Nearness does not chain: greys 0 and 12 are near,
// as are 12 and 24, but 0 and 24 are not, so votes are counted around one candidate at a time.
bool near(const unsigned char *a, const unsigned char *b)
{
    for (int k = 0; k < 3; ++k) {
        if (std::abs(int{a[k]} - int{b[k]}) > panel_tolerance) {
            return false;
        }
    }
    return true;
}

}  // namespace

Colour panel_colour(const Image &image)
{
    Colour panel;
    // With no ring there would be no voters, and the mean below would divide by zero.
    if (image.empty()) {
        return panel;
    }
    // The ring, clockwise from the top-left corner, as BGR.
    std::vector<unsigned char> ring;
    auto take = [&](Py_ssize_t row, Py_ssize_t col) {
        for (int k = 0; k < 3; ++k) {
            // Grey is repeated into three channels; a fourth channel is not looked at.
            ring.push_back(image.at(row, col, image.channels == 1 ? 0 : k));
        }
    };
    for (Py_ssize_t c = 0; c < image.cols; ++c) {
        take(0, c);
    }
    for (Py_ssize_t r = 1; r < image.rows; ++r) {
        take(r, image.cols - 1);
    }
    // The guards here and below keep a single row or column from being taken twice. Each side also
    // skips corners already taken: 3 rows by 4 columns give 4 + 2 + 3 + 1 = 10 pixels.
    if (image.rows > 1) {
        for (Py_ssize_t c = image.cols - 1; c-- > 0;) {
            take(image.rows - 1, c);
        }
    }
    if (image.cols > 1) {
        for (Py_ssize_t r = image.rows - 1; r-- > 1;) {
            take(r, 0);
        }
    }
    const std::size_t count = ring.size() / 3;
    // Every other ring pixel stands as a candidate; the first with the most
    // neighbours wins.
    std::size_t best = 0, best_votes = 0;
    for (std::size_t candidate = 0; candidate < count; candidate += 2) {
        std::size_t votes = 0;
        for (std::size_t other = 0; other < count; ++other) {
            votes += near(&ring[3 * candidate], &ring[3 * other]);
        }
        // A candidate is near itself, so the winner has at least one vote; the strict comparison
        // leaves ties with the earlier one.
        if (votes > best_votes) {
            best_votes = votes;
            best = candidate;
        }
    }
    long sums[3] = {0, 0, 0};
    long voters = 0;
    for (std::size_t other = 0; other < count; ++other) {
        // Averages only the winner's neighbours, so border pixels of other colours do not tint the
        // panel.
        if (near(&ring[3 * best], &ring[3 * other])) {
            for (int k = 0; k < 3; ++k) {
                sums[k] += ring[3 * other + k];
            }
            ++voters;
        }
    }
    for (int k = 0; k < 3; ++k) {
        // Rounds to nearest: a sum of 305 over 3 voters gives 306 / 3 = 102.
        panel.bgr[k] = static_cast<unsigned char>((sums[k] + voters / 2) / voters);
    }
    return panel;
}

const FeatureRoutines &feature_routines_generic()
{
    // Filled by position, so the order must follow FeatureRoutines. The columns and rows members
    // have the same signature: swapping those two would still compile.
    static const FeatureRoutines routines = {features_generic::features_of,
                                             features_generic::split_row,
                                             features_generic::composite_row,
                                             features_generic::byte_moments,
                                             features_generic::add_columns,
                                             features_generic::row_sums,
                                             features_generic::add_cross_moments};
    return routines;
}

namespace {

const FeatureRoutines &routines_of(bool vectorised)
{
    // The processor is not checked here, so vectorised may be true only where AVX2 can run.
    return vectorised ? feature_routines_avx2() : feature_routines_generic();
}

}  // namespace

void flatten(const Image &image, const Colour &panel, bool vectorised, unsigned char *out)
{
    const FeatureRoutines &routines = routines_of(vectorised);
    // What of the panel shows through each level of alpha, per channel (as
    // the row loops work it out), for samples at any strides.
    unsigned char panel_shown[256][3];
    // The row routines step through adjacent bytes, so they need tightly packed pixels; the row
    // stride may be anything, as each row's start is worked out separately.
    const bool packed = image.col_stride == image.channels && image.channel_stride == 1;
    if (image.channels == 4 && !packed) {
        for (int alpha = 0; alpha < 256; ++alpha) {
            for (int k = 0; k < 3; ++k) {
                // For example, alpha 128 over a panel sample of 200 gives (127 * 200 + 127) / 255
                // = 100.
                panel_shown[alpha][k] =
                    static_cast<unsigned char>(((255 - alpha) * panel.bgr[k] + 127) / 255);
            }
        }
    }
    const std::size_t plane = static_cast<std::size_t>(image.rows * image.cols);
    unsigned char *planes[3] = {out, out + plane, out + 2 * plane};
    for (Py_ssize_t r = 0; r < image.rows; ++r) {
        const unsigned char *in = image.data + r * image.row_stride;
        unsigned char *b = planes[0] + r * image.cols, *g = planes[1] + r * image.cols,
                      *red = planes[2] + r * image.cols;
        if (packed && image.channels == 3) {
            routines.split(in, static_cast<int>(image.cols), b, g, red);
            continue;
        }
        if (packed && image.channels == 4) {
            routines.composite(in, static_cast<int>(image.cols), panel.bgr, b, g, red);
            continue;
        }
        for (Py_ssize_t c = 0; c < image.cols; ++c) {
            unsigned char pixel[3];
            if (image.channels == 1) {
                pixel[0] = pixel[1] = pixel[2] = image.at(r, c, 0);
            }
            else if (image.channels == 3) {
                for (int k = 0; k < 3; ++k) {
                    pixel[k] = image.at(r, c, k);
                }
            }
            else {
                const unsigned char *shown = panel_shown[image.at(r, c, 3)];
                for (int k = 0; k < 3; ++k) {
                    // The sample is added unscaled, being premultiplied, and the sum can pass a
                    // byte: 180 + 100 is held at 255.
                    const int value = image.at(r, c, k) + shown[k];
                    pixel[k] = static_cast<unsigned char>(value < 255 ? value : 255);
                }
            }
            b[c] = pixel[0];
            g[c] = pixel[1];
            red[c] = pixel[2];
        }
    }
}

void compute_features(const unsigned char *bgr, int rows, int cols, Features features,
                      std::ptrdiff_t stride, std::ptrdiff_t plane_size, bool vectorised,
                      int16_t *luma, int16_t *colour, PlaneSums &luma_sums,
                      PlaneSums &colour_sums)
{
    // The routines add to these sums, so values left from an earlier call would be counted again.
    luma_sums = PlaneSums{};
    colour_sums = PlaneSums{};
    // Kept between calls to spare an allocation, one per thread so that concurrent calls do not
    // share rows.
    thread_local std::vector<int16_t> scratch;
    FeatureTask task;
    task.bgr = bgr;
    task.rows = rows;
    task.cols = cols;
    task.colour = features == Features::colour;
    task.stride = stride;
    task.plane_size = plane_size;
    task.luma = luma;
    task.colour_planes = colour;
    if (task.colour) {
        const int width = (cols + feature_block - 1) / feature_block * feature_block;
        // Eight rows: the two chroma sums for each of three image rows, and two rows of raw
        // chroma. The extra block makes room for the raw sample written at index width. For 20
        // columns, width is 32 and the buffer 8 * 48 = 384 samples.
        scratch.resize(static_cast<std::size_t>(8) * (width + feature_block));
        task.scratch = scratch.data();
    }
    task.luma_sums = &luma_sums;
    task.colour_sums = &colour_sums;
    routines_of(vectorised).features(task);
}

// Adds to total and squares, so a caller can accumulate over several planes but must zero them
// first.
void add_columns(const int16_t *samples, int rows, int cols, std::ptrdiff_t stride,
                 bool vectorised, int64_t *total, int64_t *squares)
{
    routines_of(vectorised).columns(samples, rows, cols, stride, total, squares);
}

// Unlike add_columns, overwrites sums and squares, one entry per row.
void row_sums(const int16_t *samples, int rows, int cols, std::ptrdiff_t stride, bool vectorised,
              int64_t *sums, int64_t *squares)
{
    routines_of(vectorised).rows(samples, rows, cols, stride, sums, squares);
}

void add_cross_moments(const int16_t *x, std::ptrdiff_t x_stride, const int16_t *y,
                       std::ptrdiff_t y_stride, int rows, int cols, int split, bool vectorised,
                       int64_t *left, int64_t *right)
{
    routines_of(vectorised).cross_moments(x, x_stride, y, y_stride, rows, cols, split, left, right);
}

// Overwrites sum and squares; a count of zero leaves both at zero.
void byte_moments(const unsigned char *samples, std::size_t count, bool vectorised,
                  uint64_t &sum, uint64_t &squares)
{
    routines_of(vectorised).moments(samples, count, sum, squares);
}

}  // namespace tamrio::utils
