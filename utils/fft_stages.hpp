// The FFT stages, included by fft.cpp and fft_avx2.cpp into namespaces of
// their own, so each copy is compiled for its instruction set. Raw loops
// only: no shared inline function may get an AVX2 body.
#pragma once

#if defined(_MSC_VER) && !defined(__clang__)
#include <math.h>
#endif

namespace tamrio::utils::FFT_NAMESPACE {

// GCC and Clang expand __builtin_sqrt in place; MSVC has no such builtin,
// and its sqrt is the C library's own function, with no inline C++ body.
inline double square_root(double x)
{
#if defined(_MSC_VER) && !defined(__clang__)
    return ::sqrt(x);
#else
    return __builtin_sqrt(x);
#endif
}

// Every pointer of a butterfly addresses its own run of floats.
using In = const float *__restrict;
using Out = float *__restrict;

inline void stage2(int m, int run, In cw, In sw, In xr, In xi, Out yr, Out yi)
{
    for (int p = 0; p < m; ++p) {
        const std::ptrdiff_t in = std::ptrdiff_t{p} * run, gap = std::ptrdiff_t{m} * run;
        const std::ptrdiff_t out = std::ptrdiff_t{2 * p} * run;
        In ar = xr + in;
        In ai = xi + in;
        In br = xr + in + gap;
        In bi = xi + in + gap;
        Out y0r = yr + out;
        Out y0i = yi + out;
        Out y1r = yr + out + run;
        Out y1i = yi + out + run;
        const float wr = cw[p * 2 + 1], wi = sw[p * 2 + 1];
        if (p == 0) {  // unit twiddles: the whole last stage, and the first run of each
            for (int l = 0; l < run; ++l) {
                y0r[l] = ar[l] + br[l];
                y0i[l] = ai[l] + bi[l];
                y1r[l] = ar[l] - br[l];
                y1i[l] = ai[l] - bi[l];
            }
            continue;
        }
        for (int l = 0; l < run; ++l) {
            float dr = ar[l] - br[l], di = ai[l] - bi[l];
            y0r[l] = ar[l] + br[l];
            y0i[l] = ai[l] + bi[l];
            y1r[l] = dr * wr - di * wi;
            y1i[l] = dr * wi + di * wr;
        }
    }
}

inline void stage3(int m, int run, In cw, In sw, In xr, In xi, Out yr, Out yi)
{
    const float c = -0.5f, s = 0.86602540378443864676f;
    for (int p = 0; p < m; ++p) {
        const std::ptrdiff_t in = std::ptrdiff_t{p} * run, gap = std::ptrdiff_t{m} * run;
        const std::ptrdiff_t out = std::ptrdiff_t{3 * p} * run;
        In a0r = xr + in;
        In a0i = xi + in;
        In a1r = xr + in + gap;
        In a1i = xi + in + gap;
        In a2r = xr + in + 2 * gap;
        In a2i = xi + in + 2 * gap;
        Out y0r = yr + out;
        Out y0i = yi + out;
        Out y1r = yr + out + run;
        Out y1i = yi + out + run;
        Out y2r = yr + out + 2 * run;
        Out y2i = yi + out + 2 * run;
        const float w1r = cw[p * 3 + 1], w1i = sw[p * 3 + 1];
        const float w2r = cw[p * 3 + 2], w2i = sw[p * 3 + 2];
        if (p == 0) {
            for (int l = 0; l < run; ++l) {
                float tr = a1r[l] + a2r[l], ti = a1i[l] + a2i[l];
                float dr = a1r[l] - a2r[l], di = a1i[l] - a2i[l];
                float mr = a0r[l] + c * tr, mi = a0i[l] + c * ti;
                y0r[l] = a0r[l] + tr;
                y0i[l] = a0i[l] + ti;
                y1r[l] = mr + s * di;
                y1i[l] = mi - s * dr;
                y2r[l] = mr - s * di;
                y2i[l] = mi + s * dr;
            }
            continue;
        }
        for (int l = 0; l < run; ++l) {
            float tr = a1r[l] + a2r[l], ti = a1i[l] + a2i[l];
            float dr = a1r[l] - a2r[l], di = a1i[l] - a2i[l];
            float mr = a0r[l] + c * tr, mi = a0i[l] + c * ti;
            // Y1 = m - i s d, Y2 = m + i s d
            float z1r = mr + s * di, z1i = mi - s * dr;
            float z2r = mr - s * di, z2i = mi + s * dr;
            y0r[l] = a0r[l] + tr;
            y0i[l] = a0i[l] + ti;
            y1r[l] = z1r * w1r - z1i * w1i;
            y1i[l] = z1r * w1i + z1i * w1r;
            y2r[l] = z2r * w2r - z2i * w2i;
            y2i[l] = z2r * w2i + z2i * w2r;
        }
    }
}

inline void stage4(int m, int run, In cw, In sw, In xr, In xi, Out yr, Out yi)
{
    for (int p = 0; p < m; ++p) {
        const std::ptrdiff_t in = std::ptrdiff_t{p} * run, gap = std::ptrdiff_t{m} * run;
        const std::ptrdiff_t out = std::ptrdiff_t{4 * p} * run;
        In a0r = xr + in;
        In a0i = xi + in;
        In a1r = xr + in + gap;
        In a1i = xi + in + gap;
        In a2r = xr + in + 2 * gap;
        In a2i = xi + in + 2 * gap;
        In a3r = xr + in + 3 * gap;
        In a3i = xi + in + 3 * gap;
        Out y0r = yr + out;
        Out y0i = yi + out;
        Out y1r = yr + out + run;
        Out y1i = yi + out + run;
        Out y2r = yr + out + 2 * run;
        Out y2i = yi + out + 2 * run;
        Out y3r = yr + out + 3 * run;
        Out y3i = yi + out + 3 * run;
        const float w1r = cw[p * 4 + 1], w1i = sw[p * 4 + 1];
        const float w2r = cw[p * 4 + 2], w2i = sw[p * 4 + 2];
        const float w3r = cw[p * 4 + 3], w3i = sw[p * 4 + 3];
        if (p == 0) {
            for (int l = 0; l < run; ++l) {
                float t0r = a0r[l] + a2r[l], t0i = a0i[l] + a2i[l];
                float t1r = a0r[l] - a2r[l], t1i = a0i[l] - a2i[l];
                float t2r = a1r[l] + a3r[l], t2i = a1i[l] + a3i[l];
                float t3r = a1i[l] - a3i[l], t3i = a3r[l] - a1r[l];
                y0r[l] = t0r + t2r;
                y0i[l] = t0i + t2i;
                y1r[l] = t1r + t3r;
                y1i[l] = t1i + t3i;
                y2r[l] = t0r - t2r;
                y2i[l] = t0i - t2i;
                y3r[l] = t1r - t3r;
                y3i[l] = t1i - t3i;
            }
            continue;
        }
        for (int l = 0; l < run; ++l) {
            float t0r = a0r[l] + a2r[l], t0i = a0i[l] + a2i[l];
            float t1r = a0r[l] - a2r[l], t1i = a0i[l] - a2i[l];
            float t2r = a1r[l] + a3r[l], t2i = a1i[l] + a3i[l];
            // t3 = -i (a1 - a3)
            float t3r = a1i[l] - a3i[l], t3i = a3r[l] - a1r[l];
            float z1r = t1r + t3r, z1i = t1i + t3i;
            float z2r = t0r - t2r, z2i = t0i - t2i;
            float z3r = t1r - t3r, z3i = t1i - t3i;
            y0r[l] = t0r + t2r;
            y0i[l] = t0i + t2i;
            y1r[l] = z1r * w1r - z1i * w1i;
            y1i[l] = z1r * w1i + z1i * w1r;
            y2r[l] = z2r * w2r - z2i * w2i;
            y2i[l] = z2r * w2i + z2i * w2r;
            y3r[l] = z3r * w3r - z3i * w3i;
            y3i[l] = z3r * w3i + z3i * w3r;
        }
    }
}

inline void transform(const FftPlan &plan, int batch, float *re, float *im, float *work_re,
                      float *work_im)
{
    float *xr = re, *xi = im, *yr = work_re, *yi = work_im;
    for (int i = 0; i < plan.stages; ++i) {
        const FftStage &stage = plan.stage[i];
        const int run = stage.stride * batch;
        const float *cw = plan.cosine + stage.twiddle;
        const float *sw = plan.sine + stage.twiddle;
        switch (stage.radix) {
        case 2:
            stage2(stage.m, run, cw, sw, xr, xi, yr, yi);
            break;
        case 3:
            stage3(stage.m, run, cw, sw, xr, xi, yr, yi);
            break;
        default:
            stage4(stage.m, run, cw, sw, xr, xi, yr, yi);
            break;
        }
        float *t = xr;
        xr = yr;
        yr = t;
        t = xi;
        xi = yi;
        yi = t;
    }
    if (xr != re) {
        const std::ptrdiff_t count = std::ptrdiff_t{plan.n} * batch;
        for (std::ptrdiff_t l = 0; l < count; ++l) {
            re[l] = xr[l];
            im[l] = xi[l];
        }
    }
}

// One run of SpectrumProducts: frequencies i < count from the run's start,
// whose mirrors run backwards from m (pointers as parameters, where the
// compiler honours __restrict).
template <int Channels, bool Weighted>
inline void product_run(int count, In z0r, In z0i, In m0r, In m0i, In z1r, In z1i, In m1r,
                        In m1i, In y0r, In y0i, In y1r, In y1i, In y2r, In y2i, In sr, In si,
                        In qr, In qi, Out fr, Out fi, Out gr, Out gi)
{
    const float weight_unscale = 1.0f / spectral_weight_scale;
    for (int i = 0; i < count; ++i) {
        // A pair's two planes from its symmetry: A = (Z[k] + conj Z[j]) / 2,
        // B = (Z[k] - conj Z[j]) / 2i.
        const float a0r = 0.5f * (z0r[i] + m0r[-i]), a0i = 0.5f * (z0i[i] - m0i[-i]);
        const float b0r = 0.5f * (z0i[i] + m0i[-i]), b0i = 0.5f * (m0r[-i] - z0r[i]);
        float re = a0r * y0r[i] + a0i * y0i[i];
        float im = a0r * y0i[i] - a0i * y0r[i];
        // The weight plane comes scaled by spectral_weight_scale (a power
        // of two, so the unscaling is exact).
        float ur = b0r * weight_unscale, ui = b0i * weight_unscale;
        if constexpr (Channels == 3) {
            const float a1r = 0.5f * (z1r[i] + m1r[-i]), a1i = 0.5f * (z1i[i] - m1i[-i]);
            re += b0r * y1r[i] + b0i * y1i[i];
            im += b0r * y1i[i] - b0i * y1r[i];
            re += a1r * y2r[i] + a1i * y2i[i];
            im += a1r * y2i[i] - a1i * y2r[i];
            ur = 0.5f * weight_unscale * (z1i[i] + m1i[-i]);
            ui = 0.5f * weight_unscale * (m1r[-i] - z1r[i]);
        }
        if constexpr (Weighted) {
            // + i conj(U) S
            re -= ur * si[i] - ui * sr[i];
            im += ur * sr[i] + ui * si[i];
            gr[i] = ur * qr[i] + ui * qi[i];
            gi[i] = ur * qi[i] - ui * qr[i];
        }
        fr[i] = re;
        fi[i] = im;
    }
}

template <int Channels, bool Weighted>
inline void product_span(const SpectrumProducts &t, std::ptrdiff_t k, std::ptrdiff_t j, int count)
{
    auto at = [](const float *base, std::ptrdiff_t offset) {
        return base != nullptr ? base + offset : nullptr;
    };
    auto out = [](float *base, std::ptrdiff_t offset) {
        return base != nullptr ? base + offset : nullptr;
    };
    product_run<Channels, Weighted>(
        count, t.z0r + k, t.z0i + k, t.z0r + j, t.z0i + j, at(t.z1r, k), at(t.z1i, k),
        at(t.z1r, j), at(t.z1i, j), t.yr[0] + k, t.yi[0] + k, at(t.yr[1], k), at(t.yi[1], k),
        at(t.yr[2], k), at(t.yi[2], k), at(t.sr, k), at(t.si, k), at(t.qr, k), at(t.qi, k),
        t.first_r + k, t.first_i + k, out(t.second_r, k), out(t.second_i, k));
}

template <int Channels, bool Weighted>
inline void products_of(const SpectrumProducts &t)
{
    for (int kx = 0; kx < t.n2; ++kx) {
        const std::ptrdiff_t row = std::ptrdiff_t{kx} * t.n1;
        const std::ptrdiff_t mirror = std::ptrdiff_t{(t.n2 - kx) % t.n2} * t.n1;
        product_span<Channels, Weighted>(t, row, mirror, 1);
        // The mirror of frequency ky > 0 is n1 - ky: a reversed run.
        product_span<Channels, Weighted>(t, row + 1, mirror + t.n1 - 1, t.n1 - 1);
    }
}

inline void products(const SpectrumProducts &task)
{
    if (task.channels == 3) {
        task.weighted ? products_of<3, true>(task) : products_of<3, false>(task);
    }
    else {
        task.weighted ? products_of<1, true>(task) : products_of<1, false>(task);
    }
}

inline double estimate(const EstimateTask &t)
{
    const double *__restrict cross = t.cross;
    const double *__restrict sum = t.sum;
    const double *__restrict square = t.square;
    double *__restrict estimates = t.estimate;
    double *__restrict doubts = t.doubt;
    const double infinite = __builtin_huge_val();  // GCC, Clang and MSVC all have it
    const double e = t.sum_error;
    const double cross_error = t.cross_error + (t.a < 0 ? -t.a : t.a) * e * t.inverse_weight;
    int p = 0;
#if defined(__AVX2__)
    // Four positions at a time: the same arithmetic, with masks for selects.
    {
        const __m256d inverse_weight = _mm256_set1_pd(t.inverse_weight);
        const __m256d a = _mm256_set1_pd(t.a), flat = _mm256_set1_pd(t.flat);
        const __m256d variance_a = _mm256_set1_pd(t.variance_a);
        const __m256d factor = _mm256_set1_pd(t.factor), one = _mm256_set1_pd(1.0);
        const __m256d sum_error = _mm256_set1_pd(e), square_error = _mm256_set1_pd(t.square_error);
        const __m256d cross_errors = _mm256_set1_pd(cross_error);
        const __m256d sign = _mm256_set1_pd(-0.0), half = _mm256_set1_pd(0.5);
        const __m256d infinity = _mm256_set1_pd(infinite), zero = _mm256_setzero_pd();
        for (; p + 4 <= t.count; p += 4) {
            const __m256d b = _mm256_loadu_pd(sum + p);
            const __m256d variance_b =
                _mm256_sub_pd(_mm256_loadu_pd(square + p),
                              _mm256_mul_pd(_mm256_mul_pd(b, b), inverse_weight));
            const __m256d magnitude = _mm256_andnot_pd(sign, b);
            const __m256d variance_error = _mm256_add_pd(
                square_error,
                _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(magnitude, magnitude),
                                                          sum_error),
                                            _mm256_mul_pd(sum_error, sum_error)),
                              inverse_weight));
            const __m256d covariance = _mm256_sub_pd(
                _mm256_loadu_pd(cross + p), _mm256_mul_pd(_mm256_mul_pd(a, b), inverse_weight));
            const __m256d certain =
                _mm256_cmp_pd(_mm256_sub_pd(variance_b, variance_error), flat, _CMP_GT_OQ);
            const __m256d surely_flat =
                _mm256_cmp_pd(_mm256_add_pd(variance_b, variance_error), flat, _CMP_LT_OQ);
            const __m256d safe_b = _mm256_max_pd(variance_b, flat);
            const __m256d inverse_root =
                _mm256_div_pd(one, _mm256_sqrt_pd(_mm256_mul_pd(variance_a, safe_b)));
            __m256d r = _mm256_mul_pd(covariance, inverse_root);
            r = _mm256_max_pd(_mm256_min_pd(r, one), _mm256_sub_pd(zero, one));
            const __m256d doubt = _mm256_add_pd(
                _mm256_mul_pd(cross_errors, inverse_root),
                _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_andnot_pd(sign, r),
                                                          variance_error),
                                            half),
                              safe_b));
            const __m256d value = _mm256_and_pd(certain, _mm256_mul_pd(r, factor));
            const __m256d otherwise = _mm256_andnot_pd(surely_flat, infinity);
            const __m256d spread =
                _mm256_blendv_pd(otherwise, _mm256_mul_pd(doubt, factor), certain);
            _mm256_storeu_pd(estimates + p, value);
            _mm256_storeu_pd(doubts + p, spread);
        }
    }
