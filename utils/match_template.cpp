#include "utils/match_template.hpp"

#include "utils/content.hpp"

#include "utils/fft.hpp"
#include "utils/spectral.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <cstdint>
#include <new>
#include <vector>

namespace tamrio::utils {

namespace {

// ---------------------------------------------------------------------------
// The coefficient from its weighted sums
// ---------------------------------------------------------------------------

// Sums over one position's overlap, each term weighted by the pixel weight:
// weight = sum w, a = sum w x, aa = sum w x^2 (x over the channels), and
// likewise for the other image; cross = sum w x y.
struct Sums {
    double weight = 0;
    double a = 0;
    double aa = 0;
    double b = 0;
    double bb = 0;
    double cross = 0;
};

// The factor of the floors for an overlap of area pixels, pixels of them
// counted by weight, between images whose variance is spread over spread
// pixels (the fewer of the two): the smallest of area / floor_area, pixels
// / floor_pixels and spread / floor_spread, at most 1.
double floor_factor(double area, double pixels, double spread)
{
    double factor = area < floor_area ? area / floor_area : 1.0;
    double weighted = pixels < floor_pixels ? pixels / floor_pixels : 1.0;
    double spread_factor = spread < floor_spread ? spread / floor_spread : 1.0;
    factor = weighted < factor ? weighted : factor;
    return spread_factor < factor ? spread_factor : factor;
}

// How many pixels an image's variance is spread over: the participation
// ratio (sum a)^2 / sum a^2 of the samples' shares a = w (x - m)^2 of it,
// per channel, from histograms of the samples (h1: their weights, h2:
// their squared weights). 0 for a flat image.
double spread_from_histograms(const double *h1, const double *h2, int channels)
{
    double total = 0, sum = 0;
    for (int v = 0; v < 256; ++v) {
        total += h1[v];
        sum += h1[v] * v;
    }
    if (!(total > 0)) {
        return 0.0;
    }
    const double mean = sum / total;
    double shares = 0, squares = 0;
    for (int v = 0; v < 256; ++v) {
        const double d = (v - mean) * (v - mean);
        shares += h1[v] * d;
        squares += h2[v] * d * d;
    }
    return squares > 0 ? shares * shares / squares / channels : 0.0;
}

// The spread of an image's colour samples (a one-channel image's sample
// standing for each of channels), weighted by alpha where it has it.
double image_spread(const Image &image, int channels)
{
    double h1[256] = {}, h2[256] = {};
    const int repeat = image.channels == 1 ? channels : 1;
    const int own = image.channels == 1 ? 1 : 3;
    for (Py_ssize_t r = 0; r < image.rows; ++r) {
        for (Py_ssize_t c = 0; c < image.cols; ++c) {
            const double w = image.channels == 4 ? image.at(r, c, 3) / 255.0 : 1.0;
            for (int k = 0; k < own; ++k) {
                const int v = image.at(r, c, k);
                h1[v] += w * repeat;
                h2[v] += w * w * repeat;
            }
        }
    }
    return spread_from_histograms(h1, h2, channels);
}

// Counts samples into four interleaved histograms, so that runs of one
// value (a white background) do not wait on one counter.
struct Counts {
    uint32_t bins[4][256] = {};

