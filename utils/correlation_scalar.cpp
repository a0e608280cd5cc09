#include "utils/correlation.hpp"

#include <cstring>

namespace tamrio::utils {

void correlate_scalar(const Correlation &task)
{
    for (int dy = 0; dy < task.out_rows; ++dy) {
        for (int dx = 0; dx < task.out_cols; ++dx) {
            int64_t sum = 0;
            for (int r = 0; r < task.kernel_rows; ++r) {
                const int16_t *kernel = task.kernel + r * task.kernel_stride;
                const int16_t *image =
                    task.image + (r + dy) * task.image_stride + std::ptrdiff_t{dx} * task.step;
                for (int k = 0; k < task.kernel_len; ++k) {
                    sum += int32_t{kernel[k]} * int32_t{image[k]};
                }
            }
            task.out[std::ptrdiff_t{dy} * task.out_cols + dx] = sum;
        }
    }
}

CorrelationKernel choose_kernel(const char *requested, const char **chosen_name)
{
    bool has_avx2 = false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    if (requested == nullptr || *requested == '\0' || std::strcmp(requested, "auto") == 0) {
        requested = has_avx2 ? "avx2" : "scalar";
    }
    if (std::strcmp(requested, "scalar") == 0) {
        *chosen_name = "scalar";
        return correlate_scalar;
    }
    if (std::strcmp(requested, "avx2") == 0 && has_avx2) {
        *chosen_name = "avx2";
        return correlate_avx2;
    }
    return nullptr;
}

}  // namespace tamrio::utils
