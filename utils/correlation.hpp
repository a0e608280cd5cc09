// Exact integer cross-correlation of a small 16-bit kernel with a 16-bit
// image, over one or more planes.
//
// out[dy][dx] = sum over p < planes, r < kernel_rows, k < kernel_len of
//     kernel[p * kernel_plane + r * kernel_stride + k] *
//     image[p * image_plane + (r + dy) * image_stride + dx + k]
//
// Every kernel has the same result: the products are integers and the sums
// are exact, so the vectorised kernel agrees with the scalar one bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamrio::utils {

// Vectorised kernels read the kernel and the image in blocks of this many
// samples: kernel rows are zero-padded to a multiple of it, and the image
// buffer must stay readable that far past its last window.
inline constexpr int correlation_block = 16;

struct Correlation {
    int planes = 1;
    const int16_t *kernel = nullptr;
    std::ptrdiff_t kernel_plane = 0;
    std::ptrdiff_t kernel_stride = 0;
    int kernel_rows = 0;
    int kernel_len = 0;  // a multiple of correlation_block
    const int16_t *image = nullptr;
    std::ptrdiff_t image_plane = 0;
    std::ptrdiff_t image_stride = 0;
    int out_rows = 0;
    int out_cols = 0;
    // The largest |kernel sample * image sample|: bounds how many rows a
    // kernel may add up in 32-bit lanes before it widens them.
    int64_t largest_product = 0;
    int64_t *out = nullptr;  // out_rows x out_cols, overwritten
};

using CorrelationKernel = void (*)(const Correlation &);

void correlate_scalar(const Correlation &task);
void correlate_avx2(const Correlation &task);

// Rows a vectorised kernel can sum in one 32-bit lane: each row adds at
// most two products per block of the row to a lane.
static inline int rows_per_lane_flush(const Correlation &task)
{
    int64_t per_row = int64_t{2} * (task.kernel_len / correlation_block) * task.largest_product;
    if (per_row <= 0) {
        return task.kernel_rows > 0 ? task.kernel_rows : 1;
    }
    int64_t rows = INT32_MAX / per_row;
    return rows < 1 ? 1 : static_cast<int>(rows > task.kernel_rows ? task.kernel_rows : rows);
}

// The kernel chosen at load: "avx2" where the processor has it, else
// "scalar"; the environment variable TAMRIO_UTILS_KERNEL may ask for either
// (the tests compare them). Returns null for an unknown or unavailable name.
CorrelationKernel choose_kernel(const char *requested, const char **chosen_name);

}  // namespace tamrio::utils
