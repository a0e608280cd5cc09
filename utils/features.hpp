// What match_template compares: images turned into planes of colour features.
//
// Both images are first made opaque BGR. An image with alpha is a sprite as
// shipped (straight colour, its transparent surround stored as zero); a
// game draws it over the panel behind it, so it is composited over the
// colour the other image shows at its border (white when both have alpha).
// After bilinear scaling, a zero surround has already blended into the
// colour samples, so those are taken as premultiplied:
//     out = min(colour + (255 - alpha) * panel / 255, 255).
//
// Features, per pixel, in quarter units of orthonormal coordinates:
//     luma  l = (B + G + R) / sqrt 3
//     chroma z = ((R - G) / sqrt 2, (R + G - 2B) / sqrt 6)
// - grey (either image has one channel): l alone.
// - colour: l, 2 zb and 3 zb^3 / |zb|^2, where zb is z averaged over the
//   pixel's 3 x 3 neighbourhood (edge pixels repeated). Averaging makes
//   colour robust to a capture's chroma subsampling and to a pixel of
//   misregistration; the third plane pair turns hue three times as fast,
//   so a region recoloured by 20 to 60 degrees moves its features by 60 to
//   180 degrees, while the plain zb pair keeps hues 120 degrees apart
//   distinct. Colour counts twice (and its tripled hue three times) as
//   much as brightness, so a recoloured form falls behind the right one.
// Samples are rounded half away from zero; they stay well inside 16 bits.
#pragma once

#include "utils/feature_routines.hpp"
#include "utils/image.hpp"

#include <cstddef>
#include <cstdint>

namespace tamrio::utils {

enum class Features { grey, colour };

constexpr int colour_planes_of(Features features)
{
    return features == Features::grey ? 0 : 4;
}

struct Colour {
    unsigned char bgr[3] = {255, 255, 255};

    bool operator==(const Colour &other) const
    {
        return bgr[0] == other.bgr[0] && bgr[1] == other.bgr[1] && bgr[2] == other.bgr[2];
    }
};

// The panel an opaque image shows at its border: the colour that most of
// its outermost pixels lie within 12 levels of (in every channel), as the
// rounded mean of those pixels. A frame or shadow along one edge, or a
// sprite touching the border, is outvoted by the rest of the ring.
Colour panel_colour(const Image &image);

// The loops below come in two copies, compiled plainly and for AVX2, that
// give the same samples bit for bit; vectorised picks the AVX2 one (only
// where the processor has it).

// Writes image as opaque B, G and R planes (each rows x cols, one after the
// other): a one-channel image repeated in all three, an image with alpha
// composited over panel.
void flatten(const Image &image, const Colour &panel, bool vectorised, unsigned char *out);

// Feature planes of B, G and R planes (as flatten writes them), each plane
// rows of stride samples, zero beyond each row's cols: luma into luma, the
// colour planes into colour, one every plane_size samples (none for grey);
// with their sums. bgr must stay readable feature_block bytes past its end,
// and each row of the planes may be written up to its cols rounded up to
// feature_block (feature_routines.hpp) before it is zeroed past cols.
void compute_features(const unsigned char *bgr, int rows, int cols, Features features,
                      std::ptrdiff_t stride, std::ptrdiff_t plane_size, bool vectorised,
                      int16_t *luma, int16_t *colour, PlaneSums &luma_sums,
                      PlaneSums &colour_sums);

// Adds the column totals of a plane of rows x cols samples (rows stride
// apart) to total, and those of their squares to squares.
void add_columns(const int16_t *samples, int rows, int cols, std::ptrdiff_t stride,
                 bool vectorised, int64_t *total, int64_t *squares);

// Each row's sum of its cols samples into sums[row], and of their squares
// into squares[row], for rows stride samples apart.
void row_sums(const int16_t *samples, int rows, int cols, std::ptrdiff_t stride, bool vectorised,
              int64_t *sums, int64_t *squares);

// Adds the sums over rows x cols of two planes' samples (each row its own
// stride apart), of x, of y, of x squared, of y squared and of x times y,
// to left[0..4] over the columns before split and to right[0..4] over the
// rest. Exact. Rows must be readable up to cols rounded up to a multiple of
// 16 samples.
void add_cross_moments(const int16_t *x, std::ptrdiff_t x_stride, const int16_t *y,
                       std::ptrdiff_t y_stride, int rows, int cols, int split, bool vectorised,
                       int64_t *left, int64_t *right);

// The sum and the sum of squares of count bytes.
void byte_moments(const unsigned char *samples, std::size_t count, bool vectorised,
                  uint64_t &sum, uint64_t &squares);

}  // namespace tamrio::utils
