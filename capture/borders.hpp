// Where the game picture lies in a capture: inside black bars (letterbox,
// pillarbox) or a few pixels of window border.
#pragma once

#include "capi/image.hpp"

#include <cstddef>

namespace tamrio::capture {

using capi::Image;
using capi::WritableImage;

// A rectangle of a capture, in pixels from its top-left corner.
struct Box {
    std::ptrdiff_t x = 0;
    std::ptrdiff_t y = 0;
    std::ptrdiff_t width = 0;
    std::ptrdiff_t height = 0;
};

// The game picture of a capture: what is left when the uniform near-black
// lines along its edges are cut, made exactly 16:9 where a soft edge left a
// line or two. Where they were cut unevenly or leave no 16:9 box, a dark
// scene touched an edge and went with them: then the smallest 16:9 box in the
// middle of the capture around what is left (bars are even). A capture with
// nothing but such lines is all picture. Reads only; needs no GIL.
Box find_picture(const Image &capture);

}  // namespace tamrio::capture
