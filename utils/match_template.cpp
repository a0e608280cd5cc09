#include "utils/match_template.hpp"

#include <cmath>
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

// weight_scale is the weight of one fully counted pixel (1, 255 or 255^2),
// so that the variance and pixel floors are in units of samples.
double coefficient(const Sums &sums, int channels, double weight_scale)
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
    double pixels = sums.weight / weight_scale;
    if (pixels < floor_pixels) {
        r *= pixels / floor_pixels;
    }
    return r;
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
            double r = coefficient(sums, channels, weight_scale);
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

struct Scratch {
    std::vector<int16_t> outer;        // rows x cols*channels (+ read-ahead)
    std::vector<int16_t> outer_sum;    // rows x cols: sum over channels
    std::vector<int16_t> outer_high;   // rows x cols: sum of squares >> 10
    std::vector<int16_t> outer_low;    // rows x cols: sum of squares & 1023
    std::vector<int64_t> integral_sum;     // (rows+1) x (cols+1)
    std::vector<int64_t> integral_square;  // (rows+1) x (cols+1)
    std::vector<int16_t> kernel_high;  // inner rows x padded(cols*channels)
    std::vector<int16_t> kernel_low;
    std::vector<int16_t> kernel_weight;  // inner rows x padded(cols)
    std::vector<int64_t> cross_high;
    std::vector<int64_t> cross_low;
    std::vector<int64_t> sum_b;
    std::vector<int64_t> square_high;
    std::vector<int64_t> square_low;
};

template <typename T>
void fill(std::vector<T> &vector, size_t count)
{
    vector.assign(count, T{0});
}

