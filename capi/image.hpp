// An image as the native kernels read and write it: rows x cols x channels
// 8-bit samples at any strides. No host types, so that kernels build without
// the host's headers.
#pragma once

#include <cstddef>
#include <type_traits>

namespace tamrio::capi {

// Strides are in bytes, negative for a flipped view; a 2-D array is one
// channel (channel_stride 0). Sample is const unsigned char for an image that
// is only read, unsigned char for one that is written.
template <typename Sample>
struct BasicImage {
    Sample *data = nullptr;
    std::ptrdiff_t rows = 0;
    std::ptrdiff_t cols = 0;
    std::ptrdiff_t channels = 1;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
    std::ptrdiff_t channel_stride = 0;

    bool empty() const { return rows == 0 || cols == 0; }
    std::remove_const_t<Sample> at(std::ptrdiff_t row, std::ptrdiff_t col,
                                   std::ptrdiff_t channel) const
    {
        return data[row * row_stride + col * col_stride + channel * channel_stride];
    }
    // The first sample of a pixel.
    Sample *pixel(std::ptrdiff_t row, std::ptrdiff_t col) const
    {
        return data + row * row_stride + col * col_stride;
    }
};

using Image = BasicImage<const unsigned char>;
using WritableImage = BasicImage<unsigned char>;

// An image over packed samples: rows x cols x channels.
inline Image packed_image(const unsigned char *samples, std::ptrdiff_t rows, std::ptrdiff_t cols,
                          std::ptrdiff_t channels)
{
    Image image;
    image.data = samples;
    image.rows = rows;
    image.cols = cols;
    image.channels = channels;
    image.channel_stride = 1;
    image.col_stride = channels;
    image.row_stride = cols * channels;
    return image;
}

}  // namespace tamrio::capi
