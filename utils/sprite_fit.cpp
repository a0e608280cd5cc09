/*
 * Reworks sprites in whole-number arithmetic: resizes them, measures how far an image's colours
 * lie from a sprite's, adds such an offset, and blurs colour while keeping brightness. The
 * functions do not call one another; the offset capture_offset fills in has the form shift_sprite
 * adds. Rescaled and shifted sprites are packed as four interleaved bytes per pixel, while
 * subsample_chroma works in place on three separate planes, so pixels must be rearranged between
 * them. The only state kept between calls is per-thread scratch storage, refilled on each call.
 */
#include "utils/sprite_fit.hpp"

#include <algorithm>
#include <cstdint>

namespace tamrio::utils {

namespace {

constexpr int weight_bits = 11;
constexpr int64_t weight_one = int64_t{1} << weight_bits;

// Where destination sample at of count samples reads a source of extent
// samples: the first of its two neighbours and the second's weight.
struct Tap {
    int first = 0;
    // From 0 to weight_one inclusive; the first neighbour gets weight_one less this.
    int64_t weight = 0;
};

// Shrinking 4 samples to 2, sample 0 gives 2 / 4: first 0, weight 1024, halfway between samples 0
// and 1. Stretching 2 to 4, sample 0 gives -2 and is held at the first source sample, and sample 3
// gives 10 / 8 and is held at the last.
Tap tap_of(int at, int count, int extent)
{
    // The source coordinate (at + 1/2) * extent / count - 1/2, as a fraction.
    const int64_t numerator = int64_t{2 * at + 1} * extent - count;
    const int64_t denominator = int64_t{2} * count;
    if (numerator <= 0) {
        return {0, 0};
    }
    Tap tap{static_cast<int>(numerator / denominator),
            ((numerator % denominator) * 2 * weight_one + denominator) / (2 * denominator)};
    // At the last sample there is no second neighbour, so the weight is dropped.
    if (tap.first >= extent - 1) {
        tap = {extent - 1, 0};
    }
    return tap;
}

}  // namespace

int scaled_extent(int extent, int scale)
{
    // Widened before multiplying so a large extent cannot overflow. An extent of 50 at 990 is 49.5
    // and comes back as 50, so a scale can leave a small sprite's size unchanged.
    return static_cast<int>((int64_t{extent} * scale + 500) / 1000);
}

void rescale_sprite(const Image &sprite, int rows, int cols, std::vector<unsigned char> &out)
{
    out.resize(static_cast<std::size_t>(rows) * cols * 4);
    const int source_rows = static_cast<int>(sprite.rows);
    const int source_cols = static_cast<int>(sprite.cols);
    // The column taps are the same for every row, so they are worked out once per call.
    thread_local std::vector<Tap> across;
    across.resize(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
        across[c] = tap_of(c, cols, source_cols);
    }
    unsigned char *to = out.data();
    for (int r = 0; r < rows; ++r) {
        const Tap down = tap_of(r, rows, source_rows);
        // The neighbour is read even when its weight is 0, so its index must stay inside the
        // source.
        const int below = std::min(down.first + 1, source_rows - 1);
        for (int c = 0; c < cols; ++c) {
            const Tap side = across[c];
            const int right = std::min(side.first + 1, source_cols - 1);
            for (int k = 0; k < 4; ++k) {
                const int64_t top = sprite.at(down.first, side.first, k) * (weight_one - side.weight) +
                                    sprite.at(down.first, right, k) * side.weight;
                const int64_t bottom = sprite.at(below, side.first, k) * (weight_one - side.weight) +
                                       sprite.at(below, right, k) * side.weight;
                // Two weights of 11 bits leave the sum scaled by 2^22; adding 2^21 before the
                // shift rounds half up. The weights on each axis add up to weight_one, so the
                // result cannot pass 255 and needs no clamp.
                const int64_t sum = top * (weight_one - down.weight) + bottom * down.weight;
                *to++ = static_cast<unsigned char>(
                    (sum + (int64_t{1} << (2 * weight_bits - 1))) >> (2 * weight_bits));
            }
        }
    }
}

// The sprite must lie wholly inside opaque at (top, left), as nothing here checks it. When this
// returns false, offset is left untouched.
bool capture_offset(const Image &opaque, int top, int left, const Image &sprite,
                    std::array<int, 3> &offset)
{
    // Positions outside the sprite count as full, so an opaque pixel on its border can still
    // qualify.
    const auto full = [&sprite](Py_ssize_t r, Py_ssize_t c) {
        return r < 0 || c < 0 || r >= sprite.rows || c >= sprite.cols || sprite.at(r, c, 3) == 255;
    };
    thread_local std::vector<int16_t> differences[3];
    for (auto &channel : differences) {
        channel.clear();
    }
    for (Py_ssize_t r = 0; r < sprite.rows; ++r) {
        for (Py_ssize_t c = 0; c < sprite.cols; ++c) {
            bool inner = true;
            // The pixel itself is among the nine tested (dr and dc both 0).
            for (int dr = -1; dr <= 1 && inner; ++dr) {
                for (int dc = -1; dc <= 1 && inner; ++dc) {
                    inner = full(r + dr, c + dc);
                }
            }
            if (!inner) {
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                differences[k].push_back(static_cast<int16_t>(opaque.at(top + r, left + c, k) -
                                                              sprite.at(r, c, k)));
            }
        }
    }
    const std::size_t count = differences[0].size();
    if (count < static_cast<std::size_t>(offset_pixels)) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        // The lower median: of 64 differences, the one at index 31 in sorted order. The minimum
        // count checked above also keeps this index valid.
        auto middle = differences[k].begin() + static_cast<std::ptrdiff_t>((count - 1) / 2);
        std::nth_element(differences[k].begin(), middle, differences[k].end());
        offset[k] = std::clamp(static_cast<int>(*middle), -offset_limit, offset_limit);
    }
    return true;
}

