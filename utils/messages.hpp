// Every error text of tamrio.utils, in one place, so tests can hold the code to it.
#pragma once

namespace tamrio::utils::messages {

inline constexpr const char wrong_argument_count[] = "%s() takes exactly %d argument%s (%zd given)";
inline constexpr const char not_an_array[] =
    "%s() argument %d must be an array of 8-bit unsigned samples, not %.200s";
inline constexpr const char wrong_format[] =
    "%s() argument %d must hold 8-bit unsigned samples (format 'B'), not format '%.50s'";
inline constexpr const char wrong_dimensions[] =
    "%s() argument %d must be a 2-D or 3-D image, not %d-D";
inline constexpr const char wrong_channels[] =
    "%s() argument %d must have 1, 3 or 4 channels, not %zd";
inline constexpr const char too_large[] =
    "%s() argument %d is too large to score (%zd samples)";
inline constexpr const char wrong_color_size[] =
    "%s() argument %d must hold exactly 3 channel values, not %zd";

}  // namespace tamrio::utils::messages
