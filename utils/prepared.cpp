#include "utils/prepared.hpp"

#include "utils/blocks.hpp"
#include "utils/content.hpp"
#include "utils/match_template.hpp"
#include "utils/spectral.hpp"
#include "utils/sprite_fit.hpp"

#include <algorithm>
#include <cstring>

namespace tamrio::utils {

FeaturePart::FeaturePart() = default;
FeaturePart::~FeaturePart() = default;

namespace {

// ---------------------------------------------------------------------------
// The spread: how many pixels an image's variance is spread over
// ---------------------------------------------------------------------------

// Counts samples into four interleaved histograms, so that runs of one
// value (a white background) do not wait on one counter.
struct Counts {
    uint32_t bins[4][256] = {};

    void add(const unsigned char *samples, std::size_t count)
    {
        std::size_t i = 0;
        for (; i + 4 <= count; i += 4) {
            ++bins[0][samples[i]];
            ++bins[1][samples[i + 1]];
            ++bins[2][samples[i + 2]];
            ++bins[3][samples[i + 3]];
        }
        for (; i < count; ++i) {
            ++bins[0][samples[i]];
        }
    }
};

// The participation ratio (sum a)^2 / sum a^2 of the samples' shares
// a = (x - m)^2 of their variance, per channel. 0 for a flat image.
double spread_of(const unsigned char *bgr, std::size_t samples, bool vectorised)
{
    // A cheap bound first: no share exceeds the widest reach from the mean
    // squared, so the ratio is at least the variance over that; where that
    // already clears the floor, the histogram is not needed.
    uint64_t sum = 0, squares = 0;
    byte_moments(bgr, samples, vectorised, sum, squares);
    if (samples == 0) {
        return 0.0;
    }
    const double mean = static_cast<double>(sum) / static_cast<double>(samples);
    const double variance = static_cast<double>(squares) - static_cast<double>(sum) * mean;
    const double reach = mean > 255.0 - mean ? mean : 255.0 - mean;
    if (reach > 0 && variance / (reach * reach) / 3.0 >= floor_spread) {
        return floor_spread;
    }
    Counts counts;
    counts.add(bgr, samples);
    double shares = 0, share_squares = 0;
    for (int v = 0; v < 256; ++v) {
        const double n = double(counts.bins[0][v]) + counts.bins[1][v] + counts.bins[2][v] +
                         counts.bins[3][v];
        const double d = (v - mean) * (v - mean);
        shares += n * d;
        share_squares += n * d * d;
    }
    return share_squares > 0 ? shares * shares / share_squares / 3.0 : 0.0;
}

// ---------------------------------------------------------------------------
// The kept preparations
// ---------------------------------------------------------------------------

bool same_layout(const Prepared &kept, const Image &image)
{
    return kept.data == image.data && kept.source_rows == image.rows &&
           kept.source_cols == image.cols && kept.source_channels == image.channels &&
           kept.row_stride == image.row_stride && kept.col_stride == image.col_stride &&
           kept.channel_stride == image.channel_stride;
}

bool packed_pixels(const Image &image)
{
    return image.col_stride == image.channels && (image.channels == 1 || image.channel_stride == 1);
}

// Copies image's samples into out, packed (rows x cols x channels).
void pack_source(const Image &image, unsigned char *out)
{
    const std::size_t line = static_cast<std::size_t>(image.cols * image.channels);
    for (Py_ssize_t r = 0; r < image.rows; ++r) {
        unsigned char *to = out + r * line;
        if (packed_pixels(image)) {
            std::memcpy(to, image.data + r * image.row_stride, line);
            continue;
        }
        for (Py_ssize_t c = 0; c < image.cols; ++c) {
            for (Py_ssize_t k = 0; k < image.channels; ++k) {
                to[c * image.channels + k] = image.at(r, c, k);
            }
        }
    }
}

bool same_samples(const std::vector<unsigned char> &copy, const Image &image)
{
    const std::size_t line = static_cast<std::size_t>(image.cols * image.channels);
    for (Py_ssize_t r = 0; r < image.rows; ++r) {
        const unsigned char *kept = copy.data() + r * line;
        if (packed_pixels(image)) {
            if (std::memcmp(kept, image.data + r * image.row_stride, line) != 0) {
                return false;
            }
            continue;
        }
        for (Py_ssize_t c = 0; c < image.cols; ++c) {
            for (Py_ssize_t k = 0; k < image.channels; ++k) {
                if (kept[c * image.channels + k] != image.at(r, c, k)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// A plane's rows, rounded up to the correlation's blocks, hold the feature
// loops' rounding up of the image's own.
static_assert(correlation_block % feature_block == 0);

// Sizes a part for rows x cols pixels of planes samples; the read-ahead
// past the last row is zero.
void shape_part(FeaturePart &part, int rows, int cols, int planes)
{
    part.planes = planes;
    part.stride = (cols + correlation_block - 1) / correlation_block * correlation_block;
    part.plane_size = rows * part.stride;
    const std::size_t filled = static_cast<std::size_t>(planes * part.plane_size);
    part.samples.resize(filled + correlation_block);
    std::fill(part.samples.begin() + filled, part.samples.end(), int16_t{0});
    // Cleared or marked unmade, not freed: the next image kept here reuses
    // their room.
    part.integral.clear();
    part.window_height = 0;
    part.bands.clear();
    part.spectra.reset();
    part.blocks.reset();
}

void take_sums(FeaturePart &part, const PlaneSums &sums)
{
    std::copy(std::begin(sums.sums), std::end(sums.sums), std::begin(part.sums));
    part.squares = sums.squares;
}

// The feature samples of a pixel of colour, per plane: luma first, then
// the colour planes.
struct PixelFeatures {
    int16_t luma = 0;
    int16_t colour[max_colour_planes] = {};
};

PixelFeatures pixel_features(const Colour &colour, Features features, bool vectorised)
{
    // One pixel's B, G and R planes, readable a block past their end, and
    // planes of one row of a block each.
    unsigned char bgr[3 + feature_block] = {colour.bgr[0], colour.bgr[1], colour.bgr[2]};
    int16_t luma[feature_block] = {};
    int16_t planes[max_colour_planes * feature_block] = {};
    PlaneSums luma_sums, colour_sums;
    compute_features(bgr, 1, 1, features, feature_block, feature_block, vectorised, luma, planes,
                     luma_sums, colour_sums);
    PixelFeatures out;
    out.luma = luma[0];
    for (int k = 0; k < colour_planes_of(features); ++k) {
        out.colour[k] = planes[k * feature_block];
    }
    return out;
}

// Fills the margin columns of plane k of a part with samples[k] (the rows
// do not reach there), and adds them to the part's sums. Zero stays beyond
// each row's cols.
void fill_margin(FeaturePart &part, int rows, int cols, int margin, const int16_t *samples)
{
    const int64_t count = int64_t{rows} * 2 * margin;
    for (int k = 0; k < part.planes; ++k) {
        const int16_t sample = samples[k];
        int16_t *plane = part.samples.data() + k * part.plane_size;
        for (int r = 0; r < rows; ++r) {
            int16_t *row = plane + r * part.stride;
            std::fill(row, row + margin, sample);
            std::fill(row + cols - margin, row + cols, sample);
            std::fill(row + cols, row + part.stride, int16_t{0});
        }
        part.sums[k] += count * sample;
        part.squares += count * sample * sample;
    }
}

void build(Prepared &out, const Image &image, Features features, const Colour &panel, int margin,
           bool vectorised, int chroma_phase)
{
    // Invalid until every derivation is in place (an allocation may throw).
    out.data = nullptr;
    out.has_own_panel = false;

    const std::size_t pixels = static_cast<std::size_t>(image.rows * image.cols);
    out.copy.resize(pixels * image.channels);
    pack_source(image, out.copy.data());

    // The feature loops read a block past the planes' end: zeros there.
    thread_local std::vector<unsigned char> bgr;
    bgr.resize(pixels * 3 + feature_block);
    std::fill(bgr.end() - feature_block, bgr.end(), static_cast<unsigned char>(0));
    flatten(image, panel, vectorised, bgr.data());
    if (chroma_phase != no_chroma_phase && image.channels == 4) {
        subsample_chroma(bgr.data(), static_cast<int>(image.rows), static_cast<int>(image.cols),
                         chroma_phase);
    }

    // The source's features are its own, as if it had no margin; the
    // margin holds those of the panel colour the source shows at its border.
    out.rows = static_cast<int>(image.rows);
    out.cols = static_cast<int>(image.cols) + 2 * margin;
    FeaturePart &luma = out.part[luma_part];
    FeaturePart &colour = out.part[colour_part];
    shape_part(luma, out.rows, out.cols, 1);
    shape_part(colour, out.rows, out.cols, colour_planes_of(features));
    // Each row's zeros past its cols run into the next row's left margin
    // (the last row's into the read-ahead), which fill_margin writes after.
    PlaneSums luma_sums, colour_sums;
    compute_features(bgr.data(), out.rows, static_cast<int>(image.cols), features, luma.stride,
                     colour.plane_size, vectorised, luma.samples.data() + margin,
                     colour.samples.data() + margin, luma_sums, colour_sums);
    take_sums(luma, luma_sums);
    take_sums(colour, colour_sums);
    Colour surround;
    if (margin > 0) {
        surround = panel_colour(image);
        const PixelFeatures margin_samples = pixel_features(surround, features, vectorised);
        fill_margin(luma, out.rows, out.cols, margin, &margin_samples.luma);
        fill_margin(colour, out.rows, out.cols, margin, margin_samples.colour);
    }

    out.spread = spread_of(bgr.data(), pixels * 3, vectorised);
    out.content = image.channels == 4
                      ? static_cast<int>(2 * content_floor)
                      : static_cast<int>(count_content(bgr.data(), pixels,
                                                       static_cast<std::size_t>(2 * content_floor)));

    out.source_rows = image.rows;
    out.source_cols = image.cols;
    out.source_channels = image.channels;
    out.row_stride = image.row_stride;
    out.col_stride = image.col_stride;
    out.channel_stride = image.channel_stride;
    out.features = features;
    out.panel = panel;
    out.margin = margin;
    out.own_panel = surround;
    out.has_own_panel = margin > 0;
    out.data = image.data;
}

struct Kept {
    Prepared entries[2];
    uint64_t used[2] = {0, 0};
    uint64_t clock = 0;
};

}  // namespace

Prepared &prepare(const Image &image, Features features, const Colour &panel, int margin,
                  bool vectorised)
{
    thread_local Kept kept;
    Kept &k = kept;
    ++k.clock;
    for (int i = 0; i < 2; ++i) {
        Prepared &entry = k.entries[i];
        if (same_layout(entry, image) && entry.features == features &&
            (image.channels != 4 || entry.panel == panel) && entry.margin == margin &&
            same_samples(entry.copy, image)) {
            k.used[i] = k.clock;
            return entry;
        }
    }
    const int oldest = k.used[0] <= k.used[1] ? 0 : 1;
    Prepared &entry = k.entries[oldest];
    k.used[oldest] = k.clock;
    build(entry, image, features, panel, margin, vectorised, no_chroma_phase);
    return entry;
}

void prepare_into(Prepared &out, const Image &image, Features features, const Colour &panel,
                  int margin, bool vectorised, int chroma_phase)
{
    build(out, image, features, panel, margin, vectorised, chroma_phase);
}

namespace {

void make_integral(const Prepared &image, FeaturePart &part)
{
    const std::ptrdiff_t wide = image.cols + 1;
    const std::ptrdiff_t plane = (image.rows + 1) * wide;
    thread_local std::vector<double> row_squares;
    row_squares.resize(image.cols);
    part.integral.assign(static_cast<std::size_t>((part.planes + 1) * plane), 0.0);
    double *integral = part.integral.data();
    double *squares = integral + part.planes * plane;
    for (int r = 0; r < image.rows; ++r) {
        std::fill(row_squares.begin(), row_squares.end(), 0.0);
        for (int k = 0; k < part.planes; ++k) {
            const int16_t *row = part.samples.data() + k * part.plane_size + r * part.stride;
            double *here = integral + k * plane + (r + 1) * wide;
            const double *above = here - wide;
            double running = 0;
            for (int c = 0; c < image.cols; ++c) {
                running += row[c];
                here[c + 1] = above[c + 1] + running;
                row_squares[c] += static_cast<double>(int32_t{row[c]} * row[c]);
            }
        }
        double *here = squares + (r + 1) * wide;
        const double *above = here - wide;
        double running = 0;
        for (int c = 0; c < image.cols; ++c) {
            running += row_squares[c];
            here[c + 1] = above[c + 1] + running;
        }
    }
}

// The column totals of each plane, and of the squares of all, over windows
// of rows rows: summed for the first, then moved down a row at a time; and
// along the columns for each window.
void make_window_table(const Prepared &image, FeaturePart &part, int rows, bool vectorised)
{
    const int cols = image.cols;
    const std::size_t wide = static_cast<std::size_t>(cols) + 1;
    const int quantities = part.planes + 1;
    const int tops = image.rows - rows + 1;
    thread_local std::vector<int64_t> totals;
    totals.assign(static_cast<std::size_t>(quantities) * cols, 0);
    part.windows.resize(wide + static_cast<std::size_t>(tops) * quantities * wide);
    std::fill(part.windows.begin(), part.windows.begin() + static_cast<std::ptrdiff_t>(wide), 0.0);
    int64_t *squares = totals.data() + static_cast<std::size_t>(part.planes) * cols;
    for (int k = 0; k < part.planes; ++k) {
        add_columns(part.samples.data() + k * part.plane_size, rows, cols, part.stride, vectorised,
                    totals.data() + static_cast<std::size_t>(k) * cols, squares);
    }
    for (int top = 0; top < tops; ++top) {
        for (int k = 0; top > 0 && k < part.planes; ++k) {
            const int16_t *plane = part.samples.data() + k * part.plane_size;
            const int16_t *leaving = plane + (top - 1) * part.stride;
            const int16_t *entering = plane + (top + rows - 1) * part.stride;
            int64_t *total = totals.data() + static_cast<std::size_t>(k) * cols;
            for (int c = 0; c < cols; ++c) {
                const int32_t in = entering[c], out = leaving[c];
                total[c] += in - out;
                squares[c] += in * in - out * out;
            }
        }
        double *table = part.windows.data() + wide + static_cast<std::size_t>(top) * quantities * wide;
        for (int q = 0; q < quantities; ++q) {
            const int64_t *total = totals.data() + static_cast<std::size_t>(q) * cols;
            double *prefix = table + static_cast<std::size_t>(q) * wide;
            prefix[0] = 0.0;
            int64_t running = 0;
            for (int c = 0; c < cols; ++c) {
                running += total[c];
                prefix[c + 1] = static_cast<double>(running);
            }
        }
    }
    part.window_height = rows;
}

}  // namespace

void make_windows(Prepared &image, int rows, bool vectorised)
{
    for (FeaturePart &part : image.part) {
        if (part.planes == 0 || !part.integral.empty()) {
            continue;
        }
        if (part.window_height == 0) {
            make_window_table(image, part, rows, vectorised);
        }
        else if (part.window_height != rows) {
            make_integral(image, part);
        }
    }
}

void make_bands(Prepared &image, bool vectorised)
{
    const std::size_t run = static_cast<std::size_t>(image.rows) + 1;
    thread_local std::vector<int64_t> sums, squares, all_squares;
    sums.resize(image.rows);
    squares.resize(image.rows);
    for (FeaturePart &part : image.part) {
        if (part.planes == 0 || !part.bands.empty()) {
            continue;
        }
        all_squares.assign(image.rows, 0);
        part.bands.assign(static_cast<std::size_t>(part.planes + 1) * run, 0.0);
        for (int q = 0; q <= part.planes; ++q) {
            if (q < part.planes) {
                // Whole rows of the stride: zero past the image's columns,
                // and a multiple of the vectorised loops' block.
                row_sums(part.samples.data() + q * part.plane_size, image.rows,
                         static_cast<int>(part.stride), part.stride, vectorised, sums.data(),
                         squares.data());
                for (int r = 0; r < image.rows; ++r) {
                    all_squares[r] += squares[r];
                }
            }
            const int64_t *row = q < part.planes ? sums.data() : all_squares.data();
            double *prefix = part.bands.data() + static_cast<std::size_t>(q) * run;
            int64_t running = 0;
            for (int r = 0; r < image.rows; ++r) {
                running += row[r];
                prefix[r + 1] = static_cast<double>(running);
            }
        }
    }
}

bool searched(const Prepared &image)
{
    const FeaturePart &luma = image.part[luma_part];
    return !luma.integral.empty() || luma.window_height != 0;
}

const Colour &own_panel(Prepared &image)
{
    if (!image.has_own_panel) {
        image.own_panel = panel_colour(packed_image(image.copy.data(), image.source_rows,
                                                    image.source_cols, image.source_channels));
        image.has_own_panel = true;
    }
    return image.own_panel;
}

}  // namespace tamrio::utils
