// Every error text of tamrio._capture, in one place, so tests can hold the code to it.
// tamrio.capture.normalize checks the images again, in its own name.
#pragma once

namespace tamrio::capture::messages {

inline constexpr const char wrong_argument_count[] = "%s() takes exactly %d argument%s (%zd given)";
inline constexpr const char not_an_array[] =
    "%s() argument %d must be an array of 8-bit unsigned samples, not %.200s";
inline constexpr const char wrong_format[] =
    "%s() argument %d must hold 8-bit unsigned samples (format 'B'), not format '%.50s'";
inline constexpr const char wrong_dimensions[] =
    "%s() argument %d must be a BGR image (rows x columns x 3), not a %d-D array";
inline constexpr const char wrong_channels[] =
    "%s() argument %d must be a BGR image (rows x columns x 3), not one of %zd channels";
inline constexpr const char empty_image[] = "%s() argument %d is an empty image (%zd x %zd)";
inline constexpr const char shapes_differ[] =
    "%s() argument 2 must have the shape of argument 1 (%zd x %zd), not %zd x %zd";
inline constexpr const char partly_shared[] =
    "%s() argument 2 must be argument 1 itself or share no memory with it";

}  // namespace tamrio::capture::messages
