#include "capture/borders.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace tamrio::capture {

namespace {

// A bar pixel: no channel above this. Limited-range black (16) with noise and
// compression stays well below it.
constexpr int dark_level = 48;
// A bar line may hold this share of brighter pixels (noise specks, a soft edge
// towards the picture): one in 64.
constexpr std::ptrdiff_t bright_share = 64;
// and its dark pixels stay this close to one level (standard deviation of
// their brightest channels), so that a textured dark scene is no bar.
constexpr double spread = 8.0;
// Lines of bar a soft edge may leave beside the picture: a JPEG block.
constexpr std::ptrdiff_t soft_edge = 8;

// The game's picture shape: width to height.
constexpr std::ptrdiff_t wide_side = 16;
constexpr std::ptrdiff_t short_side = 9;

// Columns are the rows of the transposed image, so one scan serves both.
Image transposed(const Image &image)
{
    Image columns = image;
    std::swap(columns.rows, columns.cols);
    std::swap(columns.row_stride, columns.col_stride);
    return columns;
}

Box transposed(const Box &box)
{
    return {box.y, box.x, box.height, box.width};
}

// The brightest channel of every pixel of a row of box, left to right.
template <typename Visit>
void for_each_level(const Image &image, std::ptrdiff_t row, const Box &box, Visit visit)
{
    const unsigned char *pixel = image.pixel(row, box.x);
    const std::ptrdiff_t c = image.channel_stride;
    for (std::ptrdiff_t i = 0; i < box.width; ++i, pixel += image.col_stride) {
        if (!visit(std::max({pixel[0], pixel[c], pixel[2 * c]}))) {
            return;
        }
    }
}

bool is_bar(const Image &image, std::ptrdiff_t row, const Box &box)
{
    std::ptrdiff_t allowed = box.width / bright_share;
    std::ptrdiff_t bright = 0;
    std::ptrdiff_t dark = 0;
    double sum = 0.0;
    double squares = 0.0;
    for_each_level(image, row, box, [&](int level) {
        if (level > dark_level) {
            return ++bright <= allowed;
        }
        ++dark;
        sum += level;
        squares += static_cast<double>(level) * level;
        return true;
    });
    if (bright > allowed || dark == 0) {
        return false;
    }
    double mean = sum / static_cast<double>(dark);
    return squares / static_cast<double>(dark) - mean * mean <= spread * spread;
}

double brightness(const Image &image, std::ptrdiff_t row, const Box &box)
{
    double sum = 0.0;
    for_each_level(image, row, box, [&](int level) {
        sum += level;
        return true;
    });
    return sum / static_cast<double>(box.width);
}

// Cuts the bar rows off the top and the bottom of box (over its columns).
// Returns false, leaving box as it was, when every row is bar.
bool cut_bar_rows(const Image &image, Box &box)
{
    std::ptrdiff_t top = box.y;
    std::ptrdiff_t bottom = box.y + box.height;
    while (top < bottom && is_bar(image, top, box)) {
        ++top;
    }
    if (top == bottom) {
        return false;
    }
    while (bottom > top + 1 && is_bar(image, bottom - 1, box)) {
        --bottom;
    }
    box.y = top;
    box.height = bottom - top;
    return true;
}

// Where a span grown from size at start to grown fits in 0..limit: it keeps
// the old span inside and, as far as that allows, sits in the middle, as
// bars are drawn even on both sides.
std::ptrdiff_t place(std::ptrdiff_t start, std::ptrdiff_t size, std::ptrdiff_t grown, std::ptrdiff_t limit)
{
    std::ptrdiff_t lowest = std::max<std::ptrdiff_t>(0, start + size - grown);
    std::ptrdiff_t highest = std::min(start, limit - grown);
    return std::clamp((limit - grown) / 2, lowest, highest);
}

// Makes a box a few lines wider than across : along fit that shape (taller
// is wider on the transposed image). Its height grows to match as far as the
// image reaches; where the image ends first, the columns of bar a soft edge
// left (compression ringing, a blended line) are cut, the darker end first.
Box fit_wide(const Image &image, Box box, std::ptrdiff_t across, std::ptrdiff_t along)
{
    // Sizes of an image fit in memory, so these products cannot overflow.
    std::ptrdiff_t wanted = (box.width * along + across / 2) / across;
    std::ptrdiff_t height = std::min(image.rows, wanted);
    box.y = place(box.y, box.height, height, image.rows);
    box.height = height;
    std::ptrdiff_t width = (height * across + along / 2) / along;
    if (height == wanted || box.width - width > soft_edge) {
        return box;
    }
    Image columns = transposed(image);
    while (box.width > width) {
        Box lines = transposed(box);
        std::ptrdiff_t right = box.x + box.width - 1;
        if (brightness(columns, box.x, lines) < brightness(columns, right, lines)) {
            ++box.x;
        }
        --box.width;
    }
    return box;
}

// A 16:9 box's height for width, and width for height, to the nearest pixel.
std::ptrdiff_t height_for(std::ptrdiff_t width)
{
    return (width * short_side + wide_side / 2) / wide_side;
}

std::ptrdiff_t width_for(std::ptrdiff_t height)
{
    return (height * wide_side + short_side / 2) / short_side;
}

// Bars as a capture draws them: the box is 16:9 but for a soft edge, and
// the bars on opposite sides are as wide but for a soft edge.
bool looks_barred(const Image &image, const Box &box)
{
    bool shaped = std::abs(box.width - width_for(box.height)) <= soft_edge ||
                  std::abs(box.height - height_for(box.width)) <= soft_edge;
    std::ptrdiff_t left = box.x;
    std::ptrdiff_t right = image.cols - box.x - box.width;
    std::ptrdiff_t top = box.y;
    std::ptrdiff_t bottom = image.rows - box.y - box.height;
    return shaped && std::abs(left - right) <= soft_edge && std::abs(top - bottom) <= soft_edge;
}

// The smallest 16:9 box in the middle of the capture that holds box, cut to
// the capture where the capture is not as wide (or tall) as that.
Box centred_around(const Image &image, const Box &box)
{
    std::ptrdiff_t right = box.x + box.width;
    std::ptrdiff_t bottom = box.y + box.height;
    std::ptrdiff_t height = std::max({box.height, image.rows - 2 * box.y, 2 * bottom - image.rows});
    std::ptrdiff_t width = std::max({box.width, image.cols - 2 * box.x, 2 * right - image.cols,
                                 width_for(height)});
    Box centred;
    for (;; ++width) {
        centred.width = std::min(width, image.cols);
        centred.height = std::min(height_for(width), image.rows);
        centred.x = (image.cols - centred.width) / 2;
        centred.y = (image.rows - centred.height) / 2;
        // Halving an odd margin can leave box a pixel outside.
        if (centred.x + centred.width >= right && centred.y + centred.height >= bottom) {
            return centred;
        }
    }
}

}  // namespace

Box find_picture(const Image &capture)
{
    Box box{0, 0, capture.cols, capture.rows};
    if (!cut_bar_rows(capture, box)) {
        return box;
    }
    // Columns over the rows left; when every one passes, the rows decide alone.
    Box columns = transposed(box);
    if (cut_bar_rows(transposed(capture), columns)) {
        box = transposed(columns);
    }
    // Anything else was cut with some of the picture: a dark scene touched an
    // edge. The bars are then taken as even, and the picture as 16:9.
    if (!looks_barred(capture, box)) {
        return centred_around(capture, box);
    }
    if (box.width * short_side > box.height * wide_side) {
        return fit_wide(capture, box, wide_side, short_side);
    }
    if (box.height * wide_side > box.width * short_side) {
        return transposed(fit_wide(transposed(capture), transposed(box), short_side, wide_side));
    }
    return box;
}

}  // namespace tamrio::capture
