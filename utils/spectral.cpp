#include "utils/spectral.hpp"

#include "utils/fft.hpp"

#include <algorithm>
#include <cmath>

namespace tamrio::utils {

namespace {

using Complex = Spectrum;

void zero(Complex &spectrum, std::size_t count)
{
    spectrum.re.assign(count, 0.0f);
    spectrum.im.assign(count, 0.0f);
}

struct Transformer {
    int n1 = 0;  // rows
    int n2 = 0;  // columns
    FftPlan rows_plan;
    FftPlan cols_plan;
    const FftRoutines *routines = nullptr;
    Complex step;  // n1 x width
    Complex work;
    Complex half_spectrum;

    void prepare(int rows, int cols, bool vectorised)
    {
        int l1 = fft_length(rows), l2 = fft_length(cols);
        if (l1 != n1) {
            n1 = l1;
            make_fft_plan(n1, rows_plan);
        }
        if (l2 != n2) {
            n2 = l2;
            make_fft_plan(n2, cols_plan);
        }
        routines = vectorised ? &fft_routines_avx2() : &fft_routines_generic();
        size_t size = static_cast<size_t>(n1) * n2;
        work.re.resize(size);
        work.im.resize(size);
    }

    // Spectrum (n2 x n1, column frequency major) of re + i im, two real
    // planes of rows x cols (im may be null).
    void forward(const float *re, const float *im, int rows, int cols, Complex &spectrum)
    {
        const size_t filled = static_cast<size_t>(rows) * cols;
        const size_t size = static_cast<size_t>(n1) * cols;
        step.re.resize(size);
        step.im.resize(size);
        std::copy(re, re + filled, step.re.begin());
        if (im != nullptr) {
            std::copy(im, im + filled, step.im.begin());
        }
        else {
            std::fill(step.im.begin(), step.im.begin() + filled, 0.0f);
        }
        std::fill(step.re.begin() + filled, step.re.end(), 0.0f);
        std::fill(step.im.begin() + filled, step.im.end(), 0.0f);
        routines->transform(rows_plan, cols, step.re.data(), step.im.data(), work.re.data(),
                            work.im.data());
        spectrum.re.resize(static_cast<size_t>(n1) * n2);
        spectrum.im.resize(static_cast<size_t>(n1) * n2);
        for (int x = 0; x < cols; ++x) {
            float *to_re = spectrum.re.data() + static_cast<size_t>(x) * n1;
            float *to_im = spectrum.im.data() + static_cast<size_t>(x) * n1;
            const float *from_re = step.re.data() + x;
            const float *from_im = step.im.data() + x;
            for (int ky = 0; ky < n1; ++ky) {
                to_re[ky] = from_re[static_cast<size_t>(ky) * cols];
                to_im[ky] = from_im[static_cast<size_t>(ky) * cols];
            }
        }
        std::fill(spectrum.re.begin() + static_cast<size_t>(cols) * n1, spectrum.re.end(), 0.0f);
        std::fill(spectrum.im.begin() + static_cast<size_t>(cols) * n1, spectrum.im.end(), 0.0f);
        routines->transform(cols_plan, n1, spectrum.re.data(), spectrum.im.data(),
                            work.re.data(), work.im.data());
    }

