/*
 * Picks transform lengths and builds, for one length, the stage list and twiddle tables that the
 * butterfly stages then walk in order.
 */
#include "utils/fft.hpp"

#include <cmath>
#include <cstddef>

#define FFT_NAMESPACE fft_generic
#include "utils/fft_stages.hpp"
#undef FFT_NAMESPACE

namespace tamrio::utils {

int fft_length(int n)
{
    long long best = 1;
    while (best < n) {
        best *= 2;
    }
    // Larger powers of three cannot win, as the power of two already found is below 2n. For n = 5
    // that is 8, and 3 doubled once gives 6.
    for (long long three = 1; three < 2LL * n; three *= 3) {
        long long length = three;
        while (length < n) {
            length *= 2;
        }
        if (length < best) {
            best = length;
        }
    }
    return static_cast<int>(best);
}

void make_fft_plan(int n, FftPlan &plan)
{
    plan.n = n;
    plan.stages = 0;
    plan.cosines.clear();
    plan.sines.clear();
    int length = n;
    int stride = 1;
    while (length > 1) {
        // A length with factors other than 2 and 3 would be truncated by the division; 12 runs as
        // 4, then 3.
        int radix = length % 4 == 0 ? 4 : (length % 3 == 0 ? 3 : 2);
        FftStage &stage = plan.stage[plan.stages++];
        stage.radix = radix;
        stage.m = length / radix;
        stage.stride = stride;
        stage.twiddle = static_cast<int>(plan.cosines.size());
        for (int p = 0; p < stage.m; ++p) {
            for (int k = 0; k < radix; ++k) {
                double angle = 2.0 * M_PI * p * k / length;
                plan.cosines.push_back(static_cast<float>(std::cos(angle)));
                plan.sines.push_back(static_cast<float>(-std::sin(angle)));
            }
        }
        length /= radix;
        stride *= radix;
    }
    // Taken only once the tables stop growing, since push_back may move their storage.
    plan.cosine = plan.cosines.data();
    plan.sine = plan.sines.data();
}

const FftRoutines &fft_routines_generic()
{
    return fft_generic::routines();
}

}  // namespace tamrio::utils
