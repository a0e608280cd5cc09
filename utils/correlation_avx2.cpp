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
    // Sign-extends the low and high four lanes to 64 bits and adds them pairwise, then folds four
    // sums into two and two into one. Eight lanes of 2,000,000,000 give 16,000,000,000, which no
    // 32-bit total could hold.
    __m256i wide = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(lanes)),
                                    _mm256_cvtepi32_epi64(_mm256_extracti128_si256(lanes, 1)));
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    return _mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1);
}

// Unaligned on purpose: neighbouring positions start one 16-bit sample apart, so most image
// addresses cannot fall on a 32-byte boundary.
inline __m256i load(const int16_t *at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

}  // namespace

void correlate_avx2(const Correlation &task)
{
    // Rows that may be added before the 32-bit lanes must be emptied. With kernel_len 32 and a
    // largest product of 65025, a row adds at most 2 * 2 * 65025 = 260100 to a lane, so up to 8256
    // rows fit. A largest_product set too low would let lanes wrap silently.
    const int flush = rows_per_lane_flush(task);
    // The division drops a remainder, so samples past the last whole block would be left out of
    // the sum; hence kernel rows padded to a multiple of 16.
    const int blocks = task.kernel_len / correlation_block;
    for (int dy = 0; dy < task.out_rows; ++dy) {
        // Widened before the multiplication, so the offset of a late row in a large output does
        // not overflow int.
        int64_t *out = task.out + std::ptrdiff_t{dy} * task.out_cols;
        // The three loops below share dx and each goes on where the last stopped. For 23 columns,
        // the first takes 0 to 15, the second 16 to 19 and the last 20 to 22.
        int dx = 0;
        // Eight neighbouring positions share every kernel load.
        for (; dx + 8 <= task.out_cols; dx += 8) {
            // These totals run across all planes and all groups of rows, while the 32-bit sums
            // start again from zero for each group.
            int64_t total[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (int p = 0; p < task.planes; ++p) {
                const int16_t *kernel_plane = task.kernel + p * task.kernel_plane;
                const int16_t *image_plane = task.image + p * task.image_plane;
                for (int first = 0; first < task.kernel_rows; first += flush) {
                    // The last group may be shorter: 10 rows with a flush of 4 go as 0-3, 4-7 and
                    // 8-9.
                    int last = first + flush < task.kernel_rows ? first + flush : task.kernel_rows;
                    __m256i sum[8];
                    for (int i = 0; i < 8; ++i) {
                        sum[i] = _mm256_setzero_si256();
                    }
                    for (int r = first; r < last; ++r) {
                        const int16_t *kernel = kernel_plane + r * task.kernel_stride;
                        // Moving the window down by dy shifts only the image row; the kernel row
                        // stays r.
                        const int16_t *image = image_plane + (r + dy) * task.image_stride + dx;
                        for (int b = 0; b < blocks; ++b) {
                            __m256i k = load(kernel + b * correlation_block);
                            const int16_t *at = image + b * correlation_block;
                            for (int i = 0; i < 8; ++i) {
                                // The multiply-add forms 16 products and adds neighbouring pairs
                                // into eight lanes, the two products per block that
                                // rows_per_lane_flush counts on. Position i reads the image i
                                // samples further right against the same kernel block. Zero
                                // padding in the kernel cancels the image samples it meets, but
                                // they are still loaded and must be readable.
                                sum[i] = _mm256_add_epi32(sum[i], _mm256_madd_epi16(k, load(at + i)));
                            }
                        }
                    }
                    for (int i = 0; i < 8; ++i) {
                        // Emptied into 64 bits before the next group of rows, which could
                        // otherwise overflow a lane.
                        total[i] += lane_sum(sum[i]);
                    }
                }
            }
            for (int i = 0; i < 8; ++i) {
                out[dx + i] = total[i];
            }
        }
        // Four neighbouring positions share every kernel load. Written out
        // rather than one template over the width: with arrays of
        // accumulators the compiler spills them, 1.4 times slower.
        for (; dx + 4 <= task.out_cols; dx += 4) {
            int64_t total[4] = {0, 0, 0, 0};
            for (int p = 0; p < task.planes; ++p) {
                const int16_t *kernel_plane = task.kernel + p * task.kernel_plane;
                const int16_t *image_plane = task.image + p * task.image_plane;
                for (int first = 0; first < task.kernel_rows; first += flush) {
                    int last = first + flush < task.kernel_rows ? first + flush : task.kernel_rows;
                    __m256i sum0 = _mm256_setzero_si256();
                    __m256i sum1 = _mm256_setzero_si256();
                    __m256i sum2 = _mm256_setzero_si256();
                    __m256i sum3 = _mm256_setzero_si256();
                    for (int r = first; r < last; ++r) {
                        const int16_t *kernel = kernel_plane + r * task.kernel_stride;
                        const int16_t *image = image_plane + (r + dy) * task.image_stride + dx;
                        for (int b = 0; b < blocks; ++b) {
                            __m256i k = load(kernel + b * correlation_block);
                            const int16_t *at = image + b * correlation_block;
                            sum0 = _mm256_add_epi32(sum0, _mm256_madd_epi16(k, load(at)));
                            sum1 = _mm256_add_epi32(sum1, _mm256_madd_epi16(k, load(at + 1)));
                            sum2 = _mm256_add_epi32(sum2, _mm256_madd_epi16(k, load(at + 2)));
                            sum3 = _mm256_add_epi32(sum3, _mm256_madd_epi16(k, load(at + 3)));
                        }
                    }
                    // Same widening step as in the eight-wide loop, once per group of rows; a
                    // change to the grouping has to be made in all three loops.
                    total[0] += lane_sum(sum0);
                    total[1] += lane_sum(sum1);
                    total[2] += lane_sum(sum2);
                    total[3] += lane_sum(sum3);
                }
            }
            out[dx] = total[0];
            out[dx + 1] = total[1];
            out[dx + 2] = total[2];
            out[dx + 3] = total[3];
        }
        // At most three columns are left here, taken one at a time with the same arithmetic, so a
        // column's value does not depend on which loop computed it.
        for (; dx < task.out_cols; ++dx) {
            int64_t total = 0;
            for (int p = 0; p < task.planes; ++p) {
                const int16_t *kernel_plane = task.kernel + p * task.kernel_plane;
                const int16_t *image_plane = task.image + p * task.image_plane;
                for (int first = 0; first < task.kernel_rows; first += flush) {
                    int last = first + flush < task.kernel_rows ? first + flush : task.kernel_rows;
                    __m256i sum = _mm256_setzero_si256();
                    for (int r = first; r < last; ++r) {
                        const int16_t *kernel = kernel_plane + r * task.kernel_stride;
                        const int16_t *image = image_plane + (r + dy) * task.image_stride + dx;
                        for (int b = 0; b < blocks; ++b) {
                            sum = _mm256_add_epi32(
                                sum, _mm256_madd_epi16(load(kernel + b * correlation_block),
                                                       load(image + b * correlation_block)));
                        }
                    }
                    total += lane_sum(sum);
                }
            }
            // Stored rather than added, so out needs no clearing beforehand; with no planes or no
            // kernel rows the result is zero.
            out[dx] = total;
        }
    }
}

#else

// Never chosen: choose_kernel offers AVX2 only where the build has it.
void correlate_avx2(const Correlation &task)
{
    // Keeps the symbol defined in builds without AVX2, where other code may still compare a kernel
    // with its address, and gives the same sums if called.
    correlate_scalar(task);
}

#endif

}  // namespace tamrio::utils
