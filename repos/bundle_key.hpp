// The bundle key, derived from the build's four key numbers.
#pragma once

#include <string>

namespace tamrio::repos {

// The 44-character URL-safe base64 key that the bundle is encrypted under.
// Built afresh at each load, so the key itself is stored nowhere; the caller
// wipes it when done (see wipe_key).
std::string bundle_key();

void wipe_key(std::string &key) noexcept;

}  // namespace tamrio::repos
