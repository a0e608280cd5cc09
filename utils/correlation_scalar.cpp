#include "utils/correlation.hpp"

#include <cstring>

#if defined(TAMRIO_AVX2_KERNELS) && defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>  // _xgetbv
#include <intrin.h>     // __cpuid, __cpuidex
#endif

namespace tamrio::utils {

void correlate_scalar(const Correlation &task)
{
    for (int dy = 0; dy < task.out_rows; ++dy) {
        for (int dx = 0; dx < task.out_cols; ++dx) {
            int64_t sum = 0;
            for (int p = 0; p < task.planes; ++p) {
                for (int r = 0; r < task.kernel_rows; ++r) {
                    const int16_t *kernel =
                        task.kernel + p * task.kernel_plane + r * task.kernel_stride;
                    const int16_t *image =
                        task.image + p * task.image_plane + (r + dy) * task.image_stride + dx;
                    for (int k = 0; k < task.kernel_len; ++k) {
                        sum += int32_t{kernel[k]} * int32_t{image[k]};
                    }
                }
            }
            task.out[std::ptrdiff_t{dy} * task.out_cols + dx] = sum;
        }
    }
}

namespace {

// Whether this build has the AVX2 kernels and this processor and its
// operating system can run them: AVX2 and FMA, with the YMM registers saved
// on a context switch.
bool avx2_usable()
{
#if !defined(TAMRIO_AVX2_KERNELS)
    return false;
#elif defined(_MSC_VER) && !defined(__clang__)
    int registers[4];  // eax, ebx, ecx, edx
    __cpuid(registers, 0);
    if (registers[0] < 7) {
        return false;
    }
    __cpuid(registers, 1);
    const int fma = 1 << 12, osxsave = 1 << 27, avx = 1 << 28;
    if ((registers[2] & (fma | osxsave | avx)) != (fma | osxsave | avx)) {
        return false;
    }
    // XCR0 bits 1 and 2: the system saves the SSE and the AVX state.
    if ((_xgetbv(0) & 0x6) != 0x6) {
        return false;
    }
    __cpuidex(registers, 7, 0);
    const int avx2 = 1 << 5;
    return (registers[1] & avx2) != 0;
#else
    // libgcc and compiler-rt report avx2 only where xgetbv shows the system
    // saves the AVX state.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
}

}  // namespace

CorrelationKernel choose_kernel(const char *requested, const char **chosen_name)
{
    const bool has_avx2 = avx2_usable();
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
