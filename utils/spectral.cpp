#include "utils/spectral.hpp"

#include "utils/fft.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tamrio::utils {

namespace {

// The mean of a plane of rows x cols samples summing to total.
double centre_of(int64_t total, int rows, int cols)
{
    return static_cast<double>(total) / (static_cast<double>(rows) * cols);
}

// Every plane here is real, so its spectrum is Hermitian: X[-k] = conj X[k].
// Only the half with row frequency ky <= n1 / 2 is kept, laid out
// column-frequency major: n2 runs of half = n1 / 2 + 1.
struct Transformer {
    int n1 = 0;  // rows
    int n2 = 0;  // columns
    int half = 0;
    FftPlan rows_plan;
    FftPlan cols_plan;
    const FftRoutines *routines = nullptr;
    Spectrum staging;  // the pass along the rows
    Spectrum work;
    std::vector<float> norms;     // a plane's sums of squares, column by column
    std::vector<float> zeros;     // never written: stands in for the padding

    const float *zeros_for(int batch)
    {
        if (zeros.size() < static_cast<std::size_t>(batch)) {
            zeros.resize(batch, 0.0f);
        }
        return zeros.data();
    }

    void prepare(int rows, int cols, bool vectorised)
    {
        int l1 = fft_length(rows), l2 = fft_length(cols);
        if (l1 != n1) {
            n1 = l1;
            half = n1 / 2 + 1;
            make_fft_plan(n1, rows_plan);
        }
        if (l2 != n2) {
            n2 = l2;
            make_fft_plan(n2, cols_plan);
        }
        routines = vectorised ? &fft_routines_avx2() : &fft_routines_generic();
        const std::size_t size = static_cast<std::size_t>(n1) * n2;
        work.re.resize(size);
        work.im.resize(size);
    }

    std::size_t half_size() const { return static_cast<std::size_t>(n2) * half; }

    // The half spectrum of one feature plane (rows x cols samples, row
    // stride stride, summing to total) less its mean, zero-padded: two
    // columns to a transform along the rows, split apart by the symmetry
    // and laid out for the pass along the columns. Returns the centred
    // plane's 2-norm, and in leftover how far its float samples' sum is
    // from zero.
    double forward(const int16_t *samples, int rows, int cols, std::ptrdiff_t stride,
                   int64_t total, Spectrum &spectrum, double &leftover)
    {
        const int pairs = (cols + 1) / 2;
        staging.re.resize(static_cast<std::size_t>(n1) * pairs);
        staging.im.resize(static_cast<std::size_t>(n1) * pairs);
        const float c = static_cast<float>(centre_of(total, rows, cols));
        norms.assign(pairs, 0.0f);
        for (int y = 0; y < rows; ++y) {
            routines->pack(samples + y * stride, cols, c,
                           staging.re.data() + static_cast<std::size_t>(y) * pairs,
                           staging.im.data() + static_cast<std::size_t>(y) * pairs, norms.data());
        }
        double squares = 0;
        for (const float column : norms) {
            squares += column;
        }
        // Each column's float sum of squares is off by a few parts in ten
        // million a row at most (the roundings of a row's products and of its
        // sum), which a part in a million a row and column takes in.
        const double norm = std::sqrt(squares) * (1.0 + 1e-6 * (rows + cols));
        // Each float sample is its integer less c, rounded to within 2^-24
        // of itself: so their sum differs from total - pixels * c (which
        // double holds but for the product's last bit) by at most 2^-24
        // times the sum of their magnitudes, itself at most sqrt(pixels)
        // times the norm. Twice that, for room.
        const double pixels = static_cast<double>(rows) * cols;
        const double expected = static_cast<double>(total) - pixels * c;
        leftover = std::fabs(expected) + 0x1p-50 * pixels * std::fabs(c) +
                   0x1p-23 * std::sqrt(pixels) * norm;
        // Rows from rows on are zero padding, which the transform does not read.
        routines->transform(rows_plan, pairs, rows, zeros_for(pairs), staging.re.data(),
                            staging.im.data(), work.re.data(), work.im.data());
        spectrum.re.resize(half_size());
        spectrum.im.resize(half_size());
        PairSplit split;
        split.zr = staging.re.data();
        split.zi = staging.im.data();
        split.n1 = n1;
        split.half = half;
        split.pairs = pairs;
        split.cols = cols;
        split.re = spectrum.re.data();
        split.im = spectrum.im.data();
        routines->split(split);
        // So are the columns from cols on.
        routines->transform(cols_plan, half, cols, zeros_for(half), spectrum.re.data(),
                            spectrum.im.data(), work.re.data(), work.im.data());
        return norm;
    }

