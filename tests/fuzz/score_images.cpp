// libFuzzer harness for the image-scoring entries tamrio::utils::score_images
// and score_images_above (utils/match_template.hpp), without the
// interpreter: an Image is a plain view, and the harness lays each one out
// itself.
//
// Input: one byte of settings (bits 0-1 the way of summing, bit 2 the AVX2
// kernel where the processor has it), then four bytes for each of the two
// images (rows, columns, channels, layout), then the samples, repeated to
// fill both images. The layout byte chooses how the samples lie in memory:
// bits 0-1 the order of the axes (interleaved, planar, column-major, or
// columns outermost with the channels between), bit 2 padding at the end of
// every row or column, bits 3-4 negative row or column strides (read from
// the far end backwards, as a flipped numpy view), bits 5-7 zero strides
// along rows, columns or channels (a broadcast view). Each image's buffer is
// exactly the bytes its view spans, so a read outside it is an address
// error.
//
// Pairs whose direct sums would cost more than work_cap products are passed
// over, so that the run spends its time on many shapes rather than on a few
// large ones: the search visits (|rows a - rows b| + 1) x (|cols a - cols b|
// + 1) positions over an overlap of the smaller rows by the smaller columns.
// Whatever the images, the score must come back (no allocation fails at
// these sizes), finite and in [-1, 1]; with a floor, it must be that score
// where it lies above the floor, and the floor otherwise.
#include "tests/fuzz/fault.hpp"
#include "utils/correlation.hpp"
#include "utils/match_template.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

using tamrio::fuzz::fault;
using tamrio::utils::Image;

constexpr Py_ssize_t work_cap = 1 << 18;

// Mostly small sizes, now and then up to 158, where there are enough
// positions for the FFT path to be the cheaper one.
Py_ssize_t size_from(std::uint8_t byte)
{
    return byte < 192 ? byte % 32 : 32 + (byte - 192) * 2;
}

Py_ssize_t search_work(const Image &a, const Image &b)
{
    Py_ssize_t positions = (std::abs(a.rows - b.rows) + 1) * (std::abs(a.cols - b.cols) + 1);
    return positions * std::min(a.rows, b.rows) * std::min(a.cols, b.cols);
}

struct LaidOut {
    Image image;
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t span = 0;
};

LaidOut lay_out(const std::uint8_t header[4])
{
    LaidOut out;
    Image &image = out.image;
    image.rows = size_from(header[0]);
    image.cols = size_from(header[1]);
    constexpr std::array<Py_ssize_t, 3> channel_counts = {1, 3, 4};
    image.channels = channel_counts[header[2] % 3];
    std::uint8_t layout = header[3];

    // Strides of the chosen axis order, innermost first, each axis padded
    // by 3 bytes where asked.
    Py_ssize_t pad = (layout & 4) != 0 ? 3 : 0;
    Py_ssize_t rows = image.rows, cols = image.cols, channels = image.channels;
    Py_ssize_t *row = &image.row_stride, *col = &image.col_stride, *channel = &image.channel_stride;
    switch (layout & 3) {
    case 0:  // rows, columns, channels: numpy's own
        *channel = 1, *col = channels, *row = cols * channels + pad;
        break;
    case 1:  // channels, rows, columns: planar
        *col = 1, *row = cols + pad, *channel = rows * (cols + pad);
        break;
    case 2:  // columns, rows, channels: a transposed view
        *channel = 1, *row = channels, *col = rows * channels + pad;
        break;
    case 3:  // columns, channels, rows
        *row = 1, *channel = rows + pad, *col = channels * (rows + pad);
        break;
    }
    if ((layout & 32) != 0) *row = 0;
    if ((layout & 64) != 0) *col = 0;
    if ((layout & 128) != 0 || channels == 1) *channel = 0;
    if ((layout & 8) != 0) *row = -*row;
    if ((layout & 16) != 0) *col = -*col;

    // The bytes the view spans: from its lowest offset to its highest.
    std::ptrdiff_t low = 0, high = 0;
    if (!image.empty()) {
        const std::array<std::array<Py_ssize_t, 2>, 3> axes = {
            {{rows, *row}, {cols, *col}, {channels, *channel}}};
        for (auto [count, stride] : axes) {
            (stride < 0 ? low : high) += (count - 1) * stride;
        }
        out.span = static_cast<std::size_t>(high - low + 1);
    }
    out.buffer.reset(new unsigned char[out.span]);
    image.data = out.buffer.get() - low;
    return out;
}

void fill(LaidOut &image, const std::uint8_t *samples, std::size_t count, std::size_t &next)
{
    for (std::size_t i = 0; i < image.span; ++i) {
        image.buffer[i] = count == 0 ? 0 : samples[next++ % count];
    }
}

tamrio::utils::ScoreSettings settings_from(std::uint8_t byte)
{
    constexpr std::array<tamrio::utils::SumPath, 4> paths = {
        tamrio::utils::SumPath::automatic, tamrio::utils::SumPath::direct,
        tamrio::utils::SumPath::spectral, tamrio::utils::SumPath::automatic};
    tamrio::utils::ScoreSettings settings;
    settings.path = paths[byte & 3];
    const char *name = nullptr;
    settings.kernel = tamrio::utils::choose_kernel((byte & 4) != 0 ? "avx2" : "scalar", &name);
    if (settings.kernel == nullptr) {
        settings.kernel = tamrio::utils::choose_kernel("scalar", &name);
    }
    settings.vectorised = settings.kernel == tamrio::utils::correlate_avx2;
    return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    constexpr std::size_t header = 1 + 4 + 4;
    if (size < header) {
        return 0;
    }
    tamrio::utils::ScoreSettings settings = settings_from(data[0]);
    LaidOut a = lay_out(data + 1);
    LaidOut b = lay_out(data + 5);
    if (search_work(a.image, b.image) > work_cap) {
        return -1;  // not added to the corpus
    }
    std::size_t next = 0;
    fill(a, data + header, size - header, next);
    fill(b, data + header, size - header, next);

    double score = 0.0;
    if (tamrio::utils::score_images(a.image, b.image, settings, score) !=
        tamrio::utils::ScoreStatus::ok) {
        fault("no memory to score two small images");
    }
    if (!std::isfinite(score) || std::fabs(score) > 1.0 + 1e-9) {
        std::fprintf(stderr, "score %.17g\n", score);
        fault("a score that is not finite or not in [-1, 1]");
    }
    // With a floor: the score itself where it lies above, else the floor,
    // for floors on either side of the score, where a bound must hold to the
    // last bit, and a few the walks give.
    const double floors[] = {std::nextafter(score, -2.0), score, std::nextafter(score, 2.0),
                             score - 0.01, score + 0.01, 0.0, 0.2999999, 0.8};
    for (const double floor : floors) {
        double above = 0.0;
        if (tamrio::utils::score_images_above(a.image, b.image, settings, floor, above) !=
            tamrio::utils::ScoreStatus::ok) {
            fault("no memory to score two small images with a floor");
        }
        const double expected = score > floor ? score : std::min(floor, 1.0);
        if (above != expected) {
            std::fprintf(stderr, "score %.17g, floor %.17g: %.17g\n", score, floor, above);
            fault("a score with a floor that is not the score above it, nor the floor");
        }
    }
    return 0;
}