double score_correlated(const Image &outer, const Image &inner, int channels,
                        CorrelationKernel kernel)
{
    thread_local Scratch s;
    const int rows = static_cast<int>(outer.rows);
    const int cols = static_cast<int>(outer.cols);
    const int inner_rows = static_cast<int>(inner.rows);
    const int inner_cols = static_cast<int>(inner.cols);
    const int out_rows = rows - inner_rows + 1;
    const int out_cols = cols - inner_cols + 1;
    const std::ptrdiff_t outer_stride = std::ptrdiff_t{cols} * channels;
    const size_t positions = static_cast<size_t>(out_rows) * out_cols;
    const bool weighted = inner.channels == 4;

    fill(s.outer, static_cast<size_t>(rows) * outer_stride + 2 * correlation_block);
    pack_colour(outer, channels, s.outer.data(), outer_stride);

    const std::ptrdiff_t kernel_stride = padded(inner_cols * channels);
    fill(s.kernel_high, static_cast<size_t>(inner_rows) * kernel_stride);
    if (weighted) {
        fill(s.kernel_low, static_cast<size_t>(inner_rows) * kernel_stride);
    }
    const std::ptrdiff_t weight_stride = padded(inner_cols);
    // Constant sums of the inner image.
    int64_t weight = 0, sa = 0, saa = 0;
    if (weighted) {
        fill(s.kernel_weight, static_cast<size_t>(inner_rows) * weight_stride);
    }
    for (int r = 0; r < inner_rows; ++r) {
        for (int c = 0; c < inner_cols; ++c) {
            int64_t w = weighted ? inner.at(r, c, 3) : 1;
            if (weighted) {
                s.kernel_weight[r * weight_stride + c] = static_cast<int16_t>(w);
            }
            weight += w;
            for (int k = 0; k < channels; ++k) {
                int y = inner.at(r, c, inner.channels == 1 ? 0 : k);
                sa += w * y;
                saa += w * y * y;
                std::ptrdiff_t at = r * kernel_stride + c * channels + k;
                if (weighted) {
                    // w * y needs 16 unsigned bits, the products' lanes take
                    // signed 16: split it in two bytes.
                    int product = static_cast<int>(w) * y;
                    s.kernel_high[at] = static_cast<int16_t>(product >> 8);
                    s.kernel_low[at] = static_cast<int16_t>(product & 255);
                }
                else {
                    s.kernel_high[at] = static_cast<int16_t>(y);
                }
            }
        }
    }

    Correlation task;
    task.kernel_stride = kernel_stride;
    task.kernel_rows = inner_rows;
    task.kernel_len = static_cast<int>(kernel_stride);
    task.image = s.outer.data();
    task.image_stride = outer_stride;
    task.step = channels;
    task.out_rows = out_rows;
    task.out_cols = out_cols;

    fill(s.cross_high, positions);
    task.kernel = s.kernel_high.data();
    task.largest_product = 255 * 255;
    task.out = s.cross_high.data();
    kernel(task);

    const size_t plane = static_cast<size_t>(rows) * cols;
    if (weighted) {
        fill(s.cross_low, positions);
        task.kernel = s.kernel_low.data();
        task.out = s.cross_low.data();
        kernel(task);

        // Outer planes: the channel sum (< 2^10) and the sum of squares
        // (< 2^18) in two 10-bit halves.
        fill(s.outer_sum, plane + 2 * correlation_block);
        fill(s.outer_high, plane + 2 * correlation_block);
        fill(s.outer_low, plane + 2 * correlation_block);
        for (size_t p = 0; p < plane; ++p) {
            int sum = 0, square = 0;
            for (int k = 0; k < channels; ++k) {
                int x = s.outer[p * channels + k];
                sum += x;
                square += x * x;
            }
            s.outer_sum[p] = static_cast<int16_t>(sum);
            s.outer_high[p] = static_cast<int16_t>(square >> 10);
            s.outer_low[p] = static_cast<int16_t>(square & 1023);
        }
        task.kernel = s.kernel_weight.data();
        task.kernel_stride = weight_stride;
        task.kernel_len = static_cast<int>(weight_stride);
        task.image_stride = cols;
        task.step = 1;
        fill(s.sum_b, positions);
        fill(s.square_high, positions);
        fill(s.square_low, positions);
        task.image = s.outer_sum.data();
        task.largest_product = 255 * 765;
        task.out = s.sum_b.data();
        kernel(task);
        task.image = s.outer_high.data();
        task.largest_product = 255 * 1023;
        task.out = s.square_high.data();
        kernel(task);
        task.image = s.outer_low.data();
        task.out = s.square_low.data();
        kernel(task);
    }
    else {
        // Window sums of the outer image from integral images.
        const size_t wide = static_cast<size_t>(cols) + 1;
        fill(s.integral_sum, (static_cast<size_t>(rows) + 1) * wide);
        fill(s.integral_square, (static_cast<size_t>(rows) + 1) * wide);
        for (int r = 0; r < rows; ++r) {
            int64_t line_sum = 0, line_square = 0;
            for (int c = 0; c < cols; ++c) {
                for (int k = 0; k < channels; ++k) {
                    int64_t x = s.outer[r * outer_stride + c * channels + k];
                    line_sum += x;
                    line_square += x * x;
                }
                s.integral_sum[(r + 1) * wide + c + 1] = s.integral_sum[r * wide + c + 1] + line_sum;
                s.integral_square[(r + 1) * wide + c + 1] =
                    s.integral_square[r * wide + c + 1] + line_square;
            }
        }
    }

    const double weight_scale = weighted ? 255.0 : 1.0;
    double best = -2.0;
    for (int dy = 0; dy < out_rows; ++dy) {
        for (int dx = 0; dx < out_cols; ++dx) {
            size_t p = static_cast<size_t>(dy) * out_cols + dx;
            Sums sums;
            sums.weight = static_cast<double>(weight);
            sums.a = static_cast<double>(sa);
            sums.aa = static_cast<double>(saa);
            if (weighted) {
                sums.b = static_cast<double>(s.sum_b[p]);
                sums.bb = static_cast<double>(s.square_high[p] * 1024 + s.square_low[p]);
                sums.cross = static_cast<double>(s.cross_high[p] * 256 + s.cross_low[p]);
            }
            else {
                const size_t wide = static_cast<size_t>(cols) + 1;
                size_t top = static_cast<size_t>(dy) * wide + dx;
                size_t bottom = static_cast<size_t>(dy + inner_rows) * wide + dx;
                auto box = [&](const std::vector<int64_t> &integral) {
                    return integral[bottom + inner_cols] - integral[bottom] -
                           integral[top + inner_cols] + integral[top];
                };
                sums.b = static_cast<double>(box(s.integral_sum));
                sums.bb = static_cast<double>(box(s.integral_square));
                sums.cross = static_cast<double>(s.cross_high[p]);
            }
            // The inner image is y here and x in Sums: the coefficient is symmetric.
            double r = coefficient(sums, channels, weight_scale);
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

}  // namespace

ScoreStatus score_images(const Image &a, const Image &b, CorrelationKernel kernel, double &score)
{
    score = 0.0;
    if (a.empty() || b.empty()) {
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
            inner = outer == &a ? &b : &a;
        }
        else if (nests_in(a, b) && b.channels != 4) {
            outer = &b;
            inner = &a;
        }
        if (outer != nullptr) {
            score = score_correlated(*outer, *inner, channels, kernel);
        }
        else {
            score = score_general(a, b, channels);
        }
    }
    catch (const std::bad_alloc &) {
        score = -1.0;
        return ScoreStatus::no_memory;
    }
    return ScoreStatus::ok;
}

}  // namespace tamrio::utils