    // n1 * n2 times the inverse transform of a half spectrum (destroyed),
    // rows < out_rows and columns < out_cols, into out (out_rows x out_cols).
    void inverse(Spectrum &spectrum, int out_rows, int out_cols, double *out)
    {
        // Along the columns: g[x][ky] for ky <= n1 / 2 (swapped parts: inverse).
        routines->transform(cols_plan, half, n2, nullptr, spectrum.im.data(), spectrum.re.data(),
                            work.re.data(), work.im.data());
        // Along the rows, two real output columns to one transform:
        // h = g[2x] + i g[2x + 1], with g[x][n1 - ky] = conj g[x][ky].
        const int pairs = (out_cols + 1) / 2;
        staging.re.resize(static_cast<std::size_t>(n1) * pairs);
        staging.im.resize(static_cast<std::size_t>(n1) * pairs);
        for (int pair = 0; pair < pairs; ++pair) {
            const int first = 2 * pair, second = 2 * pair + 1;
            const bool has_second = second < out_cols;
            const float *gr1 = spectrum.re.data() + static_cast<std::size_t>(first) * half;
            const float *gi1 = spectrum.im.data() + static_cast<std::size_t>(first) * half;
            const float *gr2 =
                spectrum.re.data() + static_cast<std::size_t>(has_second ? second : first) * half;
            const float *gi2 =
                spectrum.im.data() + static_cast<std::size_t>(has_second ? second : first) * half;
            const float keep = has_second ? 1.0f : 0.0f;
            float *re = staging.re.data() + pair;
            float *im = staging.im.data() + pair;
            for (int ky = 0; ky < half; ++ky) {
                re[static_cast<std::size_t>(ky) * pairs] = gr1[ky] - keep * gi2[ky];
                im[static_cast<std::size_t>(ky) * pairs] = gi1[ky] + keep * gr2[ky];
            }
            // Above n1 / 2 each column is the conjugate of its mirror.
            for (int ky = half; ky < n1; ++ky) {
                const int at = n1 - ky;
                re[static_cast<std::size_t>(ky) * pairs] = gr1[at] + keep * gi2[at];
                im[static_cast<std::size_t>(ky) * pairs] = keep * gr2[at] - gi1[at];
            }
        }
        routines->transform(rows_plan, pairs, n1, nullptr, staging.im.data(), staging.re.data(),
                            work.re.data(), work.im.data());
        const double scale = 1.0 / (static_cast<double>(n1) * n2);
        for (int y = 0; y < out_rows; ++y) {
            const float *re = staging.re.data() + static_cast<std::size_t>(y) * pairs;
            const float *im = staging.im.data() + static_cast<std::size_t>(y) * pairs;
            double *line = out + static_cast<std::size_t>(y) * out_cols;
            for (int pair = 0; pair < out_cols / 2; ++pair) {
                line[2 * pair] = re[pair] * scale;
                line[2 * pair + 1] = im[pair] * scale;
            }
            if (out_cols % 2 != 0) {
                line[out_cols - 1] = re[out_cols / 2] * scale;
            }
        }
    }
};

// A thread's transforms and scratch planes.
struct Scratch {
    Transformer transformer;
    Spectrum inner;
    Spectrum product;
};

Scratch &scratch()
{
    // One reference to the thread's scratch: each thread_local access from
    // a shared library may cost a call.
    thread_local Scratch kept;
    return kept;
}

double peak_of(const Spectrum &spectrum)
{
    float peak = 0.0f;
    const std::size_t count = spectrum.re.size();
    for (std::size_t k = 0; k < count; ++k) {
        const float magnitude = spectrum.re[k] * spectrum.re[k] + spectrum.im[k] * spectrum.im[k];
        peak = magnitude > peak ? magnitude : peak;
    }
    return std::sqrt(static_cast<double>(peak));
}

}  // namespace

namespace {

// The outer part's spectra at the transformer's size, made once.
const Spectra &outer_spectra(Transformer &t, const Prepared &outer, FeaturePart &outer_part)
{
    const int planes = outer_part.planes;
    if (!outer_part.spectra || outer_part.spectra->n1 != t.n1 || outer_part.spectra->n2 != t.n2) {
        auto made = std::make_unique<Spectra>();
        for (int k = 0; k < planes; ++k) {
            double leftover = 0;
            made->centre[k] = centre_of(outer_part.sums[k], outer.rows, outer.cols);
            made->norm[k] = t.forward(outer_part.samples.data() + k * outer_part.plane_size,
                                      outer.rows, outer.cols, outer_part.stride, outer_part.sums[k],
                                      made->plane[k], leftover);
            made->peak[k] = peak_of(made->plane[k]);
        }
        made->n1 = t.n1;
        made->n2 = t.n2;
        made->planes = planes;
        outer_part.spectra = std::move(made);
    }
    return *outer_part.spectra;
}

// What each outer's bound gathers over the planes.
struct Rounding {
    double transforms = 0, rounding = 0, offset = 0;
};

}  // namespace

