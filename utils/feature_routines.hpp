// What the two copies of the features' loops (feature_rows.hpp) are given.
// Plain data only: the AVX2 copy includes this header, and must not share an
// inline function with the rest of the module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamrio::utils {

// The features come in two parts, scored apart as well as together: the
// luma plane, and the colour planes (none for grey).
inline constexpr int max_colour_planes = 4;

// Sums of a part's feature samples over an image: per plane, and of every
// sample squared.
struct PlaneSums {
    int64_t sums[max_colour_planes] = {};
    int64_t squares = 0;
};

// The row loops work each row out to its cols rounded up to this many
// samples, so that none ends in a scalar tail: they read bgr that far past
// a row's end (the next row's samples, or past the last row's end, which
// must stay readable), and write the planes that far (within stride, whose
// padding they then zero).
inline constexpr int feature_block = 16;

struct FeatureTask {
    const unsigned char *bgr = nullptr;  // readable feature_block bytes past its end
    int rows = 0;
    int cols = 0;
    bool colour = false;
    std::ptrdiff_t stride = 0;
    std::ptrdiff_t plane_size = 0;
    int16_t *luma = nullptr;
    int16_t *colour_planes = nullptr;
    int16_t *scratch = nullptr;  // 8 x (cols rounded up to feature_block, plus one block)
    PlaneSums *luma_sums = nullptr;    // added to
    PlaneSums *colour_sums = nullptr;  // added to
};

// The largest magnitude a feature sample can take (a bound, for the
// correlation kernels' overflow checks).
inline constexpr int largest_feature = 4 * 3 * 255;

// Columns of products of features that a run sums in 32 bits before it
// carries them.
inline constexpr int cross_moment_run = 128;
static_assert(int64_t{cross_moment_run} * largest_feature * largest_feature < (int64_t{1} << 31));

struct FeatureRoutines {
    void (*features)(const FeatureTask &task);
    void (*split)(const unsigned char *in, int cols, unsigned char *b, unsigned char *g,
                  unsigned char *r);
    void (*composite)(const unsigned char *in, int cols, const unsigned char *panel,
                      unsigned char *b, unsigned char *g, unsigned char *r);
    void (*moments)(const unsigned char *samples, std::size_t count, uint64_t &sum,
                    uint64_t &squares);
    void (*columns)(const int16_t *samples, int rows, int cols, std::ptrdiff_t stride,
                    int64_t *total, int64_t *squares);
    // Each row's sum and sum of squares (features.hpp: row_sums).
    void (*rows)(const int16_t *samples, int rows, int cols, std::ptrdiff_t stride,
                 int64_t *sums, int64_t *squares);
    // Adds the sums over rows x cols of two planes' samples, of x, of y, of
    // x squared, of y squared and of x times y, to left[0..4] over the
    // columns before split and to right[0..4] over the rest. Each row must
    // be readable up to cols rounded up to a multiple of 16 samples, as the
    // correlation kernels read it.
    void (*cross_moments)(const int16_t *x, std::ptrdiff_t x_stride, const int16_t *y,
                          std::ptrdiff_t y_stride, int rows, int cols, int split, int64_t *left,
                          int64_t *right);
};

const FeatureRoutines &feature_routines_generic();
const FeatureRoutines &feature_routines_avx2();

}  // namespace tamrio::utils
