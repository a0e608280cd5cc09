#include "utils/features.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tamrio::utils {

namespace {

// Quarter units of the orthonormal coordinates, with the weights of the
// feature sets folded in.
constexpr float luma_scale = 4.0f * 0.57735026918962576f;   // 4 / sqrt 3
constexpr float red_green_scale = 8.0f * 0.70710678118654752f;   // 4 * 2 / sqrt 2
constexpr float yellow_blue_scale = 8.0f * 0.40824829046386302f;  // 4 * 2 / sqrt 6
constexpr float tripled_scale = 12.0f;  // 4 * 3, on z in level units

// Rounds half away from zero; a plain conversion, so loops vectorise.
inline int16_t round_sample(float value)
{
    return static_cast<int16_t>(static_cast<int>(value + (value < 0.0f ? -0.5f : 0.5f)));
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

// 3 x 3 box sums of a plane, edge samples repeated.
void box_sums(const std::vector<int> &plane, int rows, int cols, std::vector<int> &row_sums,
              std::vector<int> &out)
{
    row_sums.resize(plane.size());
    out.resize(plane.size());
    for (int r = 0; r < rows; ++r) {
        const int *in = plane.data() + static_cast<std::size_t>(r) * cols;
        int *to = row_sums.data() + static_cast<std::size_t>(r) * cols;
        for (int c = 0; c < cols; ++c) {
            const int left = in[c > 0 ? c - 1 : 0];
            const int right = in[c + 1 < cols ? c + 1 : cols - 1];
            to[c] = left + in[c] + right;
        }
    }
    for (int r = 0; r < rows; ++r) {
        const int *above = row_sums.data() + static_cast<std::size_t>(r > 0 ? r - 1 : 0) * cols;
        const int *here = row_sums.data() + static_cast<std::size_t>(r) * cols;
        const int *below =
            row_sums.data() + static_cast<std::size_t>(r + 1 < rows ? r + 1 : rows - 1) * cols;
        int *to = out.data() + static_cast<std::size_t>(r) * cols;
        for (int c = 0; c < cols; ++c) {
            to[c] = above[c] + here[c] + below[c];
        }
    }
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
    const bool packed = image.col_stride == image.channels && image.channel_stride == 1;
    for (Py_ssize_t r = 0; r < image.rows; ++r) {
        unsigned char *line = out + r * image.cols * 3;
        const unsigned char *in = image.data + r * image.row_stride;
        if (image.channels == 3 && packed) {
            std::copy(in, in + image.cols * 3, line);
            continue;
        }
        for (Py_ssize_t c = 0; c < image.cols; ++c) {
            unsigned char *pixel = line + 3 * c;
            if (image.channels == 1) {
                pixel[0] = pixel[1] = pixel[2] = image.at(r, c, 0);
                continue;
            }
            if (image.channels == 3) {
                for (int k = 0; k < 3; ++k) {
                    pixel[k] = image.at(r, c, k);
                }
                continue;
            }
            const int clear = 255 - image.at(r, c, 3);
            for (int k = 0; k < 3; ++k) {
                const int value = image.at(r, c, k) + (clear * panel.bgr[k] + 127) / 255;
                pixel[k] = static_cast<unsigned char>(value < 255 ? value : 255);
            }
        }
    }
}

void compute_features(const unsigned char *bgr, int rows, int cols, Features features,
                      int16_t *luma, std::ptrdiff_t luma_stride, int16_t *colour,
                      std::ptrdiff_t colour_stride)
{
    for (int r = 0; r < rows; ++r) {
        const unsigned char *in = bgr + static_cast<std::size_t>(r) * cols * 3;
        int16_t *line = luma + r * luma_stride;
        for (int c = 0; c < cols; ++c) {
            line[c] = round_sample(static_cast<float>(in[3 * c] + in[3 * c + 1] + in[3 * c + 2]) *
                                   luma_scale);
        }
    }
    if (features == Features::colour) {
        for (int r = 0; r < rows; ++r) {
            const unsigned char *in = bgr + static_cast<std::size_t>(r) * cols * 3;
            int16_t *line = colour + r * colour_stride;
            for (int c = 0; c < cols; ++c) {
                const int b = in[3 * c], g = in[3 * c + 1], red = in[3 * c + 2];
                line[2 * c] = round_sample(static_cast<float>(red - g) * red_green_scale);
                line[2 * c + 1] = round_sample(static_cast<float>(red + g - 2 * b) * yellow_blue_scale);
            }
        }
    }
    if (features != Features::sprite) {
        return;
    }
    // Chroma averaged over 3 x 3, in sums of nine.
    const std::size_t count = static_cast<std::size_t>(rows) * cols;
    std::vector<int> red_green(count), yellow_blue(count), scratch, red_green_sums,
        yellow_blue_sums;
    for (std::size_t p = 0; p < count; ++p) {
        const int b = bgr[3 * p], g = bgr[3 * p + 1], red = bgr[3 * p + 2];
        red_green[p] = red - g;
        yellow_blue[p] = red + g - 2 * b;
    }
    box_sums(red_green, rows, cols, scratch, red_green_sums);
    box_sums(yellow_blue, rows, cols, scratch, yellow_blue_sums);
    constexpr float ninth = 1.0f / 9.0f;
    for (int r = 0; r < rows; ++r) {
        int16_t *line = colour + r * colour_stride;
        const std::size_t start = static_cast<std::size_t>(r) * cols;
        for (int c = 0; c < cols; ++c) {
            const float x = static_cast<float>(red_green_sums[start + c]) *
                            (ninth * 0.70710678118654752f);
            const float y = static_cast<float>(yellow_blue_sums[start + c]) *
                            (ninth * 0.40824829046386302f);
            const float square = x * x + y * y;
            // z^3 / |z|^2 has the magnitude of z and three times its angle.
            const float inverse = square > 0.0f ? tripled_scale / square : 0.0f;
            const float cube_x = x * (x * x - 3.0f * y * y);
            const float cube_y = y * (3.0f * x * x - y * y);
            int16_t *pixel = line + 4 * c;
            pixel[0] = round_sample(x * 8.0f);
            pixel[1] = round_sample(y * 8.0f);
            pixel[2] = round_sample(cube_x * inverse);
            pixel[3] = round_sample(cube_y * inverse);
        }
    }
}

}  // namespace tamrio::utils