    void add(const unsigned char *samples, size_t count)
    {
        size_t i = 0;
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

    double spread(int channels) const
    {
        double h[256];
        for (int v = 0; v < 256; ++v) {
            h[v] = double(bins[0][v]) + bins[1][v] + bins[2][v] + bins[3][v];
        }
        return spread_from_histograms(h, h, channels);
    }
};

// The same for an opaque image whose rows are packed samples.
double packed_spread_rows(const Image &image, int channels)
{
    Counts counts;
    const size_t line = static_cast<size_t>(image.cols) * channels;
    for (Py_ssize_t r = 0; r < image.rows; ++r) {
        counts.add(image.data + r * image.row_stride, line);
    }
    return counts.spread(channels);
}

// The same for samples packed contiguously, without weights.
double packed_spread(const unsigned char *samples, size_t count, int channels)
{
    Counts counts;
    counts.add(samples, count);
    return counts.spread(channels);
}

// weight_scale is the weight of one fully counted pixel (1, 255 or 255^2),
// so that the variance and pixel floors are in units of samples; area is
// the overlap's rows x columns.
double coefficient(const Sums &sums, int channels, double weight_scale, double area,
                   double spread)
{
    if (!(sums.weight > 0)) {
        return 0.0;
    }
    double samples = sums.weight * channels;
    double variance_a = sums.aa - sums.a * sums.a / samples;
    double variance_b = sums.bb - sums.b * sums.b / samples;
    double flat = 0.5 * weight_scale;
    if (!(variance_a >= flat) || !(variance_b >= flat)) {
        return 0.0;
    }
    double r = (sums.cross - sums.a * sums.b / samples) / std::sqrt(variance_a * variance_b);
    r = r > 1.0 ? 1.0 : (r < -1.0 ? -1.0 : r);
    return r * floor_factor(area, sums.weight / weight_scale, spread);
}

// Whether a position with these sums could score above best: a cheap test
// (no root, no division) that lets most positions of a search go by.
bool could_beat(const Sums &sums, double inverse_samples, double variance_a, double best,
                double factor)
{
    if (!(best > 0.0)) {
        return true;
    }
    double covariance = sums.cross - sums.a * sums.b * inverse_samples;
    if (!(covariance > 0.0)) {
        return false;
    }
    double variance_b = sums.bb - sums.b * sums.b * inverse_samples;
    // r * factor > best  <=>  (cov * factor)^2 > best^2 * va * vb, with room
    // for the rounding of both sides.
    double left = covariance * covariance * factor * factor;
    double right = best * best * variance_a * variance_b;
    return left > right * (1.0 - 1e-9);
}

// ---------------------------------------------------------------------------
// Packing: any strides and channel counts into contiguous colour samples
// ---------------------------------------------------------------------------

// Colour samples of image, channels per pixel, rows of cols * channels. A
// one-channel image fills all three channels of a colour layout.
template <typename Sample>
void pack_colour(const Image &image, int channels, Sample *out, std::ptrdiff_t out_stride)
{
    for (Py_ssize_t row = 0; row < image.rows; ++row) {
        Sample *line = out + row * out_stride;
        for (Py_ssize_t col = 0; col < image.cols; ++col) {
            for (int c = 0; c < channels; ++c) {
                line[col * channels + c] =
                    static_cast<Sample>(image.at(row, col, image.channels == 1 ? 0 : c));
            }
        }
    }
}

struct Packed {
    int rows = 0;
    int cols = 0;
    bool weighted = false;
    std::vector<uint8_t> colour;  // rows x cols x channels
    std::vector<uint8_t> alpha;   // rows x cols, when weighted
};

void pack(const Image &image, int channels, Packed &out)
{
    out.rows = static_cast<int>(image.rows);
    out.cols = static_cast<int>(image.cols);
    out.weighted = image.channels == 4;
    out.colour.resize(static_cast<size_t>(out.rows) * out.cols * channels);
    pack_colour(image, channels, out.colour.data(), std::ptrdiff_t{out.cols} * channels);
    if (out.weighted) {
        out.alpha.resize(static_cast<size_t>(out.rows) * out.cols);
        for (int row = 0; row < out.rows; ++row) {
            for (int col = 0; col < out.cols; ++col) {
                out.alpha[static_cast<size_t>(row) * out.cols + col] = image.at(row, col, 3);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The general path: every layout, six sums per position
// ---------------------------------------------------------------------------

// Handles what the correlation path does not: images that do not nest, and
// alpha on the outer image. Exact 64-bit sums, plain loops.
double score_general(const Image &first, const Image &second, int channels)
{
    thread_local Packed a;
    thread_local Packed b;
    pack(first, channels, a);
    pack(second, channels, b);
    const int rows = a.rows < b.rows ? a.rows : b.rows;
    const int cols = a.cols < b.cols ? a.cols : b.cols;
    const int slide_rows = a.rows > b.rows ? a.rows - b.rows : b.rows - a.rows;
    const int slide_cols = a.cols > b.cols ? a.cols - b.cols : b.cols - a.cols;
    const double weight_scale = (a.weighted ? 255.0 : 1.0) * (b.weighted ? 255.0 : 1.0);
    const double first_spread = image_spread(first, channels);
    const double second_spread = image_spread(second, channels);
    const double spread = first_spread < second_spread ? first_spread : second_spread;
    double best = -2.0;
    for (int dy = 0; dy <= slide_rows; ++dy) {
        for (int dx = 0; dx <= slide_cols; ++dx) {
            const int ay = a.rows > b.rows ? dy : 0;
            const int by = a.rows > b.rows ? 0 : dy;
            const int ax = a.cols > b.cols ? dx : 0;
            const int bx = a.cols > b.cols ? 0 : dx;
            int64_t weight = 0, sa = 0, saa = 0, sb = 0, sbb = 0, cross = 0;
            for (int r = 0; r < rows; ++r) {
                size_t a_pixel = static_cast<size_t>(ay + r) * a.cols + ax;
                size_t b_pixel = static_cast<size_t>(by + r) * b.cols + bx;
                for (int c = 0; c < cols; ++c, ++a_pixel, ++b_pixel) {
                    int64_t w = (a.weighted ? a.alpha[a_pixel] : 1) *
                                (b.weighted ? b.alpha[b_pixel] : 1);
                    if (w == 0) {
                        continue;
                    }
                    int64_t x_sum = 0, x_square = 0, y_sum = 0, y_square = 0, product = 0;
                    for (int k = 0; k < channels; ++k) {
                        int64_t x = a.colour[a_pixel * channels + k];
                        int64_t y = b.colour[b_pixel * channels + k];
                        x_sum += x;
                        x_square += x * x;
                        y_sum += y;
                        y_square += y * y;
                        product += x * y;
                    }
                    weight += w;
                    sa += w * x_sum;
                    saa += w * x_square;
                    sb += w * y_sum;
                    sbb += w * y_square;
                    cross += w * product;
                }
            }
            Sums sums{static_cast<double>(weight), static_cast<double>(sa),
                      static_cast<double>(saa), static_cast<double>(sb),
                      static_cast<double>(sbb), static_cast<double>(cross)};
            double r = coefficient(sums, channels, weight_scale, double(rows) * cols, spread);
            if (r > best) {
                best = r;
            }
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// The correlation path: an opaque outer image, the inner one with or
// without alpha
// ---------------------------------------------------------------------------

int padded(int length)
{
    return (length + correlation_block - 1) / correlation_block * correlation_block;
}

template <typename T>
void fill(std::vector<T> &vector, size_t count)
{
    vector.assign(count, T{0});
}

// Copies image's samples into rows of cols * channels, taking the fast road
// where its pixels are packed.
template <typename Sample>
void pack_rows(const Image &image, int channels, Sample *out)
{
    const std::ptrdiff_t line = std::ptrdiff_t{static_cast<int>(image.cols)} * channels;
    if (image.channels == channels && image.col_stride == channels &&
        (channels == 1 || image.channel_stride == 1)) {
        for (Py_ssize_t row = 0; row < image.rows; ++row) {
            const unsigned char *in = image.data + row * image.row_stride;
            Sample *to = out + row * line;
            for (std::ptrdiff_t i = 0; i < line; ++i) {
                to[i] = in[i];
            }
        }
        return;
    }
    pack_colour(image, channels, out, line);
}

// What the correlation path derives from the outer image. A recogniser
// scores one slot against thousands of templates in a row, so each thread
// keeps the last outer image's derivations and reuses them while the same
// image comes back: same buffer, shape and strides, and the same bytes,
// checked against a kept copy (a microsecond for a slot).
struct Outer {
    const unsigned char *data = nullptr;
    Py_ssize_t rows = -1, cols = -1, channels = -1;
    Py_ssize_t row_stride = 0, col_stride = 0, channel_stride = 0;
    int packed_channels = 0;
    uint64_t generation = 0;  // changes with every new image
    double spread = 0;        // image_spread of the image
    std::vector<unsigned char> copy;   // rows x cols*channels, as packed
    std::vector<int16_t> samples;      // the same, 16-bit (+ read-ahead)
    std::vector<int64_t> integral_sum;     // (rows+1) x (cols+1), channel sums
    std::vector<int64_t> integral_square;  // the same, sums of squares
    bool has_planes = false;
    std::vector<int16_t> plane_sum;    // rows x cols: channel sum (< 2^10)
    std::vector<int16_t> plane_high;   // rows x cols: sum of squares >> 10
    std::vector<int16_t> plane_low;    // rows x cols: sum of squares & 1023
    std::vector<unsigned char> candidate;
};

bool same_layout(const Outer &kept, const Image &image, int channels)
{
    return kept.data == image.data && kept.rows == image.rows && kept.cols == image.cols &&
           kept.channels == image.channels && kept.row_stride == image.row_stride &&
           kept.col_stride == image.col_stride && kept.channel_stride == image.channel_stride &&
           kept.packed_channels == channels;
}

thread_local Outer kept_outer;

// Whether image is the outer image this thread already holds (by layout;
// the bytes are checked when it is used).
bool is_kept_outer(const Image &image, int channels)
{
    return same_layout(kept_outer, image, channels);
}

const Outer &prepare_outer(const Image &image, int channels, bool planes)
{
    Outer &kept = kept_outer;
    const int rows = static_cast<int>(image.rows);
    const int cols = static_cast<int>(image.cols);
    const std::ptrdiff_t line = std::ptrdiff_t{cols} * channels;
    const size_t count = static_cast<size_t>(rows) * line;
    kept.candidate.resize(count);
    pack_rows(image, channels, kept.candidate.data());
    bool reuse = same_layout(kept, image, channels) && kept.copy.size() == count &&
                 std::memcmp(kept.copy.data(), kept.candidate.data(), count) == 0;
    if (!reuse) {
        kept.data = nullptr;  // invalid until every derivation is in place
        kept.has_planes = false;
        ++kept.generation;
        kept.copy.swap(kept.candidate);
        fill(kept.samples, count + 2 * correlation_block);
        for (size_t i = 0; i < count; ++i) {
            kept.samples[i] = kept.copy[i];
        }
        const size_t wide = static_cast<size_t>(cols) + 1;
        fill(kept.integral_sum, (static_cast<size_t>(rows) + 1) * wide);
        fill(kept.integral_square, (static_cast<size_t>(rows) + 1) * wide);
        for (int r = 0; r < rows; ++r) {
            int64_t line_sum = 0, line_square = 0;
            const unsigned char *in = kept.copy.data() + r * line;
            for (int c = 0; c < cols; ++c) {
                for (int k = 0; k < channels; ++k) {
                    int64_t x = in[c * channels + k];
                    line_sum += x;
                    line_square += x * x;
                }
                kept.integral_sum[(r + 1) * wide + c + 1] =
                    kept.integral_sum[r * wide + c + 1] + line_sum;
                kept.integral_square[(r + 1) * wide + c + 1] =
                    kept.integral_square[r * wide + c + 1] + line_square;
            }
        }
        // The spread, where it could matter (as for the inner image).
        {
            const size_t corner = static_cast<size_t>(rows) * wide + cols;
            const double total = static_cast<double>(kept.integral_sum[corner]);
            const double squares = static_cast<double>(kept.integral_square[corner]);
            const double samples = static_cast<double>(count);
            const double mean = samples > 0 ? total / samples : 0.0;
            const double reach = mean > 255.0 - mean ? mean : 255.0 - mean;
            const double variance = squares - total * mean;
            kept.spread = variance / (reach * reach) / channels >= floor_spread
                              ? floor_spread
                              : packed_spread(kept.copy.data(), count, channels);
        }
        kept.data = image.data;
        kept.rows = image.rows;
        kept.cols = image.cols;
        kept.channels = image.channels;
        kept.row_stride = image.row_stride;
        kept.col_stride = image.col_stride;
        kept.channel_stride = image.channel_stride;
        kept.packed_channels = channels;
    }
    if (planes && !kept.has_planes) {
        const size_t plane = static_cast<size_t>(rows) * cols;
        fill(kept.plane_sum, plane + 2 * correlation_block);
        fill(kept.plane_high, plane + 2 * correlation_block);
        fill(kept.plane_low, plane + 2 * correlation_block);
        for (size_t p = 0; p < plane; ++p) {
            int sum = 0, square = 0;
            for (int k = 0; k < channels; ++k) {
                int x = kept.copy[p * channels + k];
                sum += x;
                square += x * x;
            }
            kept.plane_sum[p] = static_cast<int16_t>(sum);
            kept.plane_high[p] = static_cast<int16_t>(square >> 10);
            kept.plane_low[p] = static_cast<int16_t>(square & 1023);
        }
        kept.has_planes = true;
    }
    return kept;
}

struct Scratch {
    std::vector<int16_t> kernel;         // inner rows x padded(cols*channels)
    std::vector<int16_t> kernel_weight;  // inner rows x padded(cols)
    std::vector<int64_t> cross;
    std::vector<int64_t> sum_b;
    std::vector<int64_t> square_high;
    std::vector<int64_t> square_low;
    std::vector<double> estimate;
    std::vector<double> doubt;
};

// The offset that centres a weighted sample (alpha * value < 2^16) on the
// signed 16-bit range of the vector multiply-add; the window sum of the
// outer samples restores it.
constexpr int weighted_offset = 32768;

double score_correlated(const Image &outer_image, const Image &inner, int channels,
                        const ScoreSettings &settings)
{
    thread_local Scratch scratch;  // one thread_local lookup, not one per use
    Scratch &s = scratch;
    const bool weighted = inner.channels == 4;
    const Outer &outer = prepare_outer(outer_image, channels, weighted);
    const int rows = static_cast<int>(outer_image.rows);
    const int cols = static_cast<int>(outer_image.cols);
    const int inner_rows = static_cast<int>(inner.rows);
    const int inner_cols = static_cast<int>(inner.cols);
    const int out_rows = rows - inner_rows + 1;
    const int out_cols = cols - inner_cols + 1;
    const std::ptrdiff_t outer_stride = std::ptrdiff_t{cols} * channels;
    const size_t positions = static_cast<size_t>(out_rows) * out_cols;

    const std::ptrdiff_t kernel_stride = padded(inner_cols * channels);
    const std::ptrdiff_t weight_stride = padded(inner_cols);
    fill(s.kernel, static_cast<size_t>(inner_rows) * kernel_stride);
    if (weighted) {
        fill(s.kernel_weight, static_cast<size_t>(inner_rows) * weight_stride);
    }
    // Constant sums of the inner image.
    int64_t weight = 0, sa = 0, saa = 0;
    const Py_ssize_t channel_step = inner.channels == 1 ? 0 : inner.channel_stride;
    const bool packed_rows = !weighted && inner.channels == channels &&
                             inner.col_stride == channels &&
                             (channels == 1 || inner.channel_stride == 1);
    for (int r = 0; packed_rows && r < inner_rows; ++r) {
        // Rows of packed samples: a plain loop the compiler vectorises.
        const unsigned char *in = inner.data + r * inner.row_stride;
        int16_t *kernel_row = s.kernel.data() + r * kernel_stride;
        const int length = inner_cols * channels;
        int64_t row_a = 0, row_aa = 0;
        for (int i = 0; i < length; ++i) {
            const int32_t y = in[i];
            kernel_row[i] = static_cast<int16_t>(y);
            row_a += y;
            row_aa += y * y;
        }
        weight += inner_cols;
        sa += row_a;
        saa += row_aa;
    }
    for (int r = 0; !packed_rows && r < inner_rows; ++r) {
        const unsigned char *pixel = inner.data + r * inner.row_stride;
        int16_t *kernel_row = s.kernel.data() + r * kernel_stride;
        int64_t row_weight = 0, row_a = 0, row_aa = 0;
        for (int c = 0; c < inner_cols; ++c, pixel += inner.col_stride) {
            const int w = weighted ? pixel[3 * inner.channel_stride] : 1;
            if (weighted) {
                s.kernel_weight[r * weight_stride + c] = static_cast<int16_t>(w);
            }
            int pixel_a = 0, pixel_aa = 0;
            for (int k = 0; k < channels; ++k) {
                const int y = pixel[k * channel_step];
                pixel_a += y;
                pixel_aa += y * y;
                kernel_row[c * channels + k] =
                    static_cast<int16_t>(weighted ? w * y - weighted_offset : y);
            }
            row_weight += w;
            row_a += int64_t{w} * pixel_a;
            row_aa += int64_t{w} * pixel_aa;
        }
        weight += row_weight;
        sa += row_a;
        saa += row_aa;
    }

    Correlation task;
    task.kernel_rows = inner_rows;
    task.image_stride = outer_stride;
    task.out_rows = out_rows;
    task.out_cols = out_cols;

    // The sums of the window at (dy, dx) in task's shape: all of them, or
    // one at a time.
    auto correlate_cross = [&](const int16_t *image, int64_t *out) {
        task.kernel = s.kernel.data();
        task.kernel_stride = kernel_stride;
        task.kernel_len = static_cast<int>(kernel_stride);
        task.image = image;
        task.image_stride = outer_stride;
        task.step = channels;
        task.largest_product = weighted ? int64_t{weighted_offset} * 255 : 255 * 255;
        task.out = out;
        settings.kernel(task);
    };
    auto correlate_planes = [&](std::ptrdiff_t offset, int64_t *sum, int64_t *high, int64_t *low) {
        task.kernel = s.kernel_weight.data();
        task.kernel_stride = weight_stride;
        task.kernel_len = static_cast<int>(weight_stride);
        task.image_stride = cols;
        task.step = 1;
        task.image = outer.plane_sum.data() + offset;
        task.largest_product = 255 * 765;
        task.out = sum;
        settings.kernel(task);
        task.image = outer.plane_high.data() + offset;
        task.largest_product = 255 * 1023;
        task.out = high;
        settings.kernel(task);
        task.image = outer.plane_low.data() + offset;
        task.out = low;
        settings.kernel(task);
    };

    const double weight_scale = weighted ? 255.0 : 1.0;
    const size_t wide = static_cast<size_t>(cols) + 1;
    auto box = [&](const std::vector<int64_t> &integral, int dy, int dx) {
        size_t top = static_cast<size_t>(dy) * wide + dx;
        size_t bottom = static_cast<size_t>(dy + inner_rows) * wide + dx;
        return integral[bottom + inner_cols] - integral[bottom] - integral[top + inner_cols] +
               integral[top];
    };
    const double area = static_cast<double>(inner_rows) * inner_cols;
    const double inverse_samples = 1.0 / (static_cast<double>(weight) * channels);
    const double exact_variance_a = static_cast<double>(saa) - static_cast<double>(sa) *
                                                                   static_cast<double>(sa) *
                                                                   inverse_samples;
    // The inner image's spread, where it could matter: it is at least its
    // variance over the largest share one sample could take.
    double inner_spread = floor_spread;
    if (weight > 0) {
        const double mean = static_cast<double>(sa) * inverse_samples;
        const double reach = mean > 255.0 - mean ? mean : 255.0 - mean;
        if (!(exact_variance_a / (weight_scale * reach * reach) / channels >= floor_spread)) {
            inner_spread =
                packed_rows ? packed_spread_rows(inner, channels) : image_spread(inner, channels);
        }
    }
    const double spread = inner_spread < outer.spread ? inner_spread : outer.spread;
    const double factor =
        floor_factor(area, static_cast<double>(weight) / weight_scale, spread);
    auto exact_sums = [&](int dy, int dx, int64_t cross, int64_t sum_b, int64_t high,
                          int64_t low) {
        Sums sums;
        sums.weight = static_cast<double>(weight);
        sums.a = static_cast<double>(sa);
        sums.aa = static_cast<double>(saa);
        if (weighted) {
            sums.b = static_cast<double>(sum_b);
            sums.bb = static_cast<double>(high * 1024 + low);
            sums.cross =
                static_cast<double>(cross + box(outer.integral_sum, dy, dx) * weighted_offset);
        }
        else {
            sums.b = static_cast<double>(box(outer.integral_sum, dy, dx));
            sums.bb = static_cast<double>(box(outer.integral_square, dy, dx));
            sums.cross = static_cast<double>(cross);
        }
        return sums;
    };
    auto exact = [&](int dy, int dx, int64_t cross, int64_t sum_b, int64_t high, int64_t low) {
        return coefficient(exact_sums(dy, dx, cross, sum_b, high, low), channels, weight_scale,
                           area, spread);
    };

    bool spectral = settings.path == SumPath::spectral;
    if (settings.path == SumPath::automatic) {
        // Multiply-adds of the direct sums against the transforms' size;
        // the ratio is where the two cost the same on this kind of machine.
        double direct = static_cast<double>(positions) * inner_rows * kernel_stride *
                        (weighted ? 2.0 : 1.0);
        double transform = spectral_size(rows, cols);
        // (The plain kernel sums about a tenth as fast as the vectorised one.)
        spectral = direct > transform * (weighted ? 800.0 : 600.0) / (settings.vectorised ? 1 : 10);
    }

    double best = -2.0;
    if (!spectral) {
        fill(s.cross, positions);
        correlate_cross(outer.samples.data(), s.cross.data());
        if (weighted) {
            fill(s.sum_b, positions);
            fill(s.square_high, positions);
            fill(s.square_low, positions);
            correlate_planes(0, s.sum_b.data(), s.square_high.data(), s.square_low.data());
        }
        for (int dy = 0; dy < out_rows; ++dy) {
            for (int dx = 0; dx < out_cols; ++dx) {
                size_t p = static_cast<size_t>(dy) * out_cols + dx;
                if (!could_beat(weighted ? exact_sums(dy, dx, s.cross[p], s.sum_b[p],
                                                      s.square_high[p], s.square_low[p])
                                         : exact_sums(dy, dx, s.cross[p], 0, 0, 0),
                                inverse_samples, exact_variance_a, best, factor)) {
                    continue;
                }
                double r = weighted ? exact(dy, dx, s.cross[p], s.sum_b[p], s.square_high[p],
                                            s.square_low[p])
                                    : exact(dy, dx, s.cross[p], 0, 0, 0);
                if (r > best) {
                    best = r;
                }
            }
        }
        return best;
    }

    thread_local SpectralSums approximate_sums;
    SpectralSums &approximate = approximate_sums;
    SpectralOuter spectral_outer{outer.copy.data(), rows, cols, channels, outer.generation};
    spectral_sums(spectral_outer, inner, channels, settings.vectorised, approximate);
    // The inner image's sums with its samples less 128, as the transforms
    // take them.
    int64_t shifted_a = sa - 128 * weight * channels;
    int64_t shifted_aa = saa - 256 * sa + 128 * 128 * weight * channels;
    const double samples_weight = static_cast<double>(weight) * channels;
    const double variance_a =
        static_cast<double>(shifted_aa) -
        static_cast<double>(shifted_a) * static_cast<double>(shifted_a) / samples_weight;
    const double flat = 0.5 * weight_scale;
    const int64_t opaque_count = int64_t{inner_rows} * inner_cols * channels;
    if (!(variance_a >= flat)) {
        return 0.0;  // a flat inner image correlates with nothing
    }
    // First pass: every position's approximate coefficient and how far the
    // transforms' rounding could have moved it (infinite where the outer
    // window might be flat). The best of the lowest values is a score some
    // position surely reaches.
    s.estimate.resize(positions);
    s.doubt.resize(positions);
    const double infinite = std::numeric_limits<double>::infinity();
    if (!weighted) {
        // The outer window sums are exact here: box sums, shifted.
        approximate.sum.resize(positions);
        approximate.square.resize(positions);
        approximate.sum_error = 0;
        approximate.square_error = 0;
        for (int dy = 0; dy < out_rows; ++dy) {
            for (int dx = 0; dx < out_cols; ++dx) {
                size_t p = static_cast<size_t>(dy) * out_cols + dx;
                int64_t b = box(outer.integral_sum, dy, dx);
                int64_t bb = box(outer.integral_square, dy, dx);
                approximate.sum[p] = static_cast<double>(b - 128 * opaque_count);
                approximate.square[p] = static_cast<double>(bb - 256 * b + 128 * 128 * opaque_count);
            }
        }
    }
    EstimateTask estimates;
    estimates.count = static_cast<int>(positions);
    estimates.cross = approximate.cross.data();
    estimates.sum = approximate.sum.data();
    estimates.square = approximate.square.data();
    estimates.inverse_weight = 1.0 / samples_weight;
    estimates.a = static_cast<double>(shifted_a);
    estimates.variance_a = variance_a;
    estimates.flat = flat;
    estimates.factor = factor;
    estimates.cross_error = approximate.cross_error;
    estimates.sum_error = approximate.sum_error;
    estimates.square_error = approximate.square_error;
    estimates.estimate = s.estimate.data();
    estimates.doubt = s.doubt.data();
    const double surely = spectral_estimates(estimates, settings.vectorised);
    // Second pass: positions that could beat that score count with their
    // estimate where it is within 2e-5, else with their exact sums.
    best = -2.0;
    for (int dy = 0; dy < out_rows; ++dy) {
        for (int dx = 0; dx < out_cols; ++dx) {
            size_t p = static_cast<size_t>(dy) * out_cols + dx;
            double r = s.estimate[p], doubt = s.doubt[p];
            double highest = doubt == infinite ? factor : r + doubt;
            if (highest < surely || highest <= best) {
                continue;
            }
            if (doubt > 2e-5) {
                int64_t cross = 0, sum_b = 0, high = 0, low = 0;
                task.out_rows = 1;
                task.out_cols = 1;
                correlate_cross(outer.samples.data() + dy * outer_stride + dx * channels, &cross);
                if (weighted) {
                    correlate_planes(std::ptrdiff_t{dy} * cols + dx, &sum_b, &high, &low);
                }
                r = exact(dy, dx, cross, sum_b, high, low);
            }
            if (r > best) {
                best = r;
            }
        }
    }
    return best;
}

bool nests_in(const Image &inner, const Image &outer)
{
    return inner.rows <= outer.rows && inner.cols <= outer.cols;
}

// Sizes that do not nest, the wider image opaque: at each row offset of the
// taller image, its rows over the shorter height nest in the wider image,
// which the correlation path then searches along its columns. The same
// positions and overlaps as the general loop, at the correlation path's
// speed; ally icons and templates often differ so by a row or two.
double score_not_nesting(const Image &taller, const Image &wider, int channels,
                         const ScoreSettings &settings)
{
    Image band = taller;
    band.rows = wider.rows;
    double best = -2.0;
    for (Py_ssize_t dy = 0; dy + wider.rows <= taller.rows; ++dy) {
        band.data = taller.data + dy * taller.row_stride;
        const double r = score_correlated(wider, band, channels, settings);
        if (r > best) {
            best = r;
        }
    }
    return best;
}

}  // namespace

ScoreStatus score_images(const Image &a, const Image &b, const ScoreSettings &settings,
                         double &score)
{
    score = 0.0;
    if (a.empty() || b.empty()) {
        return ScoreStatus::ok;
    }
    const double content = content_factor(a, b);
    if (content == 0.0) {
        return ScoreStatus::ok;
    }
    const int channels = a.channels == 1 && b.channels == 1 ? 1 : 3;
    try {
        // The correlation path searches an opaque outer image; of two images
        // of one size, the one with alpha is the inner one.
        const Image *outer = nullptr;
        const Image *inner = nullptr;
        if (nests_in(b, a) && (a.channels != 4 || (nests_in(a, b) && b.channels != 4))) {
            outer = a.channels != 4 ? &a : &b;
            // Of two opaque images of one size, the one this thread holds
            // already: a recogniser scores one icon against every template.
            if (a.channels != 4 && b.channels != 4 && nests_in(a, b) && is_kept_outer(b, channels) &&
                !is_kept_outer(a, channels)) {
                outer = &b;
            }
            inner = outer == &a ? &b : &a;
        }
        else if (nests_in(a, b) && b.channels != 4) {
            outer = &b;
            inner = &a;
        }
        const bool nesting = nests_in(a, b) || nests_in(b, a);
        const Image &taller = a.rows > b.rows ? a : b;
        const Image &wider = &taller == &a ? b : a;
        if (outer != nullptr) {
            score = score_correlated(*outer, *inner, channels, settings);
        }
        else if (!nesting && wider.channels != 4) {
            score = score_not_nesting(taller, wider, channels, settings);
        }
        else {
            score = score_general(a, b, channels);
        }
    }
    catch (const std::bad_alloc &) {
        score = -1.0;
        return ScoreStatus::no_memory;
    }
    score *= content;
    return ScoreStatus::ok;
}

}  // namespace tamrio::utils