    // The spectrum of one real plane (rows x cols) at half the work: two
    // columns to a transform along the rows, then only the frequencies
    // ky <= n1 / 2 along the columns, the rest from X[-k] = conj X[k].
    void forward_real(const float *plane, int rows, int cols, Complex &spectrum)
    {
        const int pairs = (cols + 1) / 2;
        const int half = n1 / 2 + 1;
        step.re.assign(static_cast<size_t>(n1) * pairs, 0.0f);
        step.im.assign(static_cast<size_t>(n1) * pairs, 0.0f);
        for (int y = 0; y < rows; ++y) {
            const float *line = plane + static_cast<size_t>(y) * cols;
            float *re = step.re.data() + static_cast<size_t>(y) * pairs;
            float *im = step.im.data() + static_cast<size_t>(y) * pairs;
            for (int pair = 0; pair < pairs; ++pair) {
                re[pair] = line[2 * pair];
                im[pair] = 2 * pair + 1 < cols ? line[2 * pair + 1] : 0.0f;
            }
        }
        routines->transform(rows_plan, pairs, step.re.data(), step.im.data(), work.re.data(),
                            work.im.data());
        // Split each pair's columns: A = (Z[ky] + conj Z[-ky]) / 2 and
        // B = (Z[ky] - conj Z[-ky]) / 2i, laid out column-major for the
        // second pass.
        half_spectrum.re.assign(static_cast<size_t>(n2) * half, 0.0f);
        half_spectrum.im.assign(static_cast<size_t>(n2) * half, 0.0f);
        for (int ky = 0; ky < half; ++ky) {
            const int mirror = (n1 - ky) % n1;
            const float *zr = step.re.data() + static_cast<size_t>(ky) * pairs;
            const float *zi = step.im.data() + static_cast<size_t>(ky) * pairs;
            const float *mr = step.re.data() + static_cast<size_t>(mirror) * pairs;
            const float *mi = step.im.data() + static_cast<size_t>(mirror) * pairs;
            for (int pair = 0; pair < pairs; ++pair) {
                const size_t even = static_cast<size_t>(2 * pair) * half + ky;
                half_spectrum.re[even] = 0.5f * (zr[pair] + mr[pair]);
                half_spectrum.im[even] = 0.5f * (zi[pair] - mi[pair]);
                if (2 * pair + 1 < cols) {
                    const size_t odd = even + half;
                    half_spectrum.re[odd] = 0.5f * (zi[pair] + mi[pair]);
                    half_spectrum.im[odd] = 0.5f * (mr[pair] - zr[pair]);
                }
            }
        }
        routines->transform(cols_plan, half, half_spectrum.re.data(), half_spectrum.im.data(),
                            work.re.data(), work.im.data());
        spectrum.re.resize(static_cast<size_t>(n1) * n2);
        spectrum.im.resize(static_cast<size_t>(n1) * n2);
        for (int kx = 0; kx < n2; ++kx) {
            float *re = spectrum.re.data() + static_cast<size_t>(kx) * n1;
            float *im = spectrum.im.data() + static_cast<size_t>(kx) * n1;
            std::copy_n(half_spectrum.re.data() + static_cast<size_t>(kx) * half, half, re);
            std::copy_n(half_spectrum.im.data() + static_cast<size_t>(kx) * half, half, im);
            const float *mirror_re =
                half_spectrum.re.data() + static_cast<size_t>((n2 - kx) % n2) * half;
            const float *mirror_im =
                half_spectrum.im.data() + static_cast<size_t>((n2 - kx) % n2) * half;
            for (int ky = half; ky < n1; ++ky) {
                re[ky] = mirror_re[n1 - ky];
                im[ky] = -mirror_im[n1 - ky];
            }
        }
    }

    // n1 * n2 times the inverse transform of spectrum (destroyed), rows
    // < out_rows and columns < out_cols, into re and im (out_rows x out_cols).
    void inverse(Complex &spectrum, int out_rows, int out_cols, double *re, double *im)
    {
        // Swapping the real and imaginary parts turns the forward transform
        // into the inverse one.
        routines->transform(cols_plan, n1, spectrum.im.data(), spectrum.re.data(),
                            work.re.data(), work.im.data());
        step.re.resize(static_cast<size_t>(n1) * out_cols);
        step.im.resize(static_cast<size_t>(n1) * out_cols);
        for (int x = 0; x < out_cols; ++x) {
            const float *from_re = spectrum.re.data() + static_cast<size_t>(x) * n1;
            const float *from_im = spectrum.im.data() + static_cast<size_t>(x) * n1;
            float *to_re = step.re.data() + x;
            float *to_im = step.im.data() + x;
            for (int ky = 0; ky < n1; ++ky) {
                to_re[static_cast<size_t>(ky) * out_cols] = from_re[ky];
                to_im[static_cast<size_t>(ky) * out_cols] = from_im[ky];
            }
        }
        routines->transform(rows_plan, out_cols, step.im.data(), step.re.data(), work.re.data(),
                            work.im.data());
        const double scale = 1.0 / (static_cast<double>(n1) * n2);
        const size_t count = static_cast<size_t>(out_rows) * out_cols;
        for (size_t at = 0; at < count; ++at) {
            re[at] = step.re[at] * scale;
        }
        if (im != nullptr) {
            for (size_t at = 0; at < count; ++at) {
                im[at] = step.im[at] * scale;
            }
        }
    }

