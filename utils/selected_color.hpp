// The highlight colour of a selected ally slot.
#pragma once

namespace tamrio::utils {

// Inclusive bounds per channel, in the screenshot's order (blue, green, red).
//
// The selection screen paints the selected slot (30, 190, 235) and the others
// (96, 64, 48), the command screen (112, 80, 56). The bounds take in the
// highlight after a brightness or colour shift of 12, sensor noise of up to
// four standard deviations of 3, JPEG re-encoding and a capture card's
// limited range (16 + v * 219 / 255 puts it at (42, 179, 218)), while the
// green and red of the normal slot colours stay at least 30 below them
// under the same damage.
inline constexpr unsigned char selected_lower[3] = {0, 140, 170};
inline constexpr unsigned char selected_upper[3] = {110, 240, 255};

bool is_selected(const unsigned char sample[3]);

}  // namespace tamrio::utils
