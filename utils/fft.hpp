// Batched complex FFTs on planar float arrays, for the spectral path of
// match_template.
//
// A batch is `batch` transforms of length n laid out element-major: element
// j of every transform occupies floats [j * batch, (j + 1) * batch). Each
// butterfly then works on long contiguous runs (self-sorting Stockham
// stages), which compilers vectorise whole.
#pragma once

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

// The inner image's weight plane is transformed times this, so that it
// weighs about as much as the colour plane it shares a transform with and
// takes no more than its share of that transform's rounding.
inline constexpr float spectral_weight_scale = 128.0f;

// The products of the spectra that make the correlations: the inner image's
// planes come two to a transform (z0 = channel 0 + i channel 1 or weight,
// z1 = channel 2 + i weight), the outer image's one to a spectrum. Writes
// first = sum_c conj(T_c) Y_c + i conj(U) S and second = conj(U) Q.
struct SpectrumProducts {
    int n1 = 0;
    int n2 = 0;
    int channels = 0;
    bool weighted = false;
    const float *z0r = nullptr, *z0i = nullptr, *z1r = nullptr, *z1i = nullptr;
    const float *yr[3] = {nullptr, nullptr, nullptr};
    const float *yi[3] = {nullptr, nullptr, nullptr};
    const float *sr = nullptr, *si = nullptr, *qr = nullptr, *qi = nullptr;
    float *first_r = nullptr, *first_i = nullptr, *second_r = nullptr, *second_i = nullptr;
};

// Every position's estimated coefficient and the most its rounding could
// have moved it, from approximate sums (arrays over positions) and the
// inner image's exact ones. A window that might be flat gets an infinite
// doubt, one that surely is scores 0.0. Returns the best estimate less its
// doubt: a score some position surely reaches.
struct EstimateTask {
    int count = 0;
    const double *cross = nullptr;
    const double *sum = nullptr;
    const double *square = nullptr;
    double inverse_weight = 0;  // 1 / (weight * channels)
    double a = 0;               // the inner image's weighted sum
    double variance_a = 0;
    double flat = 0;
    double factor = 1;          // the pixel floor's factor
    double cross_error = 0;     // bounds of the sums' rounding
    double sum_error = 0;
    double square_error = 0;
    double *estimate = nullptr;
    double *doubt = nullptr;
};

// The vectorised routines, compiled once plainly and once for AVX2.
struct FftRoutines {
    // Forward transform of a batch in place (work is scratch of the same size).
    void (*transform)(const FftPlan &plan, int batch, float *re, float *im, float *work_re,
                      float *work_im);
    void (*products)(const SpectrumProducts &task);
    double (*estimate)(const EstimateTask &task);
};

const FftRoutines &fft_routines_generic();
const FftRoutines &fft_routines_avx2();

}  // namespace tamrio::utils
