// The features' loops compiled for AVX2; used only where the processor has
// AVX2.
#include "utils/feature_routines.hpp"

#include <algorithm>
#include <cstddef>

#if !defined(__AVX2__) && defined(TAMRIO_AVX2_KERNELS)
#error "the AVX2 kernels are built without their AVX2 flags"
#endif

// Both copies must round alike: no contraction into fused multiply-adds,
// whatever the compiler's default (the build also passes -ffp-contract=off
// to GCC and Clang; MSVC contracted under /arch:AVX2 before Visual Studio
// 2022).
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#define FEATURE_NAMESPACE features_avx2
#include "utils/feature_rows.hpp"
#undef FEATURE_NAMESPACE

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tamrio::utils {

#if defined(__AVX2__)

namespace {

int64_t lane_total(__m256i lanes)
{
    alignas(32) int32_t values[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(values), lanes);
    int64_t total = 0;
    for (int32_t value : values) {
        total += value;
    }
    return total;
}

struct CrossLanes {
    __m256i x = _mm256_setzero_si256(), y = x, xx = x, yy = x, xy = x;
};

void add_block(CrossLanes &lanes, __m256i a, __m256i b)
{
    const __m256i ones = _mm256_set1_epi16(1);
    lanes.x = _mm256_add_epi32(lanes.x, _mm256_madd_epi16(a, ones));
    lanes.y = _mm256_add_epi32(lanes.y, _mm256_madd_epi16(b, ones));
    lanes.xx = _mm256_add_epi32(lanes.xx, _mm256_madd_epi16(a, a));
    lanes.yy = _mm256_add_epi32(lanes.yy, _mm256_madd_epi16(b, b));
    lanes.xy = _mm256_add_epi32(lanes.xy, _mm256_madd_epi16(a, b));
}

void carry(const CrossLanes &lanes, int64_t *sums)
{
    sums[0] += lane_total(lanes.x);
    sums[1] += lane_total(lanes.y);
    sums[2] += lane_total(lanes.xx);
    sums[3] += lane_total(lanes.yy);
    sums[4] += lane_total(lanes.xy);
}

// A block's lanes from 0 up to count (clamped to the block) are below it.
__m256i lanes_below(int count)
{
    return _mm256_set1_epi16(static_cast<int16_t>(count < 0 ? 0 : count > 16 ? 16 : count));
}

// Adds blocks first to last of a row pair to lanes, held in registers
// meanwhile.
void add_blocks(CrossLanes &lanes, const int16_t *x, const int16_t *y, int first, int last)
{
    CrossLanes held = lanes;
    for (int b = first; b < last; ++b) {
        add_block(held, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + 16 * b)),
                  _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y + 16 * b)));
    }
    lanes = held;
}

// add_cross_moments in blocks of 16 samples from the first column: each
// multiply-add puts two products into a 32-bit lane, and the lanes are
// carried into the 64-bit sums before they could overflow. Each row takes
// its whole blocks before the split, then its whole blocks after it, each
// side's lanes held in registers, and the blocks that hold the split or
// the end masked. Whole numbers, so the same sums.
void add_cross_moments(const int16_t *x, std::ptrdiff_t x_stride, const int16_t *y,
                       std::ptrdiff_t y_stride, int rows, int cols, int split, int64_t *left,
                       int64_t *right)
{
    constexpr int block = 16;
    // Blocks a lane takes before its carry: two products of features each.
    constexpr int64_t blocks_per_carry =
        INT32_MAX / (int64_t{2} * largest_feature * largest_feature);
    static_assert(blocks_per_carry >= 1);
    const int blocks = (cols + block - 1) / block;
    // Blocks [0, before) lie before the split, [after, end) after it and
    // within the columns; the rest are masked.
    const int before = split / block;
    const int after = (split + block - 1) / block;
    const int end = cols / block;
    const __m256i column = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    CrossLanes left_lanes, right_lanes;
    int64_t pending = 0;
    const auto carry_all = [&] {
        carry(left_lanes, left);
        carry(right_lanes, right);
        left_lanes = right_lanes = CrossLanes{};
        pending = 0;
    };
    for (int i = 0; i < rows; ++i) {
        const int16_t *xr = x + i * x_stride, *yr = y + i * y_stride;
        const auto whole = [&](CrossLanes &lanes, int first, int last) {
            while (first < last) {
                if (pending == blocks_per_carry) {
                    carry_all();
                }
                const int count =
                    static_cast<int>(std::min<int64_t>(last - first, blocks_per_carry - pending));
                add_blocks(lanes, xr, yr, first, first + count);
                pending += count;
                first += count;
            }
        };
        const auto masked = [&](int b) {
            if (pending == blocks_per_carry) {
                carry_all();
            }
            const int start = b * block;
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xr + start));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(yr + start));
            // Counted from the block's start, so that any width fits 16 bits.
            const __m256i is_before = _mm256_cmpgt_epi16(lanes_below(split - start), column);
            const __m256i is_inside = _mm256_cmpgt_epi16(lanes_below(cols - start), column);
            const __m256i is_after = _mm256_andnot_si256(is_before, is_inside);
            add_block(left_lanes, _mm256_and_si256(a, is_before), _mm256_and_si256(c, is_before));
            add_block(right_lanes, _mm256_and_si256(a, is_after), _mm256_and_si256(c, is_after));
            ++pending;
        };
        whole(left_lanes, 0, std::min(before, blocks));
        for (int b = before; b < std::min(after, blocks); ++b) {
            masked(b);
        }
        whole(right_lanes, after, end);
        for (int b = std::max(after, end); b < blocks; ++b) {
            masked(b);
        }
    }
    carry(left_lanes, left);
    carry(right_lanes, right);
}

