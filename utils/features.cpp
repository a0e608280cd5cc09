#include "utils/features.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace tamrio::utils {

namespace {

// Quarter units of the orthonormal coordinates, with the weights of the
// feature sets folded in.
constexpr float luma_scale = 4.0f * 0.57735026918962576f;   // 4 / sqrt 3
constexpr float tripled_scale = 12.0f;  // 4 * 3, on z in level units

// Rounds half away from zero, without a branch, so that loops vectorise.
inline int16_t round_sample(float value)
{
    return static_cast<int16_t>(static_cast<int>(value + std::copysign(0.5f, value)));
}

constexpr int panel_tolerance = 12;

bool near(const unsigned char *a, const unsigned char *b)
{
    for (int k = 0; k < 3; ++k) {
        if (std::abs(int{a[k]} - int{b[k]}) > panel_tolerance) {
            return false;
        }
    }
    return true;
}

// Sums of three neighbours along a row, edge samples repeated.
void sums_of_three(const int *in, int cols, int *out)
{
    for (int c = 1; c + 1 < cols; ++c) {
        out[c] = in[c - 1] + in[c] + in[c + 1];
    }
    out[0] = 2 * in[0] + in[cols > 1 ? 1 : 0];
    out[cols - 1] = in[cols > 1 ? cols - 2 : 0] + 2 * in[cols - 1];
}

// A row's two chroma coordinates, each summed over three neighbours.
void chroma_row(const unsigned char *b, const unsigned char *g, const unsigned char *r, int cols,
                int *raw, int *red_green, int *yellow_blue)
{
    for (int c = 0; c < cols; ++c) {
        raw[c] = r[c] - g[c];
    }
    sums_of_three(raw, cols, red_green);
    for (int c = 0; c < cols; ++c) {
        raw[c] = r[c] + g[c] - 2 * b[c];
    }
    sums_of_three(raw, cols, yellow_blue);
}

// Adds a row of a plane to sums (its plane's sum and the squares).
void add_row(const int16_t *row, int cols, int plane, PlaneSums &sums)
{
    int64_t total = 0, squares = 0;
    for (int c = 0; c < cols; ++c) {
        const int32_t x = row[c];
        total += x;
        squares += x * x;
    }
    sums.sums[plane] += total;
    sums.squares += squares;
}

}  // namespace

Colour panel_colour(const Image &image)
{
    Colour panel;
    if (image.empty()) {
        return panel;
    }
    // The ring, clockwise from the top-left corner, as BGR.
    std::vector<unsigned char> ring;
    auto take = [&](Py_ssize_t row, Py_ssize_t col) {
        for (int k = 0; k < 3; ++k) {
            ring.push_back(image.at(row, col, image.channels == 1 ? 0 : k));
        }
    };
    for (Py_ssize_t c = 0; c < image.cols; ++c) {
        take(0, c);
    }
    for (Py_ssize_t r = 1; r < image.rows; ++r) {
        take(r, image.cols - 1);
    }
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
        if (votes > best_votes) {
            best_votes = votes;
            best = candidate;
        }
    }
    long sums[3] = {0, 0, 0};
    long voters = 0;
    for (std::size_t other = 0; other < count; ++other) {
        if (near(&ring[3 * best], &ring[3 * other])) {
            for (int k = 0; k < 3; ++k) {
                sums[k] += ring[3 * other + k];
            }
            ++voters;
        }
    }
    for (int k = 0; k < 3; ++k) {
        panel.bgr[k] = static_cast<unsigned char>((sums[k] + voters / 2) / voters);
    }
    return panel;
}

