/*
 * Tests one pixel's channels against an inclusive colour box.
 */
#include "utils/selected_color.hpp"

namespace tamrio::utils {

bool is_selected(const unsigned char sample[3])
{
    // Blue 110 is still within bounds; 111 fails.
    for (int c = 0; c < 3; ++c) {
        if (sample[c] < selected_lower[c] || sample[c] > selected_upper[c]) {
            return false;
        }
    }
    return true;
}

}  // namespace tamrio::utils
