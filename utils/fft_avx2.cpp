// The FFT stages compiled for AVX2 and FMA; used only where the processor has them.
#include "utils/fft.hpp"

#include <cstddef>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(TAMRIO_AVX2_KERNELS)
#error "the AVX2 kernels are built without their AVX2 flags"
#endif

#define FFT_NAMESPACE fft_avx2
#include "utils/fft_stages.hpp"
#undef FFT_NAMESPACE

namespace tamrio::utils {

#if defined(__AVX2__)

namespace {

// Transposes eight rows of eight floats in place.
inline void transpose(__m256 *rows)
{
    __m256 t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(rows[i], rows[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(rows[i], rows[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    for (int i = 0; i < 4; ++i) {
        rows[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        rows[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

// split_pairs in tiles of eight rows by eight pairs: each of the four
// outputs worked out along the rows, as the plain loop works it out, then
// transposed, so that its stores run along the columns' runs. The rows and
// pairs left over take the plain loop.
void split_rows(const PairSplit &task)
{
    const int n1 = task.n1, half = task.half, pairs = task.pairs;
    const int tiled_pairs = task.cols / 2 / 8 * 8;
    const __m256 one_half = _mm256_set1_ps(0.5f);
    int ky0 = 0;
    for (; ky0 + 8 <= half; ky0 += 8) {
        const float *zr[8], *zi[8], *mr[8], *mi[8];
        for (int i = 0; i < 8; ++i) {
            const int ky = ky0 + i, mirror = (n1 - ky) % n1;
            zr[i] = task.zr + static_cast<std::size_t>(ky) * pairs;
            zi[i] = task.zi + static_cast<std::size_t>(ky) * pairs;
            mr[i] = task.zr + static_cast<std::size_t>(mirror) * pairs;
            mi[i] = task.zi + static_cast<std::size_t>(mirror) * pairs;
        }
        for (int p0 = 0; p0 < tiled_pairs; p0 += 8) {
            // re and im of the even column, then of the odd one:
            // (zr + mr) / 2, (zi - mi) / 2, (zi + mi) / 2, (mr - zr) / 2.
            const float *const *lefts[4] = {zr, zi, zi, mr};
            const float *const *rights[4] = {mr, mi, mi, zr};
            for (int output = 0; output < 4; ++output) {
                __m256 tile[8];
                for (int i = 0; i < 8; ++i) {
                    const __m256 left = _mm256_loadu_ps(lefts[output][i] + p0);
                    const __m256 right = _mm256_loadu_ps(rights[output][i] + p0);
                    const __m256 value = output % 2 == 0 ? _mm256_add_ps(left, right)
                                                         : _mm256_sub_ps(left, right);
                    tile[i] = _mm256_mul_ps(one_half, value);
                }
                transpose(tile);
                float *base = output % 2 == 0 ? task.re : task.im;
                const std::size_t odd = output >= 2 ? static_cast<std::size_t>(half) : 0;
                for (int j = 0; j < 8; ++j) {
                    const std::size_t even = static_cast<std::size_t>(2 * (p0 + j)) * half;
                    _mm256_storeu_ps(base + even + odd + ky0, tile[j]);
                }
            }
        }
        fft_avx2::split_pairs(task, ky0, ky0 + 8, tiled_pairs);
    }
    fft_avx2::split_pairs(task, ky0, half, 0);
}

}  // namespace

const FftRoutines &fft_routines_avx2()
{
    static const FftRoutines table = [] {
        FftRoutines routines = fft_avx2::routines();
        routines.split = split_rows;
        return routines;
    }();
    return table;
}

#else

// Never chosen: the AVX2 copies are asked for only where the build has them.
const FftRoutines &fft_routines_avx2()
{
    return fft_avx2::routines();
}

#endif

}  // namespace tamrio::utils
