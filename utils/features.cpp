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

// Horizontal sums of three of a row's chroma, edge pixels repeated.
void chroma_row(const unsigned char *bgr, int cols, int *raw, int *red_green, int *yellow_blue)
{
    for (int c = 0; c < cols; ++c) {
        raw[c] = bgr[3 * c + 2] - bgr[3 * c + 1];
    }
    for (int c = 1; c + 1 < cols; ++c) {
        red_green[c] = raw[c - 1] + raw[c] + raw[c + 1];
    }
    red_green[0] = 2 * raw[0] + raw[cols > 1 ? 1 : 0];
    red_green[cols - 1] = raw[cols > 1 ? cols - 2 : 0] + 2 * raw[cols - 1];
    for (int c = 0; c < cols; ++c) {
        raw[c] = bgr[3 * c + 2] + bgr[3 * c + 1] - 2 * bgr[3 * c];
    }
    for (int c = 1; c + 1 < cols; ++c) {
        yellow_blue[c] = raw[c - 1] + raw[c] + raw[c + 1];
    }
    yellow_blue[0] = 2 * raw[0] + raw[cols > 1 ? 1 : 0];
    yellow_blue[cols - 1] = raw[cols > 1 ? cols - 2 : 0] + 2 * raw[cols - 1];
}

// Adds a row of a part's samples (count of them, planes to a pixel) to sums.
template <int Planes>
void add_row(const int16_t *row, int pixels, PlaneSums &sums)
{
    int64_t totals[Planes] = {};
    int64_t squares = 0;
    for (int c = 0; c < pixels; ++c) {
        for (int k = 0; k < Planes; ++k) {
            const int32_t x = row[c * Planes + k];
            totals[k] += x;
            squares += x * x;
        }
    }
    for (int k = 0; k < Planes; ++k) {
        sums.sums[k] += totals[k];
    }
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
    const bool packed = image.col_stride == image.channels && image.channel_stride == 1;
    for (Py_ssize_t r = 0; r < image.rows; ++r) {
        unsigned char *line = out + r * image.cols * 3;
        const unsigned char *in = image.data + r * image.row_stride;
        if (image.channels == 3 && packed) {
            std::copy(in, in + image.cols * 3, line);
            continue;
        }
        if (image.channels == 4 && packed) {
            // A plain loop over packed pixels, which the compiler vectorises.
            for (Py_ssize_t c = 0; c < image.cols; ++c) {
                const int clear = 255 - in[4 * c + 3];
                for (int k = 0; k < 3; ++k) {
                    const int value = in[4 * c + k] + (clear * panel.bgr[k] + 127) / 255;
                    line[3 * c + k] = static_cast<unsigned char>(value < 255 ? value : 255);
                }
            }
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
                      std::ptrdiff_t colour_stride, PlaneSums &luma_sums,
                      PlaneSums &colour_sums)
{
    luma_sums = PlaneSums{};
    colour_sums = PlaneSums{};
    for (int r = 0; r < rows; ++r) {
        const unsigned char *in = bgr + static_cast<std::size_t>(r) * cols * 3;
        int16_t *line = luma + r * luma_stride;
        for (int c = 0; c < cols; ++c) {
            line[c] = round_sample(static_cast<float>(in[3 * c] + in[3 * c + 1] + in[3 * c + 2]) *
                                   luma_scale);
        }
        std::fill(line + cols, line + luma_stride, int16_t{0});
        add_row<1>(line, cols, luma_sums);
    }
    if (features == Features::colour) {
        for (int r = 0; r < rows; ++r) {
            const unsigned char *in = bgr + static_cast<std::size_t>(r) * cols * 3;
            int16_t *line = colour + r * colour_stride;
            for (int c = 0; c < cols; ++c) {
                const int b = in[3 * c], g = in[3 * c + 1], red = in[3 * c + 2];
                line[2 * c] = round_sample(static_cast<float>(red - g) * red_green_scale);
                line[2 * c + 1] =
                    round_sample(static_cast<float>(red + g - 2 * b) * yellow_blue_scale);
            }
            std::fill(line + 2 * cols, line + colour_stride, int16_t{0});
            add_row<2>(line, cols, colour_sums);
        }
    }
    if (features != Features::sprite) {
        return;
    }
    // Chroma averaged over 3 x 3, in sums of nine: horizontal sums of three
    // rows kept in turn, edge rows repeated.
    thread_local std::vector<int> buffer;
    buffer.resize(static_cast<std::size_t>(7) * cols);
    int *raw = buffer.data();
    int *sums[3][2];
    for (int i = 0; i < 3; ++i) {
        sums[i][0] = buffer.data() + static_cast<std::size_t>(1 + 2 * i) * cols;
        sums[i][1] = sums[i][0] + cols;
    }
    auto sums_of = [&](int row) { return sums[row % 3]; };
    chroma_row(bgr, cols, raw, sums_of(0)[0], sums_of(0)[1]);
    if (rows > 1) {
        chroma_row(bgr + static_cast<std::size_t>(cols) * 3, cols, raw, sums_of(1)[0],
                   sums_of(1)[1]);
    }
    constexpr float to_x = 0.70710678118654752f / 9.0f;  // 1 / sqrt 2, of a sum of nine
    constexpr float to_y = 0.40824829046386302f / 9.0f;  // 1 / sqrt 6
    for (int r = 0; r < rows; ++r) {
        int *const *above = sums_of(r > 0 ? r - 1 : 0);
        int *const *here = sums_of(r);
        int *const *below = sums_of(r + 1 < rows ? r + 1 : r);
        int16_t *line = colour + r * colour_stride;
        for (int c = 0; c < cols; ++c) {
            const float x = static_cast<float>(above[0][c] + here[0][c] + below[0][c]) * to_x;
            const float y = static_cast<float>(above[1][c] + here[1][c] + below[1][c]) * to_y;
            const float square = x * x + y * y;
            // z^3 / |z|^2 has the magnitude of z and three times its angle.
            const float inverse = square > 0.0f ? tripled_scale / square : 0.0f;
            int16_t *pixel = line + 4 * c;
            pixel[0] = round_sample(x * 8.0f);
            pixel[1] = round_sample(y * 8.0f);
            pixel[2] = round_sample(x * (x * x - 3.0f * y * y) * inverse);
            pixel[3] = round_sample(y * (3.0f * x * x - y * y) * inverse);
        }
        std::fill(line + 4 * cols, line + colour_stride, int16_t{0});
        add_row<4>(line, cols, colour_sums);
        // Row r - 1's sums are done with: row r + 2's take their place.
        if (r + 2 < rows) {
            chroma_row(bgr + static_cast<std::size_t>(r + 2) * cols * 3, cols, raw,
                       sums_of(r + 2)[0], sums_of(r + 2)[1]);
        }
    }
}

}  // namespace tamrio::utils
