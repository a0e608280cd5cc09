// The FFT stages compiled for AVX2 and FMA; used only where the processor has them.
#include "utils/fft.hpp"

#include <cstddef>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(TAMRIO_AVX2_KERNELS)
#error "the AVX2 kernels are built without their AVX2 flags"
#endif

#define FFT_NAMESPACE fft_avx2
#include "utils/fft_stages.hpp"
#undef FFT_NAMESPACE

namespace tamrio::utils {

const FftRoutines &fft_routines_avx2()
{
    return fft_avx2::routines();
}

}  // namespace tamrio::utils
