// An image made ready to be scored: its feature planes and their sums,
// kept per thread while the same image keeps coming back.
//
// A recogniser scores one slot or one icon against thousands of templates
// in a row. Each thread keeps the last few images it prepared, and reuses
// one when the same image comes back: same buffer address, shape, strides
// and features, and the same bytes, checked against a kept copy (a
// microsecond for a slot), so an array changed in place is never scored
// from stale planes.
#pragma once

#include "utils/correlation.hpp"
#include "utils/features.hpp"
#include "utils/image.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace tamrio::utils {

struct Spectra;  // spectral.hpp
struct Blocks;   // blocks.hpp

inline constexpr int luma_part = 0;
inline constexpr int colour_part = 1;

// One part of an image's features (features.hpp): planes of samples.
struct FeaturePart {
    int planes = 0;
    // Each plane rows of stride samples (cols rounded up to the correlation
    // kernels' block, zero beyond), one plane every plane_size samples, and
    // correlation_block samples more at the end for their read-ahead.
    std::ptrdiff_t stride = 0;
    std::ptrdiff_t plane_size = 0;
    std::vector<int16_t> samples;
    int64_t sums[max_colour_planes] = {};  // per plane, over the whole image
    int64_t squares = 0;                   // sum of every sample squared
    // Prefix sums, made when the image is searched: planes + 1 planes of
    // (rows + 1) x (cols + 1) (each feature plane, then the squares of all).
    // Whole numbers far below 2^53, so exact as doubles, where whole rows
    // of windows are summed in vector registers.
    std::vector<double> integral;
    // The same for windows of one height only, window_height rows (0: not
    // made): a row of cols + 1 zeros, then, for each row where a window
    // starts, planes + 1 rows of the window's column totals summed along
    // the columns. Made where an image is searched with one height of
    // window (only along its columns, or as the larger image of a single
    // call), in a fraction of the time the whole table takes. Every sample
    // is written, so the room of the image kept before is reused unfilled.
    std::vector<double> windows;
    int window_height = 0;
    // Prefix sums of whole rows, for bands of the image: planes + 1 runs of
    // rows + 1.
    std::vector<double> bands;
    std::unique_ptr<Spectra> spectra;  // made when searched through FFTs
    std::unique_ptr<Blocks> blocks;    // made when bounded in blocks

    FeaturePart();
    FeaturePart(const FeaturePart &) = delete;
    FeaturePart &operator=(const FeaturePart &) = delete;
    ~FeaturePart();
};

struct Prepared {
    // What the preparation was made from.
    const unsigned char *data = nullptr;
    Py_ssize_t source_rows = -1, source_cols = -1, source_channels = -1;
    Py_ssize_t row_stride = 0, col_stride = 0, channel_stride = 0;
    Features features = Features::grey;
    Colour panel;  // what an image with alpha was drawn over
    // Columns of its own panel colour laid left and right of an opaque source.
    int margin = 0;
    std::vector<unsigned char> copy;  // the source's samples, packed

    int rows = 0;
    int cols = 0;  // of the planes: the source's and twice the margin
    FeaturePart part[2];  // luma, colour

    // How many pixels the source's variance is spread over (match_template.hpp).
    // Of the source alone, as is the content: the margin holds nothing.
    double spread = 0.0;
    // Pixels of an opaque source that are not pure white, counted up to
    // twice the content floor; an image with alpha counts as full.
    int content = 0;

    // The panel colour the source shows at its border, made when asked.
    bool has_own_panel = false;
    Colour own_panel;

};

// The prepared form of image with these features (an image with alpha drawn
// over panel; an opaque one between margin columns, on either side, of the
// panel colour it shows at its border), from this thread's kept ones or made
// anew (by the AVX2 copies of the loops where vectorised). The reference
// stays valid until this thread prepares two more images. Throws
// std::bad_alloc.
Prepared &prepare(const Image &image, Features features, const Colour &panel, int margin,
                  bool vectorised);

// The same, into out, outside this thread's kept preparations: for images
// made for one call, which should not push out the ones that come back. A
// 4-channel image's colour is first kept as a capture's would be at
// chroma_phase (sprite_fit.hpp: subsample_chroma), unless no_chroma_phase.
void prepare_into(Prepared &out, const Image &image, Features features, const Colour &panel,
                  int margin, bool vectorised, int chroma_phase);

// Makes the prefix sums that windows of rows x (any width) of a prepared
// image need, once: those of that height alone, or its integral where
// windows of another height were summed before.
void make_windows(Prepared &image, int rows, bool vectorised);

// Makes the prefix sums of a prepared image's whole rows, once.
void make_bands(Prepared &image, bool vectorised);

// Whether windows of the image have been summed before.
bool searched(const Prepared &image);

// The panel colour of a prepared opaque image's source, once.
const Colour &own_panel(Prepared &image);

// Where the prefix sums of windows of rows rows at row top of a part of
// an image lie (make_windows made them): each plane's sums over the rows
// above the window at top, and over the rows down to its end at bottom,
// column by column; one plane every top_plane and bottom_plane samples.
struct WindowRows {
    const double *top = nullptr;
    const double *bottom = nullptr;
    std::ptrdiff_t top_plane = 0;
    std::ptrdiff_t bottom_plane = 0;
};

inline WindowRows window_rows(const FeaturePart &part, int image_rows, int image_cols, int top,
                              int rows)
{
    const std::ptrdiff_t wide = image_cols + 1;
    WindowRows at;
    if (rows == part.window_height) {
        // Nothing above the window: every plane's top is the row of zeros.
        at.top = part.windows.data();
        at.bottom = at.top + wide + top * (part.planes + 1) * wide;
        at.bottom_plane = wide;
        return at;
    }
    at.top = part.integral.data() + top * wide;
    at.bottom = at.top + rows * wide;
    at.top_plane = at.bottom_plane = (image_rows + 1) * wide;
    return at;
}

// Sums over the band of rows rows at row top of a part of an image with
// image_rows rows (make_bands made them): sums[plane] and the squares.
inline void band_sums(const FeaturePart &part, int image_rows, int top, int rows, int64_t *sums,
                      int64_t &squares)
{
    const std::ptrdiff_t run = image_rows + 1;
    for (int q = 0; q <= part.planes; ++q) {
        const double *prefix = part.bands.data() + q * run;
        const auto sum = static_cast<int64_t>(prefix[top + rows] - prefix[top]);
        if (q < part.planes) {
            sums[q] = sum;
        }
        else {
            squares = sum;
        }
    }
}

}  // namespace tamrio::utils
