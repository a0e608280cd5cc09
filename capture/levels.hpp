// Limited-range ("TV") levels: black at 16 and white at 235, as many capture
// cards deliver them.
#pragma once

#include "capi/image.hpp"

#include <cstddef>

namespace tamrio::capture {

using capi::Image;
using capi::WritableImage;

// Whether the picture shows limited-range levels: hardly a sample below about
// 16 or above about 235, and samples piled up near both ends. Samples are
// taken as means of 2 x 2 pixels (per channel), which halves noise. Reads
// only; needs no GIL.
bool is_limited_range(const Image &picture);

// Writes every sample of source, stretched from 16..235 to 0..255 (and
// clipped), at the same place of destination, which has source's shape and is
// source itself or shares no memory with it. Needs no GIL.
void expand_range(const Image &source, const WritableImage &destination);

}  // namespace tamrio::capture
