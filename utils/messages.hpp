// The error texts of tamrio.utils's own checks, in one place, so tests can
// hold the code to them; those of its image arguments and argument counts,
// which tamrio._capture shares, are capi/image_messages.hpp's.
#pragma once

namespace tamrio::utils::messages {

inline constexpr const char too_large[] =
    "%s() argument %d is too large to score (%zd samples)";
inline constexpr const char wrong_color_size[] =
    "%s() argument %d must hold exactly 3 channel values, not %zd";

}  // namespace tamrio::utils::messages
