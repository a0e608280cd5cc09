// The features' loops compiled for AVX2; used only where the processor has
// AVX2.
#include "utils/feature_routines.hpp"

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

namespace tamrio::utils {

#if defined(__AVX2__)

const FeatureRoutines &feature_routines_avx2()
{
    static const FeatureRoutines routines = {features_avx2::features_of, features_avx2::split_row,
                                             features_avx2::composite_row,
                                             features_avx2::byte_moments,
                                             features_avx2::add_columns};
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
