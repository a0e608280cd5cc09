#include "capture/levels.hpp"

#include <algorithm>
#include <cstdint>

namespace tamrio::capture {

namespace {

constexpr unsigned char limited_black = 16;
constexpr unsigned char limited_white = 235;

// How far past an end a mean may stray and still count as at it (noise,
// compression ringing), and how far inside the ends the piles reach: full
// range 0..9 and 246..255 land there.
constexpr unsigned slack = 6;
constexpr unsigned pile_width = 8;
constexpr unsigned lowest = limited_black - slack;
constexpr unsigned highest = limited_white + slack;
// Means past the slack a limited picture may hold: one in 5,000; the share
// each pile needs: one in 20,000.
constexpr std::int64_t outside_share = 5000;
constexpr std::int64_t pile_share = 20000;

// round((level - 16) * 255 / 219), clipped to 0..255. No level falls on a
// half: 255 / 219 = 85 / 73, and 73 divides no level difference but 73 and
// 146, which land on whole numbers.
constexpr int expanded(int level)
{
    int clipped = std::clamp<int>(level, limited_black, limited_white) - limited_black;
    return (clipped * 2 * 255 + 219) / (2 * 219);
}

// The same in 16-bit steps, which the compiler runs on many samples at once:
// 255 x = 219 x + 36 x, and 36 x + 109 (at most 7,993) divided by 219 is the
// high half of its 16-bit product with 9,577, shifted right by 5.
constexpr unsigned char expanded_fast(unsigned char level)
{
    auto clipped = static_cast<std::uint16_t>(
        std::clamp(level, limited_black, limited_white) - limited_black);
    auto rounded = static_cast<std::uint16_t>(
        (static_cast<std::uint32_t>(static_cast<std::uint16_t>(36 * clipped + 109)) * 9577u) >> 21);
    return static_cast<unsigned char>(clipped + rounded);
}

constexpr bool expanded_fast_is_exact()
{
    for (int level = 0; level < 256; ++level) {
        if (expanded_fast(static_cast<unsigned char>(level)) != expanded(level)) {
            return false;
        }
    }
    return true;
}

static_assert(expanded_fast_is_exact());
static_assert(expanded(0) == 0 && expanded(235) == 255 && expanded(255) == 255 &&
              expanded(125) == 127);

// Pixels of three samples side by side, as a C-ordered array holds them.
template <typename Sample>
bool packed(const capi::BasicImage<Sample> &image)
{
    return image.col_stride == 3 && image.channel_stride == 1;
}

struct Tally {
    std::int64_t outside = 0;
    std::int64_t low_pile = 0;
    std::int64_t high_pile = 0;

    void add(unsigned mean)
    {
        outside += (mean < lowest) | (mean > highest);
        low_pile += (mean >= lowest) & (mean <= limited_black + pile_width);
        high_pile += (mean >= limited_white - pile_width) & (mean <= highest);
    }
};

// The 2 x 2 means (per channel) from every pixel of the row pair from row
// but the last, packed: n samples of the top row, each with its right-hand
// neighbour and the two below. Counted in 32 bits, so that the compiler runs
// many at once, a bounded stretch at a time.
void tally_packed(const unsigned char *top, const unsigned char *bottom, std::ptrdiff_t n,
                  Tally &tally)
{
    constexpr std::ptrdiff_t stretch = std::ptrdiff_t{1} << 30;
    for (std::ptrdiff_t start = 0; start < n; start += stretch) {
        std::ptrdiff_t end = std::min(n, start + stretch);
        std::uint32_t outside = 0;
        std::uint32_t low_pile = 0;
        std::uint32_t high_pile = 0;
        for (std::ptrdiff_t i = start; i < end; ++i) {
            unsigned mean = (top[i] + top[i + 3] + bottom[i] + bottom[i + 3] + 2u) >> 2;
            outside += (mean < lowest) | (mean > highest);
            low_pile += (mean >= lowest) & (mean <= limited_black + pile_width);
            high_pile += (mean >= limited_white - pile_width) & (mean <= highest);
        }
        tally.outside += outside;
        tally.low_pile += low_pile;
        tally.high_pile += high_pile;
    }
}

void tally_row_pair(const Image &image, std::ptrdiff_t row, Tally &tally)
{
    const unsigned char *top = image.pixel(row, 0);
    const unsigned char *bottom = top + image.row_stride;
    if (packed(image)) {
        tally_packed(top, bottom, (image.cols - 1) * 3, tally);
        return;
    }
    std::ptrdiff_t next = image.col_stride;
    for (std::ptrdiff_t col = 0; col + 1 < image.cols; ++col) {
        for (std::ptrdiff_t c = 0; c < 3; ++c) {
            std::ptrdiff_t at = col * next + c * image.channel_stride;
            tally.add((top[at] + top[at + next] + bottom[at] + bottom[at + next] + 2u) >> 2);
        }
    }
}

// n samples side by side. A loop of its own, so that the compiler knows
// what the stores cannot change.
void expand_packed(const unsigned char *from, unsigned char *to, std::ptrdiff_t n)
{
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        to[i] = expanded_fast(from[i]);
    }
}

}  // namespace

bool is_limited_range(const Image &picture)
{
    if (picture.rows < 2 || picture.cols < 2) {
        return false;
    }
    // Row pairs 0-1, 2-3, ...; along a row pair, a mean from every pixel.
    std::int64_t means = static_cast<std::int64_t>(picture.rows / 2) * (picture.cols - 1) * 3;
    std::int64_t most_outside = means / outside_share;
    std::int64_t least_pile = std::max<std::int64_t>(1, means / pile_share);
    Tally tally;
    for (std::ptrdiff_t row = 0; row + 1 < picture.rows; row += 2) {
        tally_row_pair(picture, row, tally);
        // Most full-range pictures show it within a few rows.
        if (tally.outside > most_outside) {
            return false;
        }
    }
    return tally.low_pile >= least_pile && tally.high_pile >= least_pile;
}

void expand_range(const Image &source, const WritableImage &destination)
{
    bool both_packed = packed(source) && packed(destination);
    for (std::ptrdiff_t row = 0; row < source.rows; ++row) {
        const unsigned char *from = source.pixel(row, 0);
        unsigned char *to = destination.pixel(row, 0);
        if (both_packed) {
            expand_packed(from, to, source.cols * 3);
            continue;
        }
        for (std::ptrdiff_t col = 0; col < source.cols; ++col) {
            for (std::ptrdiff_t c = 0; c < 3; ++c) {
                to[col * destination.col_stride + c * destination.channel_stride] =
                    expanded_fast(from[col * source.col_stride + c * source.channel_stride]);
            }
        }
    }
}

}  // namespace tamrio::capture
