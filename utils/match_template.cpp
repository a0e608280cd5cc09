#include "utils/match_template.hpp"

#include "utils/blocks.hpp"
#include "utils/bounds.hpp"
#include "utils/content.hpp"
#include "utils/features.hpp"
#include "utils/prepared.hpp"
#include "utils/spectral.hpp"
#include "utils/sprite_fit.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

namespace tamrio::utils {

namespace {

// Squared deviations below this (half a sample step squared, in the
// features' quarter units) are no variance.
constexpr double flat = 0.5 * 16.0;

double contrast_factor(double outer_variance, double inner_variance)
{
    const double low = std::min(outer_variance, inner_variance);
    const double high = std::max(outer_variance, inner_variance);
    const double ratio = low / high;
    return std::clamp((ratio - contrast_low) / (contrast_high - contrast_low), 0.0, 1.0);
}

// Whose quarters count: the sprite's, where one meets an opaque image, or
// both images', where both are opaque.
enum class QuarterSides { inner, outer, both };

// Where a best position is looked at in quarters: not where both images are
// sprites; on the sprite's side (null: both sides).
struct Quarters {
    bool looked_at = false;
    const Prepared *sprite = nullptr;
};

// One search: an inner window of feature samples at every position of the
// outer image where it fits, in both feature parts.
struct Search {
    Prepared *outer = nullptr;
    int rows = 0;
    int cols = 0;
    struct Inner {
        const int16_t *samples = nullptr;
        std::ptrdiff_t stride = 0;
        std::ptrdiff_t plane_size = 0;
        int64_t sums[max_colour_planes] = {};
        int64_t squares = 0;
    } inner[2];
    double floors = 1.0;  // area, spread and content: the same at every position
    // The search's best is needed only where it lies above this; otherwise
    // any score not above it will do (score_images_above).
    double floor = -std::numeric_limits<double>::infinity();
    const ScoreSettings *settings = nullptr;
    // Images met in colour: the best position is looked at in quarters, on
    // the sprite's side, or on both where both are opaque.
    bool regions = false;
    QuarterSides sides = QuarterSides::both;

