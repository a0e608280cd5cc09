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

struct FeatureTask {
    const unsigned char *bgr = nullptr;
    int rows = 0;
    int cols = 0;
    bool colour = false;
    std::ptrdiff_t stride = 0;
    std::ptrdiff_t plane_size = 0;
    int16_t *luma = nullptr;
    int16_t *colour_planes = nullptr;
    int16_t *scratch = nullptr;  // 8 x cols
    PlaneSums *luma_sums = nullptr;    // added to
    PlaneSums *colour_sums = nullptr;  // added to
};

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
};

const FeatureRoutines &feature_routines_generic();
const FeatureRoutines &feature_routines_avx2();

}  // namespace tamrio::utils