    // The same for a spectrum whose inverse is real (the spectrum of a
    // correlation of real planes): half the work, from the symmetry
    // X[-k] = conj X[k]. Only frequencies ky <= n1 / 2 are read.
    void inverse_real(const Complex &spectrum, int out_rows, int out_cols, double *out)
    {
        const int half = n1 / 2 + 1;
        half_spectrum.re.resize(static_cast<size_t>(n2) * half);
        half_spectrum.im.resize(static_cast<size_t>(n2) * half);
        for (int kx = 0; kx < n2; ++kx) {
            std::copy_n(spectrum.re.data() + static_cast<size_t>(kx) * n1, half,
                        half_spectrum.re.data() + static_cast<size_t>(kx) * half);
            std::copy_n(spectrum.im.data() + static_cast<size_t>(kx) * n1, half,
                        half_spectrum.im.data() + static_cast<size_t>(kx) * half);
        }
        // Along the columns: g[x][ky] for ky <= n1 / 2 (swapped parts: inverse).
        routines->transform(cols_plan, half, half_spectrum.im.data(), half_spectrum.re.data(),
                            work.re.data(), work.im.data());
        // Along the rows, two real output columns to one transform:
        // h = g[2x] + i g[2x + 1], with g[x][n1 - ky] = conj g[x][ky].
        const int pairs = (out_cols + 1) / 2;
        step.re.resize(static_cast<size_t>(n1) * pairs);
        step.im.resize(static_cast<size_t>(n1) * pairs);
        for (int pair = 0; pair < pairs; ++pair) {
            const int first = 2 * pair, second = 2 * pair + 1;
            const float *gr1 = half_spectrum.re.data() + static_cast<size_t>(first) * half;
            const float *gi1 = half_spectrum.im.data() + static_cast<size_t>(first) * half;
            const bool has_second = second < out_cols;
            const float *gr2 = half_spectrum.re.data() + static_cast<size_t>(has_second ? second : first) * half;
            const float *gi2 = half_spectrum.im.data() + static_cast<size_t>(has_second ? second : first) * half;
            const float keep = has_second ? 1.0f : 0.0f;
            for (int ky = 0; ky < n1; ++ky) {
                const bool low = ky < half;
                const int at = low ? ky : n1 - ky;
                const float sign = low ? 1.0f : -1.0f;  // the conjugate above n1 / 2
                const float r1 = gr1[at], i1 = sign * gi1[at];
                const float r2 = keep * gr2[at], i2 = keep * sign * gi2[at];
                step.re[static_cast<size_t>(ky) * pairs + pair] = r1 - i2;
                step.im[static_cast<size_t>(ky) * pairs + pair] = i1 + r2;
            }
        }
        routines->transform(rows_plan, pairs, step.im.data(), step.re.data(), work.re.data(),
                            work.im.data());
        const double scale = 1.0 / (static_cast<double>(n1) * n2);
        for (int y = 0; y < out_rows; ++y) {
            const float *re = step.re.data() + static_cast<size_t>(y) * pairs;
            const float *im = step.im.data() + static_cast<size_t>(y) * pairs;
            double *line = out + static_cast<size_t>(y) * out_cols;
            for (int x = 0; x < out_cols; ++x) {
                line[x] = ((x & 1) == 0 ? re[x >> 1] : im[x >> 1]) * scale;
            }
        }
    }

