#include "utils/content.hpp"

#include <algorithm>

namespace tamrio::utils {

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

}  // namespace tamrio::utils