// Splits a row of packed BGR pixels into its planes, 16 pixels (48 bytes)
// at a time: each plane's bytes gathered from the three loads by byte
// shuffles (-1 leaves a zero) and joined.
void split_row(const unsigned char *in, int cols, unsigned char *b, unsigned char *g,
               unsigned char *r)
{
    const __m128i blue[3] = {
        _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1),
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13)};
    const __m128i green[3] = {
        _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
        _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1),
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14)};
    const __m128i red[3] = {
        _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
        _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1),
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15)};
    const auto gather = [](const __m128i *part, const __m128i *masks) {
        return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(part[0], masks[0]),
                                         _mm_shuffle_epi8(part[1], masks[1])),
                            _mm_shuffle_epi8(part[2], masks[2]));
    };
    int c = 0;
    for (; c + 16 <= cols; c += 16) {
        const __m128i part[3] = {
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 3 * c)),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 3 * c + 16)),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 3 * c + 32))};
        _mm_storeu_si128(reinterpret_cast<__m128i *>(b + c), gather(part, blue));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(g + c), gather(part, green));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(r + c), gather(part, red));
    }
    for (; c < cols; ++c) {
        b[c] = in[3 * c];
        g[c] = in[3 * c + 1];
        r[c] = in[3 * c + 2];
    }
}

// The sum and the sum of squares of count bytes: sums of absolute
// differences from zero for the sums, multiply-adds of the bytes widened to
// 16 bits for the squares, carried into 64 bits before a 32-bit lane could
// overflow.
void byte_moments(const unsigned char *samples, std::size_t count, uint64_t &sum,
                  uint64_t &squares)
{
    // A step adds at most four squares of 255 to a lane.
    constexpr int steps_per_carry = 8192;
    static_assert(int64_t{steps_per_carry} * 4 * 255 * 255 < (int64_t{1} << 31));
    const __m256i zero = _mm256_setzero_si256();
    __m256i sums = zero, wide_squares = zero, lanes = zero;
    const auto carry = [&] {
        wide_squares = _mm256_add_epi64(
            wide_squares,
            _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(lanes)),
                             _mm256_cvtepu32_epi64(_mm256_extracti128_si256(lanes, 1))));
        lanes = zero;
    };
    std::size_t i = 0;
    int pending = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(samples + i));
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(v, zero));
        const __m256i low = _mm256_unpacklo_epi8(v, zero), high = _mm256_unpackhi_epi8(v, zero);
        lanes = _mm256_add_epi32(lanes, _mm256_add_epi32(_mm256_madd_epi16(low, low),
                                                         _mm256_madd_epi16(high, high)));
        if (++pending == steps_per_carry) {
            carry();
            pending = 0;
        }
    }
    carry();
    alignas(32) uint64_t parts[2][4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(parts[0]), sums);
    _mm256_store_si256(reinterpret_cast<__m256i *>(parts[1]), wide_squares);
    sum = parts[0][0] + parts[0][1] + parts[0][2] + parts[0][3];
    squares = parts[1][0] + parts[1][1] + parts[1][2] + parts[1][3];
    for (; i < count; ++i) {
        const uint64_t x = samples[i];
        sum += x;
        squares += x * x;
    }
}

}  // namespace

const FeatureRoutines &feature_routines_avx2()
{
    static const FeatureRoutines routines = {features_avx2::features_of, split_row,
                                             features_avx2::composite_row, byte_moments,
                                             features_avx2::add_columns,
                                             features_avx2::row_sums,
                                             add_cross_moments};
    return routines;
}

#else

// Never chosen: the AVX2 copies are asked for only where the build has them.
const FeatureRoutines &feature_routines_avx2()
{
    return feature_routines_generic();
}

#endif

}  // namespace tamrio::utils
