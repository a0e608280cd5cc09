// The error texts of tamrio._capture's own checks, in one place, so tests can
// hold the code to them; those of its image arguments and argument counts,
// which tamrio.utils shares, are capi/image_messages.hpp's.
// tamrio.capture.normalize checks the images again, in its own name.
#pragma once

namespace tamrio::capture::messages {

inline constexpr const char empty_image[] = "%s() argument %d is an empty image (%zd x %zd)";
inline constexpr const char shapes_differ[] =
    "%s() argument 2 must have the shape of argument 1 (%zd x %zd), not %zd x %zd";
inline constexpr const char partly_shared[] =
    "%s() argument 2 must be argument 1 itself or share no memory with it";

}  // namespace tamrio::capture::messages
