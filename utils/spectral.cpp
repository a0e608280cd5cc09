#include "utils/spectral.hpp"

#include "utils/fft.hpp"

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
        step.zero(static_cast<size_t>(n1) * cols);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                step.re[static_cast<size_t>(y) * cols + x] = re[static_cast<size_t>(y) * cols + x];
                if (im != nullptr) {
                    step.im[static_cast<size_t>(y) * cols + x] =
                        im[static_cast<size_t>(y) * cols + x];
                }
            }
        }
        routines->transform(rows_plan, cols, step.re.data(), step.im.data(), work.re.data(),
                            work.im.data());
        spectrum.zero(static_cast<size_t>(n1) * n2);
        for (int ky = 0; ky < n1; ++ky) {
            for (int x = 0; x < cols; ++x) {
                spectrum.re[static_cast<size_t>(x) * n1 + ky] = step.re[static_cast<size_t>(ky) * cols + x];
                spectrum.im[static_cast<size_t>(x) * n1 + ky] = step.im[static_cast<size_t>(ky) * cols + x];
            }
        }
        routines->transform(cols_plan, n1, spectrum.re.data(), spectrum.im.data(),
                            work.re.data(), work.im.data());
    }

    // n1 * n2 times the inverse transform of spectrum (destroyed), rows
    // < out_rows and columns < out_cols, into re and im (out_rows x out_cols).
    void inverse(Complex &spectrum, int out_rows, int out_cols, double *re, double *im)
    {
        // Swapping the real and imaginary parts turns the forward transform
        // into the inverse one.
        routines->transform(cols_plan, n1, spectrum.im.data(), spectrum.re.data(),
                            work.re.data(), work.im.data());
        step.zero(static_cast<size_t>(n1) * out_cols);
        for (int x = 0; x < out_cols; ++x) {
            for (int ky = 0; ky < n1; ++ky) {
                step.re[static_cast<size_t>(ky) * out_cols + x] = spectrum.re[static_cast<size_t>(x) * n1 + ky];
                step.im[static_cast<size_t>(ky) * out_cols + x] = spectrum.im[static_cast<size_t>(x) * n1 + ky];
            }
        }
        routines->transform(rows_plan, out_cols, step.im.data(), step.re.data(), work.re.data(),
                            work.im.data());
        const double scale = 1.0 / (static_cast<double>(n1) * n2);
        for (int y = 0; y < out_rows; ++y) {
            for (int x = 0; x < out_cols; ++x) {
                size_t at = static_cast<size_t>(y) * out_cols + x;
                re[at] = step.re[at] * scale;
                if (im != nullptr) {
                    im[at] = step.im[at] * scale;
                }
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
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            float w = weighted ? inner.at(r, c, 3) : 1.0f;
            size_t p = static_cast<size_t>(r) * cols + c;
            for (int k = 0; k < channels; ++k) {
                float y = static_cast<float>(inner.at(r, c, inner.channels == 1 ? 0 : k)) - 128.0f;
                s.real[k][p] = w * y;
                plane_norm[k] += static_cast<double>(w * y) * (w * y);
            }
            if (weighted) {
                s.real[channels][p] = w * spectral_weight_scale;
                weight_norm += static_cast<double>(w) * w;
            }
        }
    }
    plane_norm[channels] = weight_norm * spectral_weight_scale * spectral_weight_scale;
    weight_norm = std::sqrt(weight_norm);
    // Inner spectra two real planes at a time: (channel 0, channel 1),
    // (channel 2, weight) for colour, (channel 0, weight) for grey; a plane
    // left alone is its own spectrum.
    const int planes = channels + (weighted ? 1 : 0);
    t.forward(s.real[0].data(), planes > 1 ? s.real[1].data() : nullptr, rows, cols, s.kernel[0]);
    if (planes > 2) {
        t.forward(s.real[2].data(), planes > 3 ? s.real[3].data() : nullptr, rows, cols,
                  s.kernel[1]);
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
    t.inverse(s.first, out_rows, out_cols, out.cross.data(), weighted ? out.sum.data() : nullptr);
    if (weighted) {
        t.inverse(s.second, out_rows, out_cols, out.square.data(), nullptr);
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

int spectral_cost(int rows, int cols, bool weighted, int channels)
{
    (void)weighted;
    (void)channels;
    return fft_length(rows) * fft_length(cols);
}

}  // namespace tamrio::utils
