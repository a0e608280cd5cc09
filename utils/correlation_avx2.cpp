// The AVX2 correlation kernel; built with -mavx2 -mfma (MSVC: /arch:AVX2) and
// called only where the processor has them. It includes nothing that other
// files instantiate too, so no AVX2 copy of a shared inline function can leak
// into them.
#include "utils/correlation.hpp"

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(TAMRIO_AVX2_KERNELS)
#error "the AVX2 kernels are built without their AVX2 flags"
#endif

namespace tamrio::utils {

#if defined(__AVX2__)

namespace {

// Sums the eight 32-bit lanes in 64 bits (the lanes themselves never overflow).
inline int64_t lane_sum(__m256i lanes)
{
    __m256i wide = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(lanes)),
                                    _mm256_cvtepi32_epi64(_mm256_extracti128_si256(lanes, 1)));
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    return _mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1);
}

inline __m256i load(const int16_t *at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

// The correlations at Width neighbouring positions from (dy, dx), which share
// every kernel load; each lane is flushed to 64 bits before it could overflow.
template <int Width>
void correlate_positions(const Correlation &task, int flush, int blocks, int dy, int dx, int64_t *out)
{
    int64_t total[Width] = {};
    for (int p = 0; p < task.planes; ++p) {
        const int16_t *kernel_plane = task.kernel + p * task.kernel_plane;
        const int16_t *image_plane = task.image + p * task.image_plane;
        for (int first = 0; first < task.kernel_rows; first += flush) {
            int last = first + flush < task.kernel_rows ? first + flush : task.kernel_rows;
            __m256i sum[Width];
            for (int i = 0; i < Width; ++i) {
                sum[i] = _mm256_setzero_si256();
            }
            for (int r = first; r < last; ++r) {
                const int16_t *kernel = kernel_plane + r * task.kernel_stride;
                const int16_t *image = image_plane + (r + dy) * task.image_stride + dx;
                for (int b = 0; b < blocks; ++b) {
                    __m256i k = load(kernel + b * correlation_block);
                    const int16_t *at = image + b * correlation_block;
                    for (int i = 0; i < Width; ++i) {
                        sum[i] = _mm256_add_epi32(sum[i], _mm256_madd_epi16(k, load(at + i)));
                    }
                }
            }
            for (int i = 0; i < Width; ++i) {
                total[i] += lane_sum(sum[i]);
            }
        }
    }
    for (int i = 0; i < Width; ++i) {
        out[dx + i] = total[i];
    }
}

}  // namespace

void correlate_avx2(const Correlation &task)
{
    const int flush = rows_per_lane_flush(task);
    const int blocks = task.kernel_len / correlation_block;
    for (int dy = 0; dy < task.out_rows; ++dy) {
        int64_t *out = task.out + std::ptrdiff_t{dy} * task.out_cols;
        int dx = 0;
        for (; dx + 8 <= task.out_cols; dx += 8) {
            correlate_positions<8>(task, flush, blocks, dy, dx, out);
        }
        for (; dx + 4 <= task.out_cols; dx += 4) {
            correlate_positions<4>(task, flush, blocks, dy, dx, out);
        }
        for (; dx < task.out_cols; ++dx) {
            correlate_positions<1>(task, flush, blocks, dy, dx, out);
        }
    }
}

#else

// Never chosen: choose_kernel offers AVX2 only where the build has it.
void correlate_avx2(const Correlation &task)
{
    correlate_scalar(task);
}

#endif

}  // namespace tamrio::utils
