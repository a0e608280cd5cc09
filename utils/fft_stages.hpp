// The FFT stages, included by fft.cpp and fft_avx2.cpp into namespaces of
// their own, so each copy is compiled for its instruction set. Raw loops
// only: no shared inline function may get an AVX2 body.
#pragma once

#include <cstdint>
#include <cstring>

namespace tamrio::utils::FFT_NAMESPACE {

// Every pointer of a butterfly addresses its own run of floats.
using In = const float *__restrict;
using Out = float *__restrict;

// Each stage reads element e of its input at e * run; those from filled on
// are zeros (a run of them at zeros) and are not read. Only the first
// stage's input is in element order: the later ones pass filled = n.
inline void stage2(int m, int run, In cw, In sw, In xr, In xi, Out yr, Out yi, int filled,
                   In zeros)
{
    for (int p = 0; p < m; ++p) {
        const std::ptrdiff_t in = std::ptrdiff_t{p} * run, gap = std::ptrdiff_t{m} * run;
        const std::ptrdiff_t out = std::ptrdiff_t{2 * p} * run;
        In ar = p < filled ? xr + in : zeros;
        In ai = p < filled ? xi + in : zeros;
        In br = p + m < filled ? xr + in + gap : zeros;
        In bi = p + m < filled ? xi + in + gap : zeros;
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

inline void stage3(int m, int run, In cw, In sw, In xr, In xi, Out yr, Out yi, int filled,
                   In zeros)
{
    const float c = -0.5f, s = 0.86602540378443864676f;
    for (int p = 0; p < m; ++p) {
        const std::ptrdiff_t in = std::ptrdiff_t{p} * run, gap = std::ptrdiff_t{m} * run;
        const std::ptrdiff_t out = std::ptrdiff_t{3 * p} * run;
        In a0r = p < filled ? xr + in : zeros;
        In a0i = p < filled ? xi + in : zeros;
        In a1r = p + m < filled ? xr + in + gap : zeros;
        In a1i = p + m < filled ? xi + in + gap : zeros;
        In a2r = p + 2 * m < filled ? xr + in + 2 * gap : zeros;
        In a2i = p + 2 * m < filled ? xi + in + 2 * gap : zeros;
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

// A radix-4 butterfly over a run. Its sixteen streams come in as
// parameters because compilers take restrict on trust only there: on local
// pointers they check for overlap at run time instead, and for sixteen
// streams they give up and leave the loop scalar.
inline void butterfly4(int run, In a0r, In a0i, In a1r, In a1i, In a2r, In a2i, In a3r, In a3i,
                       Out y0r, Out y0i, Out y1r, Out y1i, Out y2r, Out y2i, Out y3r, Out y3i)
{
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
}

// The same with twiddles w (real parts wr, imaginary wi) on outputs 1 to 3.
inline void twiddled_butterfly4(int run, In a0r, In a0i, In a1r, In a1i, In a2r, In a2i, In a3r,
                                In a3i, Out y0r, Out y0i, Out y1r, Out y1i, Out y2r, Out y2i,
                                Out y3r, Out y3i, In wr, In wi)
{
    const float w1r = wr[1], w1i = wi[1];
    const float w2r = wr[2], w2i = wi[2];
    const float w3r = wr[3], w3i = wi[3];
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

inline void stage4(int m, int run, In cw, In sw, In xr, In xi, Out yr, Out yi, int filled,
                   In zeros)
{
    for (int p = 0; p < m; ++p) {
        const std::ptrdiff_t in = std::ptrdiff_t{p} * run, gap = std::ptrdiff_t{m} * run;
        const std::ptrdiff_t out = std::ptrdiff_t{4 * p} * run;
        const float *a[4], *b[4];
        for (int j = 0; j < 4; ++j) {
            const bool data = p + j * m < filled;
            a[j] = data ? xr + in + j * gap : zeros;
            b[j] = data ? xi + in + j * gap : zeros;
        }
        float *y = yr + out, *z = yi + out;
        if (p == 0) {
            butterfly4(run, a[0], b[0], a[1], b[1], a[2], b[2], a[3], b[3], y, z, y + run,
                       z + run, y + 2 * run, z + 2 * run, y + 3 * run, z + 3 * run);
            continue;
        }
        twiddled_butterfly4(run, a[0], b[0], a[1], b[1], a[2], b[2], a[3], b[3], y, z, y + run,
                            z + run, y + 2 * run, z + 2 * run, y + 3 * run, z + 3 * run,
                            cw + p * 4, sw + p * 4);
    }
}

inline void transform(const FftPlan &plan, int batch, int filled, const float *zeros, float *re,
                      float *im, float *work_re, float *work_im)
{
    float *xr = re, *xi = im, *yr = work_re, *yi = work_im;
    for (int i = 0; i < plan.stages; ++i) {
        const FftStage &stage = plan.stage[i];
        const int run = stage.stride * batch;
        const float *cw = plan.cosine + stage.twiddle;
        const float *sw = plan.sine + stage.twiddle;
        const int data = i == 0 ? filled : plan.n;
        switch (stage.radix) {
        case 2:
            stage2(stage.m, run, cw, sw, xr, xi, yr, yi, data, zeros);
            break;
        case 3:
            stage3(stage.m, run, cw, sw, xr, xi, yr, yi, data, zeros);
            break;
        default:
            stage4(stage.m, run, cw, sw, xr, xi, yr, yi, data, zeros);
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

inline float accumulate(const PlaneProduct &t)
{
    In xr = t.xr;
    In xi = t.xi;
    In yr = t.yr;
    In yi = t.yi;
    Out fr = t.fr;
    Out fi = t.fi;
    // Non-negative floats order as their bit patterns do, and an integer
    // maximum vectorises where a float one (with its NaN rules) does not.
    // One pass over the spectra for the product and the peak.
    uint32_t peak = 0;
    if (t.first) {
        for (std::size_t k = 0; k < t.count; ++k) {
            fr[k] = yr[k] * xr[k] + yi[k] * xi[k];
            fi[k] = yr[k] * xi[k] - yi[k] * xr[k];
            const float magnitude = yr[k] * yr[k] + yi[k] * yi[k];
            uint32_t bits;
            std::memcpy(&bits, &magnitude, sizeof bits);
            peak = bits > peak ? bits : peak;
        }
    }
    else {
        for (std::size_t k = 0; k < t.count; ++k) {
            fr[k] += yr[k] * xr[k] + yi[k] * xi[k];
            fi[k] += yr[k] * xi[k] - yi[k] * xr[k];
            const float magnitude = yr[k] * yr[k] + yi[k] * yi[k];
            uint32_t bits;
            std::memcpy(&bits, &magnitude, sizeof bits);
            peak = bits > peak ? bits : peak;
        }
    }
    float largest;
    std::memcpy(&largest, &peak, sizeof largest);
    return largest;
}

inline void pack_row(const int16_t *__restrict line, int cols, float centre,
                     float *__restrict re, float *__restrict im, float *__restrict norm)
{
    const int pairs = (cols + 1) / 2;
    for (int pair = 0; pair < cols / 2; ++pair) {
        const float a = static_cast<float>(line[2 * pair]) - centre;
        const float b = static_cast<float>(line[2 * pair + 1]) - centre;
        re[pair] = a;
        im[pair] = b;
        norm[pair] += a * a + b * b;
    }
    if (cols % 2 != 0) {
        const float a = static_cast<float>(line[cols - 1]) - centre;
        re[pairs - 1] = a;
        im[pairs - 1] = 0.0f;
        norm[pairs - 1] += a * a;
    }
}

// A pair Z = A + iB splits as A = (Z[ky] + conj Z[-ky]) / 2 and
// B = (Z[ky] - conj Z[-ky]) / 2i. Rows ky in [first_row, last_row),
// columns of pairs from first_pair on, and the last column alone where cols
// is odd.
inline void split_pairs(const PairSplit &task, int first_row, int last_row, int first_pair)
{
    const int n1 = task.n1, half = task.half, pairs = task.pairs, cols = task.cols;
    for (int ky = first_row; ky < last_row; ++ky) {
        const int mirror = (n1 - ky) % n1;
        const float *zr = task.zr + static_cast<std::size_t>(ky) * pairs;
        const float *zi = task.zi + static_cast<std::size_t>(ky) * pairs;
        const float *mr = task.zr + static_cast<std::size_t>(mirror) * pairs;
        const float *mi = task.zi + static_cast<std::size_t>(mirror) * pairs;
        float *re = task.re + ky;
        float *im = task.im + ky;
        for (int pair = first_pair; pair < cols / 2; ++pair) {
            const std::size_t even = static_cast<std::size_t>(2 * pair) * half;
            re[even] = 0.5f * (zr[pair] + mr[pair]);
            im[even] = 0.5f * (zi[pair] - mi[pair]);
            re[even + half] = 0.5f * (zi[pair] + mi[pair]);
            im[even + half] = 0.5f * (mr[pair] - zr[pair]);
        }
        if (cols % 2 != 0) {
            const std::size_t last = static_cast<std::size_t>(cols - 1) * half;
            re[last] = 0.5f * (zr[pairs - 1] + mr[pairs - 1]);
            im[last] = 0.5f * (zi[pairs - 1] - mi[pairs - 1]);
        }
    }
}

inline void split_rows(const PairSplit &task)
{
    split_pairs(task, 0, task.half, 0);
}

inline const FftRoutines &routines()
{
    static const FftRoutines table{transform, accumulate, pack_row, split_rows};
    return table;
}

}  // namespace tamrio::utils::FFT_NAMESPACE