    int out_rows() const { return outer->rows - rows + 1; }
    int out_cols() const { return outer->cols - cols + 1; }
    int parts() const { return outer->part[colour_part].planes > 0 ? 2 : 1; }
};

// The moments of a row of positions: for each part, at every dx of row dy,
// the outer window's variance and the covariance's correction (the sum over
// planes of the window's sums times the inner ones), each times the pixel
// count, from the prefix sums; and the inner window's variance.
struct Moments {
    std::vector<double> outer[2];
    std::vector<double> correction[2];
    double inner[2] = {0, 0};
};

void inner_moments(const Search &search, double pixels, Moments &moments)
{
    for (int part = 0; part < search.parts(); ++part) {
        const Search::Inner &inner = search.inner[part];
        double value = pixels * static_cast<double>(inner.squares);
        for (int k = 0; k < search.outer->part[part].planes; ++k) {
            const double y = static_cast<double>(inner.sums[k]);
            value -= y * y;
        }
        moments.inner[part] = value;
    }
}

// One part's outer window variances at count positions of row dy from dx
// on, each times the pixel count, into variance; and, unless correction is
// null, the covariance's corrections. The sieve and the floor test need the
// variances alone.
void part_row_moments(const Search &search, int part, int dy, int dx, int count, double pixels,
                      double *__restrict variance, double *__restrict correction)
{
    const FeaturePart &outer = search.outer->part[part];
    const WindowRows at =
        window_rows(outer, search.outer->rows, search.outer->cols, dy, search.rows);
    const double *top = at.top + dx;
    const double *bottom = at.bottom + dx;
    const int w = search.cols;
    {
        const double *a = top + outer.planes * at.top_plane;
        const double *c = bottom + outer.planes * at.bottom_plane;
        for (int i = 0; i < count; ++i) {
            variance[i] = pixels * (c[i + w] - c[i] - a[i + w] + a[i]);
        }
        if (correction != nullptr) {
            std::fill(correction, correction + count, 0.0);
        }
    }
    for (int k = 0; k < outer.planes; ++k) {
        const double *a = top + k * at.top_plane, *c = bottom + k * at.bottom_plane;
        if (correction == nullptr) {
            for (int i = 0; i < count; ++i) {
                const double x = c[i + w] - c[i] - a[i + w] + a[i];
                variance[i] -= x * x;
            }
            continue;
        }
        const double y = static_cast<double>(search.inner[part].sums[k]);
        for (int i = 0; i < count; ++i) {
            const double x = c[i + w] - c[i] - a[i + w] + a[i];
            variance[i] -= x * x;
            correction[i] += x * y;
        }
    }
}

void row_moments(const Search &search, int dy, int dx, int count, double pixels, Moments &moments)
{
    for (int part = 0; part < search.parts(); ++part) {
        moments.outer[part].resize(count);
        moments.correction[part].resize(count);
        part_row_moments(search, part, dy, dx, count, pixels, moments.outer[part].data(),
                         moments.correction[part].data());
    }
}

// One part's sums at a position, each times the pixel count: the
// covariance, and the outer and inner windows' variances.
struct PartMoments {
    double covariance = 0;
    double outer = 0;
    double inner = 0;
};

// A position's coefficient and what its square is scaled by: the floors
// and the contrast factor, or 0.0 where either side is flat.
struct Coefficient {
    double r = 0.0;
    double factor = 0.0;
};

double squared(const Coefficient &c)
{
    return (c.r < 0 ? -c.r * c.r : c.r * c.r) * c.factor;
}

// What a position's squared coefficient is scaled by, from the variances of
// all planes together on either side (each times the pixel count): the
// floors and the contrast factor, or 0.0 where either side is flat.
double position_factor(const Search &search, double outer, double inner, double pixels)
{
    const double outer_variance = outer / pixels, inner_variance = inner / pixels;
    if (!(outer_variance >= flat) || !(inner_variance >= flat)) {
        return 0.0;
    }
    return search.floors * contrast_factor(outer_variance, inner_variance);
}

// The coefficient at a position from its parts' moments: the lowest of the
// coefficients of luma, of colour and of all features together.
Coefficient coefficient_of(const Search &search, const PartMoments *parts, double pixels)
{
    double outer = 0, inner = 0, covariance = 0;
    for (int part = 0; part < search.parts(); ++part) {
        outer += parts[part].outer;
        inner += parts[part].inner;
        covariance += parts[part].covariance;
    }
    const double factor = position_factor(search, outer, inner, pixels);
    if (factor == 0.0) {
        return {};
    }
    double r = covariance / std::sqrt(outer * inner);
    const PartMoments &luma = parts[luma_part];
    if (luma.outer >= flat * pixels && luma.inner >= flat * pixels) {
        r = std::min(r, luma.covariance / std::sqrt(luma.outer * luma.inner));
    }
    if (search.parts() > 1) {
        const PartMoments &colour = parts[colour_part];
        if (colour.outer >= colour_share * outer && colour.inner >= colour_share * inner &&
            colour.outer >= flat * pixels && colour.inner >= flat * pixels) {
            r = std::min(r, colour.covariance / std::sqrt(colour.outer * colour.inner));
        }
    }
    return {std::clamp(r, -1.0, 1.0), factor};
}

// The score at a position: its coefficient squared with its sign kept,
// times the floors. The one formula every path's search ends in, so that
// paths cannot differ; it rises with every covariance, so that bounds on
// them bound it.
double score_of(const Search &search, const PartMoments *parts, double pixels)
{
    return squared(coefficient_of(search, parts, pixels));
}

// The coefficient at a position, from the exact cross sums of its parts.
Coefficient exact_coefficient(const Search &search, const Moments &moments, int i,
                              const int64_t *cross, double pixels)
{
    PartMoments parts[2];
    for (int part = 0; part < search.parts(); ++part) {
        parts[part].covariance =
            pixels * static_cast<double>(cross[part]) - moments.correction[part][i];
        parts[part].outer = moments.outer[part][i];
        parts[part].inner = moments.inner[part];
    }
    return coefficient_of(search, parts, pixels);
}

double exact_score(const Search &search, const Moments &moments, int i, const int64_t *cross,
                   double pixels)
{
    return squared(exact_coefficient(search, moments, i, cross, pixels));
}

Correlation correlation_of(const Search &search, int part)
{
    const FeaturePart &outer = search.outer->part[part];
    Correlation task;
    task.planes = outer.planes;
    task.kernel = search.inner[part].samples;
    task.kernel_plane = search.inner[part].plane_size;
    task.kernel_stride = search.inner[part].stride;
    task.kernel_rows = search.rows;
    task.kernel_len = (search.cols + correlation_block - 1) / correlation_block * correlation_block;
    task.image_plane = outer.plane_size;
    task.image_stride = outer.stride;
    task.largest_product = int64_t{largest_feature} * largest_feature;
    return task;
}

// The exact cross sum of a part at one position.
int64_t cross_at(const Search &search, int part, int dy, int dx)
{
    Correlation task = correlation_of(search, part);
    task.image = search.outer->part[part].samples.data() + dy * task.image_stride + dx;
    task.out_rows = 1;
    task.out_cols = 1;
    int64_t cross = 0;
    task.out = &cross;
    search.settings->kernel(task);
    return cross;
}

Coefficient coefficient_at(const Search &search, int dy, int dx, double pixels)
{
    thread_local Moments moments;
    inner_moments(search, pixels, moments);
    row_moments(search, dy, dx, 1, pixels, moments);
    int64_t cross[2] = {0, 0};
    for (int part = 0; part < search.parts(); ++part) {
        cross[part] = cross_at(search, part, dy, dx);
    }
    return exact_coefficient(search, moments, 0, cross, pixels);
}

double score_at(const Search &search, int dy, int dx, double pixels)
{
    return squared(coefficient_at(search, dy, dx, pixels));
}

// A search's best score and the first position that has it.
struct Best {
    double score = -2.0;
    int dy = 0;
    int dx = 0;
};

// Whether a search with a floor sums one part first: only where the other
// would follow, and the floor may rule the rest out (bounds.hpp).
bool one_part_first(const Search &search)
{
    return search.parts() > 1 && search.floor > -std::numeric_limits<double>::infinity();
}

// The other of the two parts.
int other_part(int part) { return part == luma_part ? colour_part : luma_part; }

// The most a position's score can be, from the most the known part's
// covariance can be (times the pixel count) and the other's windows'
// variances alone (outer[part]: the outer window's, times the pixel count).
double part_ceiling(const Search &search, int known, double covariance, const double *outer,
                    const Moments &moments, double pixels)
{
    PartMoments parts[2];
    for (int part = 0; part < 2; ++part) {
        const double inner = moments.inner[part];
        parts[part] = {part == known
                           ? covariance
                           : covariance_ceiling(outer[part], inner, pixels,
                                                static_cast<double>(search.inner[part].squares)),
                       outer[part], inner};
    }
    return score_of(search, parts, pixels);
}

// The sieve's rounding differs from the full bound's by far less than
// this, so a position it sets below a score cannot reach that score.
constexpr double sieve_slack = 1e-9;

// part_ceiling of count positions, up to rounding, without a root but for
// the other part's covariance's: the lower of the known part's and the
// whole coefficient squared, as the score takes them, written for the
// compiler to vectorise. A sieve: only where it leaves a position above the
// floor is the full ceiling taken.
void part_sieve(const Search &search, int known, const double *covariance,
                const double *luma_outer, const double *colour_outer, const Moments &moments,
                double pixels, int count, double *ceiling)
{
    const double luma_inner = moments.inner[luma_part];
    const double colour_inner = moments.inner[colour_part];
    const double inner = luma_inner + colour_inner;
    const double inner_variance = inner / pixels;
    if (!(inner_variance >= flat)) {
        std::fill(ceiling, ceiling + count, 0.0);
        return;
    }
    const int other = other_part(known);
    const double other_inner = moments.inner[other];
    const double known_inner = moments.inner[known];
    const CovarianceCeiling other_ceiling(other_inner, pixels,
                                          static_cast<double>(search.inner[other].squares));
    const double *known_outer = known == luma_part ? luma_outer : colour_outer;
    const double *other_outer = known == luma_part ? colour_outer : luma_outer;
    // When the known part's own coefficient counts (coefficient_of): luma
    // where both sides vary; colour where it also holds its share of each.
    const bool known_inner_counts =
        known_inner >= flat * pixels && (known == luma_part || colour_inner >= colour_share * inner);
    const double contrast_scale = 1.0 / (contrast_high - contrast_low);
    const double floors = search.floors;
    for (int i = 0; i < count; ++i) {
        const double outer = luma_outer[i] + colour_outer[i];
        const double bounded = other_ceiling(other_outer[i]);
        const double whole_covariance = covariance[i] + bounded;
        const double outer_variance = outer / pixels;
        const double ratio = std::min(outer_variance, inner_variance) /
                             std::max(outer_variance, inner_variance);
        const double contrast =
            std::min(1.0, std::max(0.0, (ratio - contrast_low) * contrast_scale));
        // The minimum with 1.0 drops a 0 / 0.
        const double whole = std::copysign(
            std::min(1.0, whole_covariance * whole_covariance / (outer * inner)),
            whole_covariance);
        const double own = std::copysign(
            std::min(1.0, covariance[i] * covariance[i] / (known_outer[i] * known_inner)),
            covariance[i]);
        const bool counts = known_inner_counts && known_outer[i] >= flat * pixels &&
                            (known == luma_part || colour_outer[i] >= colour_share * outer);
        const double lowest = counts ? std::min(whole, own) : whole;
        const double varied = outer_variance >= flat ? 1.0 : 0.0;
        ceiling[i] = lowest * (floors * contrast) * varied;
    }
}

// Whether the known part rules a search out: every position's ceiling,
// from that part's covariance bounds (times the pixel count) and the
// windows' variances, is at or below the floor. ceiling is scratch of count
// samples.
bool part_rules_out(const Search &search, int known, const double *covariance,
                    const double *luma_outer, const double *colour_outer,
                    const Moments &moments, double pixels, int count, double *ceiling)
{
    // Most positions fall to the known part's own coefficient alone, where
    // it counts as coefficient_of counts it, squared without a root as the
    // sieve takes it, with the floors but not the contrast (at most 1).
    const double known_inner = moments.inner[known];
    const double inner = moments.inner[luma_part] + moments.inner[colour_part];
    const double *known_outer = known == luma_part ? luma_outer : colour_outer;
    const bool known_inner_counts =
        known_inner >= flat * pixels &&
        (known == luma_part || moments.inner[colour_part] >= colour_share * inner);
    if (known_inner_counts && inner / pixels >= flat) {
        const double reach = search.floor - sieve_slack;
        bool all_below = true;
        for (int i = 0; i < count && all_below; ++i) {
            const double outer = luma_outer[i] + colour_outer[i];
            const bool counts = known_outer[i] >= flat * pixels &&
                                (known == luma_part || colour_outer[i] >= colour_share * outer);
            const double own = std::copysign(
                std::min(1.0, covariance[i] * covariance[i] / (known_outer[i] * known_inner)),
                covariance[i]);
            // A negative coefficient scores at most 0 whatever the contrast.
            all_below = counts && std::max(own, 0.0) * search.floors <= reach;
        }
        if (all_below) {
            return true;
        }
    }
    part_sieve(search, known, covariance, luma_outer, colour_outer, moments, pixels, count,
               ceiling);
    for (int i = 0; i < count; ++i) {
        const double outer[2] = {luma_outer[i], colour_outer[i]};
        if (ceiling[i] + sieve_slack > search.floor &&
            part_ceiling(search, known, covariance[i], outer, moments, pixels) > search.floor) {
            return false;
        }
    }
    return true;
}

// The cross sums of one part at every position, into crosses.
void sum_part(const Search &search, int part, std::vector<int64_t> &crosses)
{
    const int out_rows = search.out_rows(), out_cols = search.out_cols();
    crosses.resize(static_cast<std::size_t>(out_rows) * out_cols);
    Correlation task = correlation_of(search, part);
    task.image = search.outer->part[part].samples.data();
    task.out_rows = out_rows;
    task.out_cols = out_cols;
    task.out = crosses.data();
    search.settings->kernel(task);
}

// Every position summed exactly; with a floor, luma first (a fifth of the
// sums), and colour only where luma leaves some position able to rise above
// the floor.
Best search_direct(const Search &search)
{
    thread_local std::vector<int64_t> crosses[2];
    const int out_rows = search.out_rows(), out_cols = search.out_cols();
    const double pixels = static_cast<double>(search.rows) * search.cols;
    thread_local Moments moments;
    inner_moments(search, pixels, moments);
    if (one_part_first(search)) {
        sum_part(search, luma_part, crosses[luma_part]);
        thread_local std::vector<double> covariance, ceiling;
        covariance.resize(out_cols);
        ceiling.resize(out_cols);
        bool above = false;
        for (int dy = 0; dy < out_rows && !above; ++dy) {
            row_moments(search, dy, 0, out_cols, pixels, moments);
            for (int dx = 0; dx < out_cols; ++dx) {
                const std::size_t p = static_cast<std::size_t>(dy) * out_cols + dx;
                // As exact_coefficient computes it, to the last bit.
                covariance[dx] = pixels * static_cast<double>(crosses[luma_part][p]) -
                                 moments.correction[luma_part][dx];
            }
            above = !part_rules_out(search, luma_part, covariance.data(),
                                    moments.outer[luma_part].data(),
                                    moments.outer[colour_part].data(), moments, pixels, out_cols,
                                    ceiling.data());
        }
        if (!above) {
            return {search.floor, 0, 0};
        }
        sum_part(search, colour_part, crosses[colour_part]);
    }
    else {
        for (int part = 0; part < search.parts(); ++part) {
            sum_part(search, part, crosses[part]);
        }
    }
    Best best;
    for (int dy = 0; dy < out_rows; ++dy) {
        row_moments(search, dy, 0, out_cols, pixels, moments);
        for (int dx = 0; dx < out_cols; ++dx) {
            const std::size_t p = static_cast<std::size_t>(dy) * out_cols + dx;
            int64_t cross[2] = {0, 0};
            for (int part = 0; part < search.parts(); ++part) {
                cross[part] = crosses[part][p];
            }
            const double r = exact_score(search, moments, dx, cross, pixels);
            if (r > best.score) {
                best = {r, dy, dx};
            }
        }
    }
    return best;
}

// An upper bound of the score of every position of a row, from its
// estimates raised by their bound: the coefficient over all planes alone,
// squared without a root. The score is the lowest of three coefficients, of
// which this is one, so it bounds the score from above up to rounding. It
// is only a sieve before the full bound, which takes three roots, and is
// written for the compiler to vectorise: parts is the number of feature
// parts, so that their loop unrolls.
template <int parts>
void row_ceilings(const Search &search, const double *const *covariances, const double *bound,
                  const double *const *outers, const double *inners, double pixels, int count,
                  double *ceiling)
{
    double inner = 0, error = 0;
    for (int part = 0; part < parts; ++part) {
        inner += inners[part];
        error += bound[part] * pixels;
    }
    const double inner_variance = inner / pixels;
    if (!(inner_variance >= flat)) {
        std::fill(ceiling, ceiling + count, 0.0);
        return;
    }
    const double contrast_scale = 1.0 / (contrast_high - contrast_low);
    const double floors = search.floors;
    for (int i = 0; i < count; ++i) {
        double outer = 0, covariance = 0;
        for (int part = 0; part < parts; ++part) {
            outer += outers[part][i];
            covariance += covariances[part][i];
        }
        covariance = covariance * pixels + error;
        // Divided as position_factor divides, so that flat is flat alike.
        const double outer_variance = outer / pixels;
        const double ratio = std::min(outer_variance, inner_variance) /
                             std::max(outer_variance, inner_variance);
        const double contrast = std::min(1.0, std::max(0.0, (ratio - contrast_low) * contrast_scale));
        const double r2 = std::min(1.0, covariance * covariance / (outer * inner));
        // Neither factor is ever NaN: the minimum with 1.0 drops a 0 / 0.
        const double varied = outer_variance >= flat ? 1.0 : 0.0;
        ceiling[i] = std::copysign(r2, covariance) * (floors * contrast) * varied;
    }
}

// Estimates through FFTs, then exact sums at every position whose estimate
// could still reach the best: the same score and position as search_direct.
Best search_spectral(const Search &search)
{
    thread_local std::vector<double> covariances[2];
    thread_local std::vector<double> highest;
    thread_local std::vector<int> candidates;
    double bound[2] = {0, 0};
    const auto sum_spectrally = [&](int part) {
        const Search::Inner &inner = search.inner[part];
        spectral_covariances(*search.outer, search.outer->part[part], inner.samples, search.rows,
                             search.cols, inner.stride, inner.plane_size, inner.sums,
                             search.settings->vectorised, covariances[part], bound[part]);
    };
    const int out_rows = search.out_rows(), out_cols = search.out_cols();
    const std::size_t positions = static_cast<std::size_t>(out_rows) * out_cols;
    const double pixels = static_cast<double>(search.rows) * search.cols;
    thread_local std::vector<double> outer_moments[2];
    for (int part = 0; part < search.parts(); ++part) {
        outer_moments[part].resize(positions);
        for (int dy = 0; dy < out_rows; ++dy) {
            part_row_moments(search, part, dy, 0, out_cols, pixels,
                             outer_moments[part].data() + static_cast<std::size_t>(dy) * out_cols,
                             nullptr);
        }
    }
    thread_local Moments moments;
    inner_moments(search, pixels, moments);
    if (one_part_first(search)) {
        // Colour first here: through FFTs the parts cost about the same per
        // plane, and colour alone rules out nearly every wrong template,
        // where luma alone rules out a third of them at the walks' floors.
        // First in 2 x 2 blocks, at a quarter of the transforms (blocks.hpp).
        thread_local std::vector<double> raised, ceiling;
        ceiling.resize(positions);
        const Search::Inner &colour = search.inner[colour_part];
        block_covariance_ceilings(*search.outer, colour.samples, search.rows, search.cols,
                                  colour.stride, colour.plane_size, colour.sums, colour.squares,
                                  search.settings->vectorised, raised);
        if (part_rules_out(search, colour_part, raised.data(), outer_moments[luma_part].data(),
                           outer_moments[colour_part].data(), moments, pixels,
                           static_cast<int>(positions), ceiling.data())) {
            return {search.floor, 0, 0};
        }
        sum_spectrally(colour_part);
        raised.resize(positions);
        const double error = bound[colour_part] * pixels;
        for (std::size_t p = 0; p < positions; ++p) {
            // As the full bounds below raise it.
            raised[p] = covariances[colour_part][p] * pixels + error;
        }
        if (part_rules_out(search, colour_part, raised.data(), outer_moments[luma_part].data(),
                           outer_moments[colour_part].data(), moments, pixels,
                           static_cast<int>(positions), ceiling.data())) {
            return {search.floor, 0, 0};
        }
        sum_spectrally(luma_part);
    }
    else {
        for (int part = 0; part < search.parts(); ++part) {
            sum_spectrally(part);
        }
    }
    // Every position gets the highest and lowest scores its estimates
    // allow. The best lowest value is a score some position surely reaches.
    // A sieve first bounds every position cheaply; the full bounds are
    // taken only where the sieve leaves it able to reach that score.
    const double none = -std::numeric_limits<double>::infinity();
    highest.resize(positions);
    std::size_t top = 0;
    for (int dy = 0; dy < out_rows; ++dy) {
        const std::size_t row = static_cast<std::size_t>(dy) * out_cols;
        const double *row_covariances[2] = {nullptr, nullptr};
        const double *row_variances[2] = {nullptr, nullptr};
        for (int part = 0; part < search.parts(); ++part) {
            row_variances[part] = outer_moments[part].data() + row;
            row_covariances[part] = covariances[part].data() + row;
        }
        (search.parts() > 1 ? row_ceilings<2> : row_ceilings<1>)(
            search, row_covariances, bound, row_variances, moments.inner, pixels, out_cols,
            highest.data() + row);
        for (int dx = 0; dx < out_cols; ++dx) {
            top = highest[row + dx] > highest[top] ? row + dx : top;
        }
    }
    const auto bounded_at = [&](std::size_t p, double sign) {
        PartMoments parts[2];
        for (int part = 0; part < search.parts(); ++part) {
            const double c = covariances[part][p] * pixels, e = bound[part] * pixels;
            parts[part] = {c + sign * e, outer_moments[part][p], moments.inner[part]};
        }
        return score_of(search, parts, pixels);
    };
    // A position the sieve (within sieve_slack of the full bound) sets below
    // what is surely reached cannot reach it.
    if (highest[top] + sieve_slack <= search.floor) {
        return {search.floor, 0, 0};  // no position can rise above the floor
    }
    const double first = bounded_at(top, -1.0);
    double surely = std::max(none, first);
    bool any_zero = false;
    for (std::size_t p = 0; p < positions; ++p) {
        if (!(highest[p] >= surely - sieve_slack) || highest[p] + sieve_slack <= search.floor) {
            highest[p] = none;
            continue;
        }
        highest[p] = bounded_at(p, 1.0);
        if (highest[p] <= search.floor) {
            highest[p] = none;
            continue;
        }
        // A flat window, or one a floor puts at nothing, scores 0.0
        // exactly, whatever its sums.
        if (highest[p] == 0.0) {
            const double lowest = p == top ? first : bounded_at(p, -1.0);
            if (lowest == 0.0) {
                any_zero = true;
                highest[p] = none;
            }
            surely = std::max(surely, lowest);
        }
        // No position's lowest score exceeds its highest, so only those
        // whose highest is above what is surely reached can raise it.
        else if (!(highest[p] <= surely)) {
            surely = std::max(surely, p == top ? first : bounded_at(p, -1.0));
        }
    }
    candidates.clear();
    for (std::size_t p = 0; p < positions; ++p) {
        if (highest[p] >= surely) {
            candidates.push_back(static_cast<int>(p));
        }
    }
    // Most promising first, so that the rest are passed over once the best
    // exact score is above what they could reach.
    std::sort(candidates.begin(), candidates.end(), [&](int a, int b) {
        return highest[a] > highest[b] || (highest[a] == highest[b] && a < b);
    });
    // A flat position's 0.0 needs no place: only a score above 0.0 is
    // looked at in quarters.
    Best best{any_zero ? 0.0 : none, 0, 0};
    int best_at = -1;
    for (int p : candidates) {
        if (highest[p] < best.score) {
            break;
        }
        const double r = score_at(search, p / out_cols, p % out_cols, pixels);
        // Of equal scores the first in row order, as the direct search keeps.
        if (r > best.score || (r == best.score && best_at >= 0 && p < best_at)) {
            best = {r, p / out_cols, p % out_cols};
            best_at = p;
        }
    }
    if (!(best.score > search.floor)) {
        return {search.floor, 0, 0};
    }
    return best;
}

bool spectral_pays(const Search &search)
{
    switch (search.settings->path) {
    case SumPath::direct:
        return false;
    case SumPath::spectral:
        return true;
    case SumPath::automatic:
        break;
    }
    const int planes = 1 + search.outer->part[colour_part].planes;
    const double positions = static_cast<double>(search.out_rows()) * search.out_cols();
    const double direct = positions * search.rows * search.cols * planes;
    const double size = spectral_size(search.outer->rows, search.outer->cols);
    // Multiply-adds against transform points times their depth, per plane;
    // the ratio is where the two cost the same on this kind of machine
    // (the plain kernel sums about a tenth as fast as the vectorised one).
    const double transforms = size * std::log2(size) * (planes + search.parts());
    return direct > transforms * (search.settings->vectorised ? 6.0 : 0.6);
}

Search search_of(Prepared &outer, const Prepared &inner, int top, int rows,
                 const ScoreSettings &settings, double floors, const Quarters &quarters)
{
    make_windows(outer, rows, settings.vectorised);
    Search search;
    search.outer = &outer;
    search.rows = rows;
    search.cols = inner.cols;
    search.settings = &settings;
    search.floors = floors;
    search.regions = quarters.looked_at && search.parts() > 1;
    search.sides = quarters.sprite == nullptr   ? QuarterSides::both
                   : quarters.sprite == &inner ? QuarterSides::inner
                                               : QuarterSides::outer;
    for (int part = 0; part < search.parts(); ++part) {
        const FeaturePart &from = inner.part[part];
        Search::Inner &to = search.inner[part];
        to.samples = from.samples.data() + top * from.stride;
        to.stride = from.stride;
        to.plane_size = from.plane_size;
        if (top == 0 && rows == inner.rows) {
            for (int k = 0; k < from.planes; ++k) {
                to.sums[k] = from.sums[k];
            }
            to.squares = from.squares;
        }
        else {
            // A band of the inner image: its sums from the prefix sums.
            band_sums(from, inner.rows, top, rows, to.sums, to.squares);
        }
    }
    return search;
}

// Whether every position's factor is 0.0, from the windows' variances
// alone: an empty panel (capture noise, JPEG blocks) against a sprite has
// too little contrast everywhere. Its search scores 0.0 at the first
// position whatever the cross sums, so they need not be summed. The first
// row of a slot that shows anything answers no.
bool every_position_floored(const Search &search)
{
    const double pixels = static_cast<double>(search.rows) * search.cols;
    thread_local Moments moments;
    inner_moments(search, pixels, moments);
    double inner = 0;
    for (int part = 0; part < search.parts(); ++part) {
        inner += moments.inner[part];
    }
    const int out_cols = search.out_cols();
    for (int part = 0; part < search.parts(); ++part) {
        moments.outer[part].resize(out_cols);
    }
    for (int dy = 0; dy < search.out_rows(); ++dy) {
        for (int part = 0; part < search.parts(); ++part) {
            part_row_moments(search, part, dy, 0, out_cols, pixels, moments.outer[part].data(),
                             nullptr);
        }
        for (int dx = 0; dx < out_cols; ++dx) {
            double outer = 0;
            for (int part = 0; part < search.parts(); ++part) {
                outer += moments.outer[part][dx];
            }
            if (position_factor(search, outer, inner, pixels) != 0.0) {
                return false;
            }
        }
    }
    return true;
}

Best search(const Search &search)
{
    if (every_position_floored(search)) {
        return {0.0, 0, 0};
    }
    return spectral_pays(search) ? search_spectral(search) : search_direct(search);
}

// Sums over a quarter of the overlap at one position, per feature plane
// (luma, then colour): of the outer and the inner samples, their squares
// and their products. Whole numbers, exact, the same on every path.
struct QuarterSums {
    int64_t pixels = 0;
    int64_t x[1 + max_colour_planes] = {};
    int64_t y[1 + max_colour_planes] = {};
    int64_t xx[1 + max_colour_planes] = {};
    int64_t yy[1 + max_colour_planes] = {};
    int64_t xy[1 + max_colour_planes] = {};
};

// Adds one plane's sums over rows of the outer (x) and inner (y) samples to
// the quarters of those rows: the columns before split to the left one.
void add_rows(const int16_t *x, std::ptrdiff_t x_stride, const int16_t *y, std::ptrdiff_t y_stride,
              int rows, int cols, int split, bool vectorised, QuarterSums &left,
              QuarterSums &right, int plane)
{
    int64_t sums[2][5] = {};
    add_cross_moments(x, x_stride, y, y_stride, rows, cols, split, vectorised, sums[0], sums[1]);
    QuarterSums *quarter[2] = {&left, &right};
    for (int side = 0; side < 2; ++side) {
        quarter[side]->x[plane] += sums[side][0];
        quarter[side]->y[plane] += sums[side][1];
        quarter[side]->xx[plane] += sums[side][2];
        quarter[side]->yy[plane] += sums[side][3];
        quarter[side]->xy[plane] += sums[side][4];
    }
}

// Squared deviations of a quarter's planes first to last: outer, inner,
// and their products.
struct Deviations {
    double outer = 0;
    double inner = 0;
    double covariance = 0;
};

Deviations deviations(const QuarterSums &sums, int first, int last)
{
    Deviations d;
    if (sums.pixels == 0) {
        return d;
    }
    // The sums are exact as doubles (far below 2^53 at any size an image
    // can have); their products with the pixel count would not fit 64 bits
    // for an overlap of a million pixels.
    const double n = static_cast<double>(sums.pixels);
    for (int k = first; k < last; ++k) {
        const auto x = static_cast<double>(sums.x[k]), y = static_cast<double>(sums.y[k]);
        d.outer += static_cast<double>(sums.xx[k]) - x * x / n;
        d.inner += static_cast<double>(sums.yy[k]) - y * y / n;
        d.covariance += static_cast<double>(sums.xy[k]) - x * y / n;
    }
    return d;
}

// The colour coefficient of sums, or none where either side is flat.
bool colour_coefficient(const Deviations &colour, double &r)
{
    if (!(colour.outer >= flat) || !(colour.inner >= flat)) {
        return false;
    }
    r = colour.covariance / std::sqrt(colour.outer * colour.inner);
    return true;
}

// The coefficient of the whole overlap from its sums: the search's moments
// and cross sums at that position, whole numbers exact as doubles, combined
// in the same order, so the same coefficient to the last bit.
Coefficient coefficient_of_sums(const Search &search, const QuarterSums &whole, double pixels)
{
    PartMoments parts[2];
    int first = 0;  // the part's first plane in the sums
    for (int part = 0; part < search.parts(); ++part) {
        const int planes = search.outer->part[part].planes;
        const Search::Inner &inner = search.inner[part];
        int64_t squares = 0, cross = 0;
        for (int k = 0; k < planes; ++k) {
            squares += whole.xx[first + k];
            cross += whole.xy[first + k];
        }
        double outer = pixels * static_cast<double>(squares);
        double inner_moment = pixels * static_cast<double>(inner.squares);
        double correction = 0.0;
        for (int k = 0; k < planes; ++k) {
            const double x = static_cast<double>(whole.x[first + k]);
            const double y = static_cast<double>(inner.sums[k]);
            outer -= x * x;
            inner_moment -= y * y;
            correction += x * y;
        }
        parts[part] = {pixels * static_cast<double>(cross) - correction, outer, inner_moment};
        first += planes;
    }
    return coefficient_of(search, parts, pixels);
}

// The score at a search's best position looked at in quarters.
double score_in_quarters(const Search &search, const Best &best)
{
    const double pixels = static_cast<double>(search.rows) * search.cols;
    const int colours = search.outer->part[colour_part].planes;
    QuarterSums quarters[4];
    const int half_rows = search.rows / 2, half_cols = search.cols / 2;
    // Quarters 0 and 1 are the top rows' left and right, 2 and 3 the rest's.
    for (int half = 0; half < 2; ++half) {
        const int top = half == 0 ? 0 : half_rows;
        const int rows = half == 0 ? half_rows : search.rows - half_rows;
        QuarterSums &left = quarters[2 * half], &right = quarters[2 * half + 1];
        left.pixels = int64_t{rows} * half_cols;
        right.pixels = int64_t{rows} * (search.cols - half_cols);
        for (int part = 0; part < 2; ++part) {
            const FeaturePart &outer = search.outer->part[part];
            const Search::Inner &inner = search.inner[part];
            for (int k = 0; k < outer.planes; ++k) {
                // Read as the correlation kernels read them: whole blocks of
                // the inner rows, zero-padded, and of the outer ones.
                const int16_t *x = outer.samples.data() + k * outer.plane_size +
                                   (best.dy + top) * outer.stride + best.dx;
                const int16_t *y = inner.samples + k * inner.plane_size + top * inner.stride;
                add_rows(x, outer.stride, y, inner.stride, rows, search.cols, half_cols,
                         search.settings->vectorised, left, right, part == luma_part ? 0 : 1 + k);
            }
        }
    }
    QuarterSums whole;
    whole.pixels = int64_t{search.rows} * search.cols;
    for (const QuarterSums &q : quarters) {
        for (int k = 0; k <= colours; ++k) {
            whole.x[k] += q.x[k];
            whole.y[k] += q.y[k];
            whole.xx[k] += q.xx[k];
            whole.yy[k] += q.yy[k];
            whole.xy[k] += q.xy[k];
        }
    }
    Coefficient c = coefficient_of_sums(search, whole, pixels);
    // The search's own score, where no quarter costs anything.
    assert(squared(c) == best.score);
    double overall = 0;
    if (!colour_coefficient(deviations(whole, 1, 1 + colours), overall)) {
        return squared(c);
    }
    // A side shows a quarter where it holds at least region_share of the
    // variance an even spread would give it, colour a share of that.
    const Deviations spread = deviations(whole, 0, 1 + colours);
    const auto shows = [](double all, double colour, double whole_all) {
        return all >= region_share * whole_all / 4 && colour >= colour_share * all;
    };
    bool any = false;
    double lowest = 0;
    for (const QuarterSums &q : quarters) {
        const Deviations all = deviations(q, 0, 1 + colours);
        const Deviations colour = deviations(q, 1, 1 + colours);
        const bool inner_shows = search.sides == QuarterSides::outer ||
                                 shows(all.inner, colour.inner, spread.inner);
        const bool outer_shows = search.sides == QuarterSides::inner ||
                                 shows(all.outer, colour.outer, spread.outer);
        double r = 0;
        if (inner_shows && outer_shows && colour_coefficient(colour, r)) {
            lowest = any ? std::min(lowest, r) : r;
            any = true;
        }
    }
    if (any) {
        c.r = std::max(-1.0, c.r - region_weight * std::max(0.0, overall - lowest - region_slack));
    }
    return squared(c);
}

// A search's score: its best, where images meet in colour, looked at once
// more in quarters; the best position into at.
double score_of_search(const Search &search, Best &at)
{
    at = tamrio::utils::search(search);
    // Quarters only lower a score: one not above the floor stays there.
    if (!(at.score > search.floor) || !search.regions || !(at.score > 0.0)) {
        return at.score;
    }
    return score_in_quarters(search, at);
}

bool nests_in(const Prepared &inner, const Prepared &outer)
{
    return inner.rows <= outer.rows && inner.cols <= outer.cols;
}

// Sizes that do not nest: at each row offset of the taller image, its rows
// over the shorter height nest in the wider image, which is searched along
// its columns. Ally icons and templates often differ so by a row or two.
double score_bands(Prepared &taller, Prepared &wider, const ScoreSettings &settings,
                   double floors, const Quarters &quarters, double floor)
{
    make_bands(taller, settings.vectorised);
    Best best;
    int best_top = 0;
    for (int dy = 0; dy + wider.rows <= taller.rows; ++dy) {
        Search band_search = search_of(wider, taller, dy, wider.rows, settings, floors, quarters);
        // A band matters only above the floor and the best band so far.
        band_search.floor = std::max(floor, best.score);
        const Best band = search(band_search);
        if (band.score > best.score) {
            best = band;
            best_top = dy;
        }
    }
    const Search at = search_of(wider, taller, best_top, wider.rows, settings, floors, quarters);
    if (!(best.score > floor) || !at.regions || !(best.score > 0.0)) {
        return best.score;
    }
    return score_in_quarters(at, best);
}

double content_factor_of(const Prepared &a, const Prepared &b)
{
    const double content = std::min(a.content, b.content);
    return std::clamp((content - content_floor) / content_floor, 0.0, 1.0);
}

// Where a sprite's best position lies inside the opaque image it met.
struct Placed {
    bool inside = false;
    int top = 0;
    int left = 0;
};

// The score of two prepared images, a and b their sources, where it lies
// above floor, otherwise a value not above floor; where the sprite of
// quarters lies inside the other image, its best position into placed.
double score_prepared(Prepared &first, Prepared &second, const Image &a, const Image &b,
                      const ScoreSettings &settings, const Quarters &quarters, Placed &placed,
                      double floor)
{
    placed = {};
    double floors = content_factor_of(first, second);
    if (floors == 0.0) {
        return 0.0;
    }
    const double spread = std::min(first.spread, second.spread);
    floors *= std::min(1.0, spread / floor_spread);
    // The overlap of the images' own pixels: a margin holds none.
    const double overlap = static_cast<double>(std::min(a.rows, b.rows)) *
                           static_cast<double>(std::min(a.cols, b.cols));
    floors *= std::min(1.0, overlap / floor_area);
    if (!nests_in(second, first) && !nests_in(first, second)) {
        Prepared &taller = first.rows > second.rows ? first : second;
        Prepared &wider = &taller == &first ? second : first;
        return score_bands(taller, wider, settings, floors, quarters, floor);
    }
    // Of two images of one size, the one searched before keeps its prefix
    // sums and spectra.
    const bool second_outer = !nests_in(second, first) ||
                              (nests_in(first, second) && !searched(first) && searched(second));
    Prepared &outer = second_outer ? second : first;
    Prepared &inner = second_outer ? first : second;
    Best best;
    Search whole = search_of(outer, inner, 0, inner.rows, settings, floors, quarters);
    whole.floor = floor;
    const double score = score_of_search(whole, best);
    if (quarters.sprite == &inner) {
        placed = {true, best.dy, best.dx};
    }
    else if (quarters.sprite == &outer && nests_in(outer, inner)) {
        placed = {true, 0, 0};
    }
    return score;
}

// The score of a sprite that scored score at placed inside opaque (its
// source opaque_image), looked at more closely (sprite_fit.hpp), where it
// lies above floor, otherwise a value not above floor. Each variant is
// needed only where it could beat the score it would replace, so each is
// searched with that as its floor.
double refined_score(const Image &sprite, const Image &opaque_image, Prepared &opaque,
                     bool sprite_first, double score, Placed placed,
                     const ScoreSettings &settings, double floor)
{
    // Made for this call alone: the kept slot and template stay kept.
    thread_local Prepared variant;
    thread_local std::vector<unsigned char> scaled, best_samples, shifted;
    const Colour panel = own_panel(opaque);
    const auto score_variant = [&](const Image &image, Placed &at, int chroma_phase,
                                   double variant_floor) {
        prepare_into(variant, image, Features::colour, panel, 0, settings.vectorised, chroma_phase);
        const Quarters quarters{true, &variant};
        return sprite_first ? score_prepared(variant, opaque, image, opaque_image, settings,
                                             quarters, at, variant_floor)
                            : score_prepared(opaque, variant, opaque_image, image, settings,
                                             quarters, at, variant_floor);
    };
    Image best = sprite;
    int tried[refine_scales.size() + 1][2] = {{static_cast<int>(sprite.rows),
                                                static_cast<int>(sprite.cols)}};
    int tries = 1;
    for (const int scale : refine_scales) {
        const int rows = scaled_extent(static_cast<int>(sprite.rows), scale);
        const int cols = scaled_extent(static_cast<int>(sprite.cols), scale);
        const bool seen = std::any_of(tried, tried + tries, [rows, cols](const int *size) {
            return size[0] == rows && size[1] == cols;
        });
        if (seen || rows > opaque.rows || cols > opaque.cols) {
            continue;
        }
        tried[tries][0] = rows;
        tried[tries][1] = cols;
        ++tries;
        rescale_sprite(sprite, rows, cols, scaled);
        Placed at;
        // Only a scale that beats the best so far is taken.
        const double value =
            score_variant(packed_image(scaled.data(), rows, cols, 4), at, no_chroma_phase, score);
        if (value > score && at.inside) {
            score = value;
            placed = at;
            best_samples.swap(scaled);
            best = packed_image(best_samples.data(), rows, cols, 4);
        }
    }
    std::array<int, 3> offset{};
    Image last = best;
    if (capture_offset(opaque_image, placed.top, placed.left, best, offset) &&
        offset != std::array<int, 3>{}) {
        shift_sprite(best, offset, shifted);
        last = packed_image(shifted.data(), best.rows, best.cols, 4);
        Placed at;
        score = score_variant(last, at, no_chroma_phase, floor);
    }
    for (int phase = 0; phase < chroma_phases; ++phase) {
        Placed at;
        score = std::max(score, score_variant(last, at, phase, std::max(floor, score)));
    }
    return score;
}

}  // namespace

ScoreStatus score_images(const Image &a, const Image &b, const ScoreSettings &settings,
                         double &score)
{
    return score_images_above(a, b, settings, -std::numeric_limits<double>::infinity(), score);
}

namespace {

ScoreStatus score_or_bound(const Image &a, const Image &b, const ScoreSettings &settings,
                           double floor, double &score)
{
    score = 0.0;
    if (a.empty() || b.empty() || floor >= 1.0) {
        return ScoreStatus::ok;  // no score lies above 1.0
    }
    const Features features = a.channels == 1 || b.channels == 1 ? Features::grey : Features::colour;
    try {
        // An image with alpha is drawn over the other's panel: prepare the
        // opaque one first, which gives its panel.
        const Colour white;
        Prepared *first = nullptr;
        Prepared *second = nullptr;
        Quarters quarters;  // a sprite is drawn over the other's panel
        quarters.looked_at = a.channels != 4 || b.channels != 4;
        if (a.channels == 4 && b.channels != 4) {
            second = &prepare(b, features, white, 0, settings.vectorised);
            first = &prepare(a, features, own_panel(*second), 0, settings.vectorised);
            quarters.sprite = first;
        }
        else if (b.channels == 4 && a.channels != 4) {
            first = &prepare(a, features, white, 0, settings.vectorised);
            second = &prepare(b, features, own_panel(*first), 0, settings.vectorised);
            quarters.sprite = second;
        }
        else {
            // Both opaque, or both sprites (drawn over white). Of two
            // opaque colour images the second (the cleaned icon of an ally
            // walk, prepared once for all its templates) stands on its
            // panel, widened by its margin.
            const int margin = a.channels == 3 && b.channels == 3 ? panel_margin : 0;
            first = &prepare(a, features, white, 0, settings.vectorised);
            second = &prepare(b, features, white, margin, settings.vectorised);
        }
        // A sprite's closer look can raise a score from refine_floor on, so
        // where it may follow, a search's score is needed from there too.
        const bool refinable = quarters.sprite != nullptr && features == Features::colour;
        const double search_floor =
            refinable ? std::min(floor, std::nextafter(refine_floor, -1.0)) : floor;
        Placed placed;
        score = score_prepared(*first, *second, a, b, settings, quarters, placed, search_floor);
        if (refinable && placed.inside && score >= refine_floor) {
            const bool sprite_first = quarters.sprite == first;
            score = refined_score(sprite_first ? a : b, sprite_first ? b : a,
                                  sprite_first ? *second : *first, sprite_first, score, placed,
                                  settings, floor);
        }
    }
    catch (const std::bad_alloc &) {
        score = -1.0;
        return ScoreStatus::no_memory;
    }
    return ScoreStatus::ok;
}

}  // namespace

ScoreStatus score_images_above(const Image &a, const Image &b, const ScoreSettings &settings,
                               double floor, double &score)
{
    if (std::isnan(floor)) {
        floor = -std::numeric_limits<double>::infinity();
    }
    const ScoreStatus status = score_or_bound(a, b, settings, floor, score);
    // Not above the floor, by whichever bound or sum showed it: the same
    // answer on every path.
    if (status == ScoreStatus::ok && floor > -std::numeric_limits<double>::infinity() &&
        !(score > floor)) {
        score = std::min(floor, 1.0);
    }
    return status;
}

}  // namespace tamrio::utils