void spectral_covariances_each(const Prepared *const *outers, FeaturePart *const *outer_parts,
                               int count, const int16_t *inner, int rows, int cols,
                               std::ptrdiff_t stride, std::ptrdiff_t plane_size,
                               const int64_t *inner_sums, bool vectorised,
                               std::vector<double> *covariances, double *bounds)
{
    Scratch &s = scratch();
    Transformer &t = s.transformer;
    t.prepare(outers[0]->rows, outers[0]->cols, vectorised);
    const int planes = outer_parts[0]->planes;
    thread_local std::vector<Spectrum> products;
    if (products.size() < static_cast<std::size_t>(count)) {
        products.resize(count);
    }
    const Spectra *spectra[max_outers] = {};
    for (int i = 0; i < count; ++i) {
        spectra[i] = &outer_spectra(t, *outers[i], *outer_parts[i]);
    }

    // Correlation is the product with the conjugate spectrum, summed over
    // the planes before the one inverse transform; each inner plane is
    // transformed once for every outer.
    const std::size_t size = t.half_size();
    for (int i = 0; i < count; ++i) {
        products[i].re.resize(size);
        products[i].im.resize(size);
    }
    Rounding gathered[max_outers];
    double inner_norm = 0;
    for (int k = 0; k < planes; ++k) {
        double leftover = 0;
        const double norm =
            t.forward(inner + k * plane_size, rows, cols, stride, inner_sums[k], s.inner, leftover);
        for (int i = 0; i < count; ++i) {
            const Spectra &o = *spectra[i];
            PlaneProduct task;
            task.count = size;
            task.first = k == 0;
            task.xr = o.plane[k].re.data();
            task.xi = o.plane[k].im.data();
            task.yr = s.inner.re.data();
            task.yi = s.inner.im.data();
            task.fr = products[i].re.data();
            task.fi = products[i].im.data();
            const double inner_peak = std::sqrt(static_cast<double>(t.routines->accumulate(task)));
            gathered[i].transforms += o.norm[k] * inner_peak + 2.0 * o.peak[k] * norm;
            gathered[i].rounding += o.norm[k] * norm;
            gathered[i].offset += std::fabs(o.centre[k]) * leftover;
        }
        inner_norm += norm * norm;
    }
    // The rounding of each transform is at most eps times the 2-norm of
    // what it transforms (a stable FFT's bound: a few units in the last
    // place per stage, both directions, with room to spare). A product's
    // error is then bounded through the other spectrum's largest magnitude,
    // and the inverse adds its own share. Rounding the centred samples to
    // floats moves each by a unit in its last place, which the uncentred
    // outer window carries into the sums; and each centred inner plane's
    // float sum differs from zero a little, which the outer centre turns
    // into an offset.
    const double unit = std::ldexp(1.0, -24);
    const double eps = 16.0 * std::log2(static_cast<double>(t.n1) * t.n2) * unit;
    for (int i = 0; i < count; ++i) {
        const int out_rows = outers[i]->rows - rows + 1, out_cols = outers[i]->cols - cols + 1;
        covariances[i].resize(static_cast<std::size_t>(out_rows) * out_cols);
        t.inverse(products[i], out_rows, out_cols, covariances[i].data());
        const double rounding =
            gathered[i].rounding +
            std::sqrt(static_cast<double>(outer_parts[i]->squares)) * std::sqrt(inner_norm);
        bounds[i] = eps * gathered[i].transforms + 2.0 * unit * rounding + gathered[i].offset;
    }
}

void spectral_covariances(const Prepared &outer, FeaturePart &outer_part, const int16_t *inner,
                          int rows, int cols, std::ptrdiff_t stride, std::ptrdiff_t plane_size,
                          const int64_t *inner_sums, bool vectorised,
                          std::vector<double> &covariances, double &bound)
{
    const Prepared *outers[] = {&outer};
    FeaturePart *parts[] = {&outer_part};
    spectral_covariances_each(outers, parts, 1, inner, rows, cols, stride, plane_size, inner_sums,
                              vectorised, &covariances, &bound);
}

double spectral_size(int rows, int cols)
{
    return static_cast<double>(fft_length(rows)) * fft_length(cols);
}

}  // namespace tamrio::utils
