// Batched complex FFTs on planar float arrays, for the spectral path of
// match_template.
//
// A batch is `batch` transforms of length n laid out element-major: element
// j of every transform occupies floats [j * batch, (j + 1) * batch). Each
// butterfly then works on long contiguous runs (self-sorting Stockham
// stages), which compilers vectorise whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamrio::utils {

struct FftStage {
    int radix = 0;
    int m = 0;       // transforms left after this stage / radix
    int stride = 0;  // elements per run before the batch factor
    int twiddle = 0; // offset of this stage's twiddles (m x radix pairs)
};

struct FftPlan {
    int n = 0;
    int stages = 0;
    FftStage stage[32];
    std::vector<float> cosines;  // cos(2 pi p k / len)
    std::vector<float> sines;    // -sin(2 pi p k / len)
    // The tables' data, for the vectorised copies (which touch no std::vector).
    const float *cosine = nullptr;
    const float *sine = nullptr;
};

// The smallest length >= n made of factors 2, 3 and 4.
int fft_length(int n);
void make_fft_plan(int n, FftPlan &plan);

// One plane's share of a correlation's spectrum: f += conj(Y) X over count
// frequencies (f = conj(Y) X for the first plane). accumulate returns the
// largest |Y|^2 met, which bounds the rounding the product carries.
struct PlaneProduct {
    std::size_t count = 0;
    bool first = false;
    const float *xr = nullptr, *xi = nullptr;
    const float *yr = nullptr, *yi = nullptr;
    float *fr = nullptr, *fi = nullptr;
};

// The pass along the rows of a plane packed two columns to a complex
// element (n1 rows of pairs elements, from zr and zi), split by the
// spectrum's symmetry into the half spectra of its cols columns, rows
// ky <= n1 / 2 (half of them), laid out column-major for the pass along the
// columns: column x's run of half at re + x * half and im + x * half.
struct PairSplit {
    const float *zr = nullptr, *zi = nullptr;
    int n1 = 0;
    int half = 0;
    int pairs = 0;
    int cols = 0;
    float *re = nullptr, *im = nullptr;
};

// The vectorised routines, compiled once plainly and once for AVX2.
struct FftRoutines {
    // Forward transform of a batch in place (work is scratch of the same
    // size). Elements from filled on are taken as zero and not read; zeros
    // is a run of batch zeros that stands in for them.
    void (*transform)(const FftPlan &plan, int batch, int filled, const float *zeros, float *re,
                      float *im, float *work_re, float *work_im);
    float (*accumulate)(const PlaneProduct &task);
    // One row of a plane less centre, two columns to a complex element (the
    // last one alone where cols is odd), with the squares of each element's
    // float samples added to that element's norm: column by column down the
    // rows, so that nothing waits on a running sum.
    void (*pack)(const int16_t *line, int cols, float centre, float *re, float *im, float *norm);
    void (*split)(const PairSplit &task);
};

const FftRoutines &fft_routines_generic();
const FftRoutines &fft_routines_avx2();

}  // namespace tamrio::utils
