#include "utils/spectral.hpp"

#include "utils/fft.hpp"

#include <algorithm>
#include <cmath>

namespace tamrio::utils {

namespace {

struct Complex {
    std::vector<float> re;
    std::vector<float> im;
    void zero(size_t count)
    {
        re.assign(count, 0.0f);
        im.assign(count, 0.0f);
    }
};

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

// The outer image's spectra, per thread.
struct OuterSpectra {
    uint64_t generation = 0;
    const unsigned char *samples = nullptr;
    int n1 = 0, n2 = 0, channels = 0;
    Complex plane[5];  // channels..., then channel sum, then sum of squares
    double norm[5] = {0, 0, 0, 0, 0};
};

struct Scratch {
    Transformer transformer;
    OuterSpectra outer;
    std::vector<float> real[4];
    Complex pair;
    Complex first, second;
    Complex kernel[2];
};

void build_outer(Scratch &s, const SpectralOuter &outer)
{
    const int rows = outer.rows, cols = outer.cols, channels = outer.channels;
    const size_t count = static_cast<size_t>(rows) * cols;
    for (auto &plane : s.real) {
        plane.resize(count);
    }
    // Planes: channels (one for a grey image), their sum, their squares' sum.
    const int planes = channels == 1 ? 2 : 5;
    std::vector<float> sum(count), square(count);
    double channel_norms[3] = {0, 0, 0}, sum_norm = 0, square_norm = 0;
    std::vector<float> channel_planes[3];
    for (int c = 0; c < channels; ++c) {
        channel_planes[c].resize(count);
    }
    for (size_t p = 0; p < count; ++p) {
        float total = 0, squares = 0;
        for (int c = 0; c < channels; ++c) {
            float x = static_cast<float>(outer.samples[p * channels + c]) - 128.0f;
            channel_planes[c][p] = x;
            total += x;
            squares += x * x;
            channel_norms[c] += static_cast<double>(x) * x;
        }
        sum[p] = total;
        square[p] = squares;
        sum_norm += static_cast<double>(total) * total;
        square_norm += static_cast<double>(squares) * squares;
    }
    double norms[5] = {channel_norms[0], channel_norms[1], channel_norms[2], sum_norm, square_norm};
    if (channels == 1) {
        norms[1] = square_norm;
    }
    Transformer &t = s.transformer;
    if (channels == 1) {
        t.forward(channel_planes[0].data(), square.data(), rows, cols, s.pair);
        t.split(s.pair, s.outer.plane[0], s.outer.plane[1]);
    }
    else {
        t.forward(channel_planes[0].data(), channel_planes[1].data(), rows, cols, s.pair);
        t.split(s.pair, s.outer.plane[0], s.outer.plane[1]);
        t.forward(channel_planes[2].data(), sum.data(), rows, cols, s.pair);
        t.split(s.pair, s.outer.plane[2], s.outer.plane[3]);
        t.forward(square.data(), nullptr, rows, cols, s.outer.plane[4]);
    }
    for (int i = 0; i < planes; ++i) {
        s.outer.norm[i] = std::sqrt(norms[i]);
    }
    s.outer.generation = outer.generation;
    s.outer.samples = outer.samples;
    s.outer.n1 = t.n1;
    s.outer.n2 = t.n2;
    s.outer.channels = channels;
}

}  // namespace

void spectral_sums(const SpectralOuter &outer, const Image &inner, int channels, bool vectorised,
                   SpectralSums &out)
{
    // One reference to the thread's scratch: each thread_local access from
    // a shared library may cost a call.
    thread_local Scratch scratch;
    Scratch &s = scratch;
    Transformer &t = s.transformer;
    t.prepare(outer.rows, outer.cols, vectorised);
    if (s.outer.generation != outer.generation || s.outer.samples != outer.samples ||
        s.outer.n1 != t.n1 || s.outer.n2 != t.n2 || s.outer.channels != channels) {
        s.outer.generation = 0;
        build_outer(s, outer);
    }
    const int rows = static_cast<int>(inner.rows), cols = static_cast<int>(inner.cols);
    const int out_rows = outer.rows - rows + 1, out_cols = outer.cols - cols + 1;
    const bool weighted = inner.channels == 4;
    const size_t count = static_cast<size_t>(rows) * cols;
    for (auto &plane : s.real) {
        plane.resize(count);
    }
    // Inner planes: weighted channels, then the weight.
    double plane_norm[4] = {0, 0, 0, 0}, weight_norm = 0;
    const Py_ssize_t channel_step = inner.channels == 1 ? 0 : inner.channel_stride;
    for (int r = 0; r < rows; ++r) {
        const unsigned char *line = inner.data + r * inner.row_stride;
        const size_t start = static_cast<size_t>(r) * cols;
        // One plane at a time, so each loop is a plain strided one. The norms
        // only scale a rounding bound: float sums per row are close enough.
        float row_norm[3] = {0, 0, 0}, row_weight = 0;
        for (int k = 0; k < channels; ++k) {
            float *out = s.real[k].data() + start;
            const unsigned char *sample = line + k * channel_step;
            const unsigned char *alpha = line + 3 * inner.channel_stride;
            float norm = 0;
            for (int c = 0; c < cols; ++c) {
                const float w = weighted ? alpha[c * inner.col_stride] : 1.0f;
                const float v = w * (static_cast<float>(sample[c * inner.col_stride]) - 128.0f);
                out[c] = v;
                norm += v * v;
            }
            row_norm[k] = norm;
        }
        if (weighted) {
            float *out = s.real[channels].data() + start;
            const unsigned char *alpha = line + 3 * inner.channel_stride;
            for (int c = 0; c < cols; ++c) {
                const float w = alpha[c * inner.col_stride];
                out[c] = w * spectral_weight_scale;
                row_weight += w * w;
            }
        }
        for (int k = 0; k < channels; ++k) {
            plane_norm[k] += row_norm[k];
        }
        weight_norm += row_weight;
    }
    plane_norm[channels] = weight_norm * spectral_weight_scale * spectral_weight_scale;
    weight_norm = std::sqrt(weight_norm);
    // Inner spectra two real planes at a time: (channel 0, channel 1),
    // (channel 2, weight) for colour, (channel 0, weight) for grey; a plane
    // left alone is its own spectrum.
    const int planes = channels + (weighted ? 1 : 0);
    if (planes > 1) {
        t.forward(s.real[0].data(), s.real[1].data(), rows, cols, s.kernel[0]);
    }
    else {
        t.forward_real(s.real[0].data(), rows, cols, s.kernel[0]);
    }
    if (planes > 3) {
        t.forward(s.real[2].data(), s.real[3].data(), rows, cols, s.kernel[1]);
    }
    else if (planes > 2) {
        t.forward_real(s.real[2].data(), rows, cols, s.kernel[1]);
    }
    // Correlation is the product with the conjugate spectrum. The cross sum
    // takes the real part of the first inverse, the outer sum its
    // imaginary part; the sum of squares the second one.
    const int n1 = t.n1, n2 = t.n2;
    const size_t spectrum = static_cast<size_t>(n1) * n2;
    s.first.re.resize(spectrum);
    s.first.im.resize(spectrum);
    if (weighted) {
        s.second.re.resize(spectrum);
        s.second.im.resize(spectrum);
    }
    // A lone plane is a pair with zero: it splits into itself and zero, so
    // every layout takes the pair road.
    SpectrumProducts task;
    task.n1 = n1;
    task.n2 = n2;
    task.channels = channels;
    task.weighted = weighted;
    task.z0r = s.kernel[0].re.data();
    task.z0i = s.kernel[0].im.data();
    task.z1r = planes > 2 ? s.kernel[1].re.data() : nullptr;
    task.z1i = planes > 2 ? s.kernel[1].im.data() : nullptr;
    for (int c = 0; c < channels; ++c) {
        task.yr[c] = s.outer.plane[c].re.data();
        task.yi[c] = s.outer.plane[c].im.data();
    }
    const Complex &outer_sum = s.outer.plane[channels == 1 ? 0 : 3];
    const Complex &outer_square = s.outer.plane[channels == 1 ? 1 : 4];
    task.sr = outer_sum.re.data();
    task.si = outer_sum.im.data();
    task.qr = outer_square.re.data();
    task.qi = outer_square.im.data();
    task.first_r = s.first.re.data();
    task.first_i = s.first.im.data();
    task.second_r = weighted ? s.second.re.data() : nullptr;
    task.second_i = weighted ? s.second.im.data() : nullptr;
    t.routines->products(task);
    const size_t positions = static_cast<size_t>(out_rows) * out_cols;
    out.cross.resize(positions);
    out.sum.resize(weighted ? positions : 0);
    out.square.resize(weighted ? positions : 0);
    if (weighted) {
        t.inverse(s.first, out_rows, out_cols, out.cross.data(), out.sum.data());
        t.inverse_real(s.second, out_rows, out_cols, out.square.data());
    }
    else {
        t.inverse_real(s.first, out_rows, out_cols, out.cross.data());
    }
    // Rounding of float transforms grows with the product of the inputs'
    // norms and the transform's depth.
    const double unit = std::ldexp(1.0, -24) * std::log2(static_cast<double>(spectrum)) * 4.0;
    // A transform's rounding follows the norm of the pair of planes it
    // carries: the inner pairs (0, 1) and (2, 3), the outer pairs (0, 1),
    // (2, sum) and (squares).
    const double inner_first = std::sqrt(plane_norm[0] + plane_norm[1]);
    const double inner_second = std::sqrt(plane_norm[2] + plane_norm[3]);
    const double *o = s.outer.norm;
    double outer_all, outer_sum_norm, outer_square_norm;
    if (channels == 1) {
        outer_all = outer_sum_norm = outer_square_norm = std::hypot(o[0], o[1]);
    }
    else {
        outer_all = std::hypot(o[0], o[1]) + std::hypot(o[2], o[3]);
        outer_sum_norm = std::hypot(o[2], o[3]);
        outer_square_norm = o[4];
    }
    const double weight_pair = (channels == 1 ? inner_first : inner_second) / spectral_weight_scale;
    out.cross_error = unit * (inner_first + inner_second) * outer_all;
    out.sum_error = unit * (weight_norm + weight_pair) * outer_sum_norm;
    out.square_error = unit * (weight_norm + weight_pair) * outer_square_norm;
}

double spectral_estimates(const EstimateTask &task, bool vectorised)
{
    return (vectorised ? fft_routines_avx2() : fft_routines_generic()).estimate(task);
}

double spectral_size(int rows, int cols)
{
    return static_cast<double>(fft_length(rows)) * fft_length(cols);
}

}  // namespace tamrio::utils
