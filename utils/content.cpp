#include "utils/content.hpp"

#include <algorithm>

namespace tamrio::utils {

namespace {

// Pixels of an opaque image that are not pure white, counted up to limit.
Py_ssize_t count_content(const Image &image, Py_ssize_t limit)
{
    Py_ssize_t count = 0;
    for (Py_ssize_t row = 0; row < image.rows; ++row) {
        for (Py_ssize_t col = 0; col < image.cols; ++col) {
            for (Py_ssize_t channel = 0; channel < image.channels; ++channel) {
                if (image.at(row, col, channel) != 255) {
                    if (++count >= limit) {
                        return count;
                    }
                    break;
                }
            }
        }
    }
    return count;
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