#endif
    for (; p < t.count; ++p) {
        const double b = sum[p];
        const double variance_b = square[p] - b * b * t.inverse_weight;
        const double variance_error =
            t.square_error + (2.0 * (b < 0 ? -b : b) * e + e * e) * t.inverse_weight;
        const double covariance = cross[p] - t.a * b * t.inverse_weight;
        const bool certain = variance_b - variance_error > t.flat;
        const bool maybe_flat = !certain && !(variance_b + variance_error < t.flat);
        const double safe_b = variance_b > t.flat ? variance_b : t.flat;
        const double inverse_root = 1.0 / square_root(t.variance_a * safe_b);
        double r = covariance * inverse_root;
        r = r > 1.0 ? 1.0 : (r < -1.0 ? -1.0 : r);
        const double doubt = cross_error * inverse_root +
                             (r < 0 ? -r : r) * variance_error * 0.5 / safe_b;
        estimates[p] = certain ? r * t.factor : 0.0;
        doubts[p] = certain ? doubt * t.factor : (maybe_flat ? infinite : 0.0);
    }
    double surely = -2.0;
    for (int q = 0; q < t.count; ++q) {
        const double low = estimates[q] - doubts[q];
        surely = low > surely ? low : surely;
    }
    return surely;
}

inline const FftRoutines &routines()
{
    static const FftRoutines table{transform, products, estimate};
    return table;
}

}  // namespace tamrio::utils::FFT_NAMESPACE
