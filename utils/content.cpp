#include "utils/content.hpp"

#include <algorithm>

namespace tamrio::utils {

namespace {

// Pixels of an opaque image that are not pure white, counted up to limit
// (checked once a row, so a count may pass it within the last row).
Py_ssize_t count_content(const Image &image, Py_ssize_t limit)
{
    Py_ssize_t count = 0;
    const bool packed = image.col_stride == image.channels &&
                        (image.channels == 1 || image.channel_stride == 1);
    for (Py_ssize_t row = 0; row < image.rows && count < limit; ++row) {
        const unsigned char *line = image.data + row * image.row_stride;
        if (packed && image.channels == 3) {
            // A plain loop over packed pixels, which the compiler vectorises.
            Py_ssize_t found = 0;
            for (Py_ssize_t col = 0; col < image.cols; ++col) {
                const unsigned char *pixel = line + 3 * col;
                found += (pixel[0] & pixel[1] & pixel[2]) != 255;
            }
            count += found;
            continue;
        }
        for (Py_ssize_t col = 0; col < image.cols; ++col) {
            for (Py_ssize_t channel = 0; channel < image.channels; ++channel) {
                if (image.at(row, col, channel) != 255) {
                    ++count;
                    break;
                }
            }
        }
    }
    return count < limit ? count : limit;
}

}  // namespace

double content_factor(const Image &a, const Image &b)
{
    const auto full = static_cast<Py_ssize_t>(2 * content_floor);
    Py_ssize_t content = full;
    for (const Image *image : {&a, &b}) {
        if (image->channels != 4) {
            content = std::min(content, count_content(*image, full));
        }
    }
    return std::clamp((static_cast<double>(content) - content_floor) / content_floor, 0.0, 1.0);
}

}  // namespace tamrio::utils
