#include "utils/content.hpp"

#include <algorithm>
#include <cstdint>

namespace tamrio::utils {

std::size_t count_content(const unsigned char *bgr, std::size_t pixels, std::size_t limit)
{
    // Runs of planar samples, which the compiler vectorises; a white
    // background would keep a pixel-by-pixel count going longest.
    constexpr std::size_t run = 1024;
    const unsigned char *blue = bgr, *green = bgr + pixels, *red = bgr + 2 * pixels;
    std::size_t count = 0;
    for (std::size_t first = 0; first < pixels && count < limit; first += run) {
        const std::size_t last = std::min(first + run, pixels);
        uint32_t found = 0;
        for (std::size_t i = first; i < last; ++i) {
            found += (blue[i] & green[i] & red[i]) != 255;
        }
        count += found;
    }
    return std::min(count, limit);
}

}  // namespace tamrio::utils