void shift_sprite(const Image &sprite, const std::array<int, 3> &offset,
                  std::vector<unsigned char> &out)
{
    out.resize(static_cast<std::size_t>(sprite.rows * sprite.cols) * 4);
    unsigned char *to = out.data();
    for (Py_ssize_t r = 0; r < sprite.rows; ++r) {
        for (Py_ssize_t c = 0; c < sprite.cols; ++c) {
            // Pixels of alpha 0 keep their stored colour, and alpha itself is never moved.
            const unsigned char alpha = sprite.at(r, c, 3);
            for (int k = 0; k < 3; ++k) {
                const int value = sprite.at(r, c, k);
                *to++ = static_cast<unsigned char>(alpha > 0 ? std::clamp(value + offset[k], 0, 255)
                                                             : value);
            }
            *to++ = alpha;
        }
    }
}

void subsample_chroma(unsigned char *bgr, int rows, int cols, int phase)
{
    if (rows <= 0 || cols <= 0) {
        return;
    }
    const std::size_t plane = static_cast<std::size_t>(rows) * cols;
    // A shift of 1 leaves the first row or column alone in its block: 4 rows then fall into blocks
    // of 1, 2 and 1. Only the low two bits are read, so no_chroma_phase (-1) would act as phase 3.
    const int shift_rows = (phase >> 1) & 1, shift_cols = phase & 1;
    const int block_rows = (rows + shift_rows + 1) / 2, block_cols = (cols + shift_cols + 1) / 2;
    // Per block and channel, four times the mean of 3 x channel - (b + g + r)
    // over its pixels: whole numbers for blocks of one, two or four pixels.
    std::vector<int> beyond(static_cast<std::size_t>(3) * block_rows * block_cols, 0);
    std::vector<int> count(static_cast<std::size_t>(block_rows) * block_cols, 0);
    const auto block_of = [&](int row, int col) {
        return static_cast<std::size_t>((row + shift_rows) >> 1) * block_cols +
               static_cast<std::size_t>((col + shift_cols) >> 1);
    };
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const std::size_t at = static_cast<std::size_t>(r) * cols + c;
            const int sum = bgr[at] + bgr[plane + at] + bgr[2 * plane + at];
            const std::size_t block = block_of(r, c);
            for (int k = 0; k < 3; ++k) {
                // Over the three channels these parts add up to zero, which is why putting
                // filtered ones back leaves brightness unchanged, apart from rounding and
                // clamping.
                beyond[3 * block + k] += 3 * bgr[k * plane + at] - sum;
            }
            ++count[block];
        }
    }
    for (std::size_t block = 0; block < count.size(); ++block) {
        for (int k = 0; k < 3; ++k) {
            // Every block holds 1, 2 or 4 pixels, so the count is never zero and divides 4
            // exactly.
            beyond[3 * block + k] *= 4 / count[block];
        }
    }
    // Clamping the indices is what repeats the edge blocks past the image's edge.
    const auto at_block = [&](int block_row, int block_col, int k) {
        block_row = std::clamp(block_row, 0, block_rows - 1);
        block_col = std::clamp(block_col, 0, block_cols - 1);
        return beyond[3 * (static_cast<std::size_t>(block_row) * block_cols + block_col) + k];
    };
    // Colour is now read only from the block totals, so overwriting pixels in place cannot affect
    // later ones.
    for (int r = 0; r < rows; ++r) {
        const int block_row = (r + shift_rows) >> 1;
        // The nearer neighbouring block lies after a pixel in the second half of its own block and
        // before one in the first half.
        const int beside_row = ((r + shift_rows) & 1) ? block_row + 1 : block_row - 1;
        for (int c = 0; c < cols; ++c) {
            const int block_col = (c + shift_cols) >> 1;
            const int beside_col = ((c + shift_cols) & 1) ? block_col + 1 : block_col - 1;
            const std::size_t at = static_cast<std::size_t>(r) * cols + c;
            const int sum = bgr[at] + bgr[plane + at] + bgr[2 * plane + at];
            int values[3];
            for (int k = 0; k < 3; ++k) {
                // In 192ths of a level: the brightness, 64 x sum, and the
                // channel's part beyond it, filtered in 64ths of 3 x that.
                const int filtered = 9 * at_block(block_row, block_col, k) +
                                     3 * at_block(block_row, beside_col, k) +
                                     3 * at_block(beside_row, block_col, k) +
                                     at_block(beside_row, beside_col, k);
                // The 96 is half of 192, for rounding. In a 1 x 2 image at phase 0, pure blue
                // (255, 0, 0) beside black shares one block whose blue part is 1020, so filtered
                // is 16320: the black pixel's blue becomes 16416 / 192 = 85 and the blue pixel's
                // 32736 / 192 = 170.
                const int total = 64 * sum + filtered + 96;
                // Floor division: the total is below zero only where the
                // sample is held at 0.
                values[k] = std::clamp(total >= 0 ? total / 192 : -1, 0, 255);
            }
            for (int k = 0; k < 3; ++k) {
                bgr[k * plane + at] = static_cast<unsigned char>(values[k]);
            }
        }
    }
}

}  // namespace tamrio::utils