    size_t mirror(size_t k) const
    {
        size_t kx = k / n1, ky = k % n1;
        return ((n2 - kx) % n2) * n1 + (n1 - ky) % n1;
    }

    // Splits the spectrum of a + i b into those of a and b.
    void split(const Complex &pair, Complex &a, Complex &b) const
    {
        size_t count = static_cast<size_t>(n1) * n2;
        a.re.resize(count);
        a.im.resize(count);
        b.re.resize(count);
        b.im.resize(count);
        for (size_t k = 0; k < count; ++k) {
            size_t j = mirror(k);
            float zr = pair.re[k], zi = pair.im[k], mr = pair.re[j], mi = pair.im[j];
            a.re[k] = 0.5f * (zr + mr);
            a.im[k] = 0.5f * (zi - mi);
            b.re[k] = 0.5f * (zi + mi);
            b.im[k] = -0.5f * (zr - mr);
        }
    }
};

// A thread's transforms and scratch planes.
struct Scratch {
    Transformer transformer;
    std::vector<float> real[max_colour_planes];
    Complex pair;
    Complex inner[max_colour_planes];
    Complex product;
};

Scratch &scratch()
{
    // One reference to the thread's scratch: each thread_local access from
    // a shared library may cost a call.
    thread_local Scratch kept;
    return kept;
}

// The spectra of planes (rows x cols, real), two to a transform where they
// pair up, into spectra[plane]; norms[plane] gets each plane's 2-norm.
void plane_spectra(Transformer &t, std::vector<float> *planes, int count, int rows, int cols,
                   Complex &pair, Complex *spectra)
{
    int plane = 0;
    for (; plane + 1 < count; plane += 2) {
        t.forward(planes[plane].data(), planes[plane + 1].data(), rows, cols, pair);
        t.split(pair, spectra[plane], spectra[plane + 1]);
    }
    if (plane < count) {
        t.forward_real(planes[plane].data(), rows, cols, spectra[plane]);
    }
}

double peak_of(const Complex &spectrum)
{
    float peak = 0.0f;
    const std::size_t count = spectrum.re.size();
    for (std::size_t k = 0; k < count; ++k) {
        const float magnitude = spectrum.re[k] * spectrum.re[k] + spectrum.im[k] * spectrum.im[k];
        peak = magnitude > peak ? magnitude : peak;
    }
    return std::sqrt(static_cast<double>(peak));
}

// Each plane of a window of feature samples less a constant per plane, as
// floats, rows x cols. Returns each centred plane's 2-norm in norms and, in
// leftovers, how far its float samples' sum is from zero (summed in double,
// which is exact to far below what matters here).
void centred_planes(const int16_t *samples, int rows, int cols, std::ptrdiff_t stride,
                    int planes, const double *centre, std::vector<float> *out, double *norms,
                    double *leftovers)
{
    const std::size_t count = static_cast<std::size_t>(rows) * cols;
    for (int k = 0; k < planes; ++k) {
        out[k].resize(count);
        const float c = static_cast<float>(centre[k]);
        double norm = 0, sum = 0, magnitude = 0;
        for (int r = 0; r < rows; ++r) {
            const int16_t *line = samples + r * stride + k;
            float *to = out[k].data() + static_cast<std::size_t>(r) * cols;
            for (int col = 0; col < cols; ++col) {
                const float v = static_cast<float>(line[col * planes]) - c;
                to[col] = v;
                norm += static_cast<double>(v) * v;
                sum += v;
                magnitude += std::fabs(v);
            }
        }
        norms[k] = std::sqrt(norm);
        leftovers[k] = std::fabs(sum) + 1e-12 * magnitude;
    }
}

}  // namespace

void spectral_covariances(const Prepared &outer, FeaturePart &outer_part, const int16_t *inner,
                          int rows, int cols, std::ptrdiff_t stride, const int64_t *inner_sums,
                          bool vectorised, std::vector<double> &covariances, double &bound)
{
    Scratch &s = scratch();
    Transformer &t = s.transformer;
    t.prepare(outer.rows, outer.cols, vectorised);
    const int planes = outer_part.planes;
    if (!outer_part.spectra || outer_part.spectra->n1 != t.n1 || outer_part.spectra->n2 != t.n2) {
        auto made = std::make_unique<Spectra>();
        const double pixels = static_cast<double>(outer.rows) * outer.cols;
        double leftovers[max_colour_planes];
        for (int k = 0; k < planes; ++k) {
            made->centre[k] = static_cast<double>(outer_part.sums[k]) / pixels;
        }
        centred_planes(outer_part.samples.data(), outer.rows, outer.cols, outer_part.stride,
                       planes, made->centre, s.real, made->norm, leftovers);
        plane_spectra(t, s.real, planes, outer.rows, outer.cols, s.pair, made->plane);
        for (int k = 0; k < planes; ++k) {
            made->peak[k] = peak_of(made->plane[k]);
        }
        made->n1 = t.n1;
        made->n2 = t.n2;
        made->planes = planes;
        outer_part.spectra = std::move(made);
    }
    const Spectra &o = *outer_part.spectra;


    const double pixels = static_cast<double>(rows) * cols;
    double means[max_colour_planes], norms[max_colour_planes], leftovers[max_colour_planes];
    for (int k = 0; k < planes; ++k) {
        means[k] = static_cast<double>(inner_sums[k]) / pixels;
    }
    centred_planes(inner, rows, cols, stride, planes, means, s.real, norms, leftovers);
    plane_spectra(t, s.real, planes, rows, cols, s.pair, s.inner);

    // Correlation is the product with the conjugate spectrum, summed over
    // the planes before the one inverse transform.
    const std::size_t size = static_cast<std::size_t>(t.n1) * t.n2;
    zero(s.product, size);
    double inner_peak[max_colour_planes];
    for (int k = 0; k < planes; ++k) {
        PlaneProduct task;
        task.count = size;
        task.xr = o.plane[k].re.data();
        task.xi = o.plane[k].im.data();
        task.yr = s.inner[k].re.data();
        task.yi = s.inner[k].im.data();
        task.fr = s.product.re.data();
        task.fi = s.product.im.data();
        inner_peak[k] = std::sqrt(static_cast<double>(t.routines->accumulate(task)));
    }
    const int out_rows = outer.rows - rows + 1, out_cols = outer.cols - cols + 1;
    covariances.resize(static_cast<std::size_t>(out_rows) * out_cols);
    t.inverse_real(s.product, out_rows, out_cols, covariances.data());

    // The rounding of each transform is at most eps times the 2-norm of
    // what it transforms (a stable FFT's bound: a few units in the last
    // place per stage, both directions, with room to spare). A product's
    // error is then bounded through the other spectrum's largest magnitude,
    // and the inverse adds its own share. Each centred plane's float sum
    // differs from zero a little, which the outer centre turns into an
    // offset of the correlation.
    const double unit = std::ldexp(1.0, -24);
    const double eps = 16.0 * std::log2(static_cast<double>(size)) * unit;
    double transforms = 0, rounding = 0, offset = 0, inner_norm = 0;
    for (int k = 0; k < planes; ++k) {
        transforms += o.norm[k] * inner_peak[k] + 2.0 * o.peak[k] * norms[k];
        rounding += o.norm[k] * norms[k];
        offset += std::fabs(o.centre[k]) * leftovers[k];
        inner_norm += norms[k] * norms[k];
    }
    // Rounding the centred samples to floats moves each by a unit in its
    // last place, which the uncentred outer window carries into the sums.
    rounding += std::sqrt(static_cast<double>(outer_part.squares)) * std::sqrt(inner_norm);
    bound = eps * transforms + 2.0 * unit * rounding + offset;
}

double spectral_size(int rows, int cols)
{
    return static_cast<double>(fft_length(rows)) * fft_length(cols);
}

}  // namespace tamrio::utils