void flatten(const Image &image, const Colour &panel, unsigned char *out)
{
    // What of the panel shows through each level of alpha, per channel.
    unsigned char panel_shown[256][3];
    if (image.channels == 4) {
        for (int alpha = 0; alpha < 256; ++alpha) {
            for (int k = 0; k < 3; ++k) {
                panel_shown[alpha][k] =
                    static_cast<unsigned char>(((255 - alpha) * panel.bgr[k] + 127) / 255);
            }
        }
    }
    const std::size_t plane = static_cast<std::size_t>(image.rows * image.cols);
    unsigned char *planes[3] = {out, out + plane, out + 2 * plane};
    const bool packed = image.col_stride == image.channels && image.channel_stride == 1;
    for (Py_ssize_t r = 0; r < image.rows; ++r) {
        const unsigned char *in = image.data + r * image.row_stride;
        unsigned char *b = planes[0] + r * image.cols, *g = planes[1] + r * image.cols,
                      *red = planes[2] + r * image.cols;
        if (packed && image.channels == 3) {
            for (Py_ssize_t c = 0; c < image.cols; ++c) {
                b[c] = in[3 * c];
                g[c] = in[3 * c + 1];
                red[c] = in[3 * c + 2];
            }
            continue;
        }
        if (packed && image.channels == 4) {
            for (Py_ssize_t c = 0; c < image.cols; ++c) {
                const unsigned char *shown = panel_shown[in[4 * c + 3]];
                const int values[3] = {in[4 * c] + shown[0], in[4 * c + 1] + shown[1],
                                       in[4 * c + 2] + shown[2]};
                b[c] = static_cast<unsigned char>(values[0] < 255 ? values[0] : 255);
                g[c] = static_cast<unsigned char>(values[1] < 255 ? values[1] : 255);
                red[c] = static_cast<unsigned char>(values[2] < 255 ? values[2] : 255);
            }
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
                      std::ptrdiff_t stride, std::ptrdiff_t plane_size, int16_t *luma,
                      int16_t *colour, PlaneSums &luma_sums, PlaneSums &colour_sums)
{
    luma_sums = PlaneSums{};
    colour_sums = PlaneSums{};
    const std::size_t plane = static_cast<std::size_t>(rows) * cols;
    const unsigned char *blue = bgr, *green = bgr + plane, *red = bgr + 2 * plane;
    for (int r = 0; r < rows; ++r) {
        const std::size_t at = static_cast<std::size_t>(r) * cols;
        const unsigned char *b = blue + at, *g = green + at, *rd = red + at;
        int16_t *line = luma + r * stride;
        for (int c = 0; c < cols; ++c) {
            line[c] = round_sample(static_cast<float>(b[c] + g[c] + rd[c]) * luma_scale);
        }
        std::fill(line + cols, line + stride, int16_t{0});
        add_row(line, cols, 0, luma_sums);
    }
    if (features != Features::colour) {
        return;
    }
    // Chroma averaged over 3 x 3, in sums of nine: sums of three along the
    // rows, kept for three rows in turn, edge rows repeated.
    thread_local std::vector<int> buffer;
    buffer.resize(static_cast<std::size_t>(7) * cols);
    int *raw = buffer.data();
    int *sums[3][2];
    for (int i = 0; i < 3; ++i) {
        sums[i][0] = buffer.data() + static_cast<std::size_t>(1 + 2 * i) * cols;
        sums[i][1] = sums[i][0] + cols;
    }
    auto sums_of = [&](int row) { return sums[row % 3]; };
    auto chroma_of = [&](int row) {
        const std::size_t at = static_cast<std::size_t>(row) * cols;
        chroma_row(blue + at, green + at, red + at, cols, raw, sums_of(row)[0], sums_of(row)[1]);
    };
    chroma_of(0);
    if (rows > 1) {
        chroma_of(1);
    }
    constexpr float to_x = 0.70710678118654752f / 9.0f;  // 1 / sqrt 2, of a sum of nine
    constexpr float to_y = 0.40824829046386302f / 9.0f;  // 1 / sqrt 6
    for (int r = 0; r < rows; ++r) {
        const int *above_x = sums_of(r > 0 ? r - 1 : 0)[0], *above_y = sums_of(r > 0 ? r - 1 : 0)[1];
        const int *here_x = sums_of(r)[0], *here_y = sums_of(r)[1];
        const int below = r + 1 < rows ? r + 1 : r;
        const int *below_x = sums_of(below)[0], *below_y = sums_of(below)[1];
        int16_t *__restrict out_x = colour + r * stride;
        int16_t *__restrict out_y = out_x + plane_size;
        int16_t *__restrict out_x3 = out_y + plane_size;
        int16_t *__restrict out_y3 = out_x3 + plane_size;
        for (int c = 0; c < cols; ++c) {
            const float x = static_cast<float>(above_x[c] + here_x[c] + below_x[c]) * to_x;
            const float y = static_cast<float>(above_y[c] + here_y[c] + below_y[c]) * to_y;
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
        int k = 0;
        for (int16_t *line_of : {out_x, out_y, out_x3, out_y3}) {
            std::fill(line_of + cols, line_of + stride, int16_t{0});
            add_row(line_of, cols, k++, colour_sums);
        }
        // Row r - 1's sums are done with: row r + 2's take their place.
        if (r + 2 < rows) {
            chroma_of(r + 2);
        }
    }
}

}  // namespace tamrio::utils
