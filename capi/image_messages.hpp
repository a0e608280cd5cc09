// The error texts of the arguments that tamrio.utils and tamrio._capture
// check alike (capi/image_arguments.hpp), in one place, so tests can hold
// the code to them. Each module's other texts are in its own messages.hpp.
#pragma once

namespace tamrio::capi::messages {

inline constexpr const char wrong_argument_count[] = "%s() takes exactly %d argument%s (%zd given)";
inline constexpr const char not_an_array[] =
    "%s() argument %d must be an array of 8-bit unsigned samples, not %.200s";
inline constexpr const char wrong_format[] =
    "%s() argument %d must hold 8-bit unsigned samples (format 'B'), not format '%.50s'";

// Two shape rules, each told in its module's words, both required: an image
// that tamrio.utils scores may be grey, colour or a sprite; a capture that
// tamrio._capture reads is BGR only.
inline constexpr const char image_dimensions[] =
    "%s() argument %d must be a 2-D or 3-D image, not %d-D";
inline constexpr const char image_channels[] =
    "%s() argument %d must have 1, 3 or 4 channels, not %zd";
inline constexpr const char bgr_dimensions[] =
    "%s() argument %d must be a BGR image (rows x columns x 3), not a %d-D array";
inline constexpr const char bgr_channels[] =
    "%s() argument %d must be a BGR image (rows x columns x 3), not one of %zd channels";

}  // namespace tamrio::capi::messages
