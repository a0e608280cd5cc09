#include "utils/match_template.hpp"

#include "utils/content.hpp"
#include "utils/features.hpp"
#include "utils/prepared.hpp"
#include "utils/spectral.hpp"

#include <algorithm>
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

// One search: an inner window of feature samples at every position of the
// outer image where it fits.
struct Search {
    Prepared *outer = nullptr;
    const int16_t *inner = nullptr;
    std::ptrdiff_t inner_stride = 0;
    int rows = 0;
    int cols = 0;
    int64_t inner_sums[max_planes] = {};
    int64_t inner_squares = 0;
    double floors = 1.0;  // area, spread and content: the same at every position
    const ScoreSettings *settings = nullptr;

    int out_rows() const { return outer->rows - rows + 1; }
    int out_cols() const { return outer->cols - cols + 1; }
};

// The inner window's own variance, times its pixel count.
double inner_variance_times(const Search &search, double pixels)
{
    double value = pixels * static_cast<double>(search.inner_squares);
    for (int k = 0; k < search.outer->planes; ++k) {
        const double a = static_cast<double>(search.inner_sums[k]);
        value -= a * a;
    }
    return value;
}

// The outer window's variance times its pixel count, and the covariance's
// correction, at (dy, dx).
struct Window {
    double variance_times = 0;   // n sum (x - mx)^2
    double cross_correction = 0; // sum_planes A B
};

Window window_at(const Search &search, int dy, int dx, double pixels)
{
    int64_t sums[max_planes];
    int64_t squares = 0;
    window_sums(*search.outer, dy, dx, search.rows, search.cols, sums, squares);
    Window window;
    window.variance_times = pixels * static_cast<double>(squares);
    for (int k = 0; k < search.outer->planes; ++k) {
        const double b = static_cast<double>(sums[k]);
        window.variance_times -= b * b;
        window.cross_correction += static_cast<double>(search.inner_sums[k]) * b;
    }
    return window;
}

// The coefficient and its floors at a position, from its exact sums: the
// one formula every path ends in, so paths cannot differ.
double exact_score(const Search &search, const Window &window, int64_t cross, double pixels,
                   double inner_times)
{
    const double outer_variance = window.variance_times / pixels;
    const double inner_variance = inner_times / pixels;
    if (!(outer_variance >= flat) || !(inner_variance >= flat)) {
        return 0.0;
    }
    const double covariance_times = pixels * static_cast<double>(cross) - window.cross_correction;
    double r = covariance_times / std::sqrt(window.variance_times * inner_times);
    r = std::clamp(r, -1.0, 1.0);
    return r * search.floors * contrast_factor(outer_variance, inner_variance);
}

Correlation correlation_of(const Search &search)
{
    Correlation task;
    task.kernel = search.inner;
    task.kernel_stride = search.inner_stride;
    task.kernel_rows = search.rows;
    task.kernel_len = static_cast<int>(
        (std::ptrdiff_t{search.cols} * search.outer->planes + correlation_block - 1) /
        correlation_block * correlation_block);
    task.image_stride = search.outer->stride;
    task.step = search.outer->planes;
    task.largest_product = int64_t{largest_feature} * largest_feature;
    return task;
}

// The exact cross sum at one position.
int64_t cross_at(const Search &search, int dy, int dx)
{
    Correlation task = correlation_of(search);
    task.image = search.outer->samples.data() + dy * search.outer->stride + dx * task.step;
    task.out_rows = 1;
    task.out_cols = 1;
    int64_t cross = 0;
    task.out = &cross;
    search.settings->kernel(task);
    return cross;
}

// Every position summed exactly.
double search_direct(const Search &search)
{
    thread_local std::vector<int64_t> crosses;
    const int out_rows = search.out_rows(), out_cols = search.out_cols();
    crosses.resize(static_cast<std::size_t>(out_rows) * out_cols);
    Correlation task = correlation_of(search);
    task.image = search.outer->samples.data();
    task.out_rows = out_rows;
    task.out_cols = out_cols;
    task.out = crosses.data();
    search.settings->kernel(task);
    const double pixels = static_cast<double>(search.rows) * search.cols;
    const double inner_times = inner_variance_times(search, pixels);
    double best = -2.0;
    for (int dy = 0; dy < out_rows; ++dy) {
        for (int dx = 0; dx < out_cols; ++dx) {
            const double r = exact_score(search, window_at(search, dy, dx, pixels),
                                         crosses[static_cast<std::size_t>(dy) * out_cols + dx],
                                         pixels, inner_times);
            best = r > best ? r : best;
        }
    }
    return best;
}

// Estimates through FFTs, then exact sums at every position whose estimate
// could still reach the best: the same score as search_direct.
double search_spectral(const Search &search)
{
    thread_local std::vector<double> covariances;
    thread_local std::vector<double> highest;
    thread_local std::vector<int> candidates;
    double bound = 0;
    spectral_covariances(*search.outer, search.inner, search.rows, search.cols,
                         search.inner_stride, search.inner_sums, search.settings->vectorised,
                         covariances, bound);
    const int out_rows = search.out_rows(), out_cols = search.out_cols();
    const std::size_t positions = static_cast<std::size_t>(out_rows) * out_cols;
    const double pixels = static_cast<double>(search.rows) * search.cols;
    const double inner_times = inner_variance_times(search, pixels);
    const double inner_variance = inner_times / pixels;
    if (!(inner_variance >= flat)) {
        return 0.0;
    }
    // A flat window scores 0.0 exactly; the rest get their estimate's
    // highest and lowest possible value. The best lowest value is a score
    // some position surely reaches.
    const double none = -std::numeric_limits<double>::infinity();
    highest.resize(positions);
    double surely = none;
    bool any_flat = false;
    for (std::size_t p = 0; p < positions; ++p) {
        const int dy = static_cast<int>(p / out_cols), dx = static_cast<int>(p % out_cols);
        const Window window = window_at(search, dy, dx, pixels);
        const double outer_variance = window.variance_times / pixels;
        if (!(outer_variance >= flat)) {
            highest[p] = none;
            any_flat = true;
            surely = std::max(surely, 0.0);
            continue;
        }
        const double scale = 1.0 / std::sqrt(outer_variance * inner_variance);
        const double factor = search.floors * contrast_factor(outer_variance, inner_variance);
        const double r = covariances[p] * scale, doubt = bound * scale;
        highest[p] = std::min(r + doubt, 1.0) * factor;
        surely = std::max(surely, std::max(r - doubt, -1.0) * factor);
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
    double best = any_flat ? 0.0 : none;
    for (int p : candidates) {
        if (highest[p] < best) {
            break;
        }
        const int dy = p / out_cols, dx = p % out_cols;
        const double r = exact_score(search, window_at(search, dy, dx, pixels),
                                     cross_at(search, dy, dx), pixels, inner_times);
        best = r > best ? r : best;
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
    const double positions = static_cast<double>(search.out_rows()) * search.out_cols();
    const double direct = positions * search.rows * search.cols * search.outer->planes;
    const double size = spectral_size(search.outer->rows, search.outer->cols);
    // Multiply-adds against transform points times their depth, per plane;
    // the ratio is where the two cost the same on this kind of machine
    // (the plain kernel sums about a tenth as fast as the vectorised one).
    const double transforms = size * std::log2(size) * (search.outer->planes + 1);
    return direct > transforms * (search.settings->vectorised ? 6.0 : 0.6);
}

Search search_of(Prepared &outer, const Prepared &inner, int top, int rows,
                 const ScoreSettings &settings, double floors)
{
    make_integral(outer);
    Search search;
    search.outer = &outer;
    search.inner = inner.samples.data() + top * inner.stride;
    search.inner_stride = inner.stride;
    search.rows = rows;
    search.cols = inner.cols;
    search.settings = &settings;
    search.floors = floors * std::min(1.0, static_cast<double>(rows) * inner.cols / floor_area);
    if (top == 0 && rows == inner.rows) {
        for (int k = 0; k < inner.planes; ++k) {
            search.inner_sums[k] = inner.sums[k];
        }
        search.inner_squares = inner.squares;
    }
    else {
        // A band of the inner image: its sums from the prefix sums.
        window_sums(inner, top, 0, rows, inner.cols, search.inner_sums, search.inner_squares);
    }
    return search;
}

double search(const Search &search)
{
    return spectral_pays(search) ? search_spectral(search) : search_direct(search);
}

bool nests_in(const Prepared &inner, const Prepared &outer)
{
    return inner.rows <= outer.rows && inner.cols <= outer.cols;
}

// Sizes that do not nest: at each row offset of the taller image, its rows
// over the shorter height nest in the wider image, which is searched along
// its columns. Ally icons and templates often differ so by a row or two.
double score_bands(Prepared &taller, Prepared &wider, const ScoreSettings &settings,
                   double floors)
{
    make_integral(taller);
    double best = -2.0;
    for (int dy = 0; dy + wider.rows <= taller.rows; ++dy) {
        const double r = search(search_of(wider, taller, dy, wider.rows, settings, floors));
        best = r > best ? r : best;
    }
    return best;
}

double content_factor_of(const Prepared &a, const Prepared &b)
{
    const double content = std::min(a.content, b.content);
    return std::clamp((content - content_floor) / content_floor, 0.0, 1.0);
}

}  // namespace

ScoreStatus score_images(const Image &a, const Image &b, const ScoreSettings &settings,
                         double &score)
{
    score = 0.0;
    if (a.empty() || b.empty()) {
        return ScoreStatus::ok;
    }
    const bool grey = a.channels == 1 || b.channels == 1;
    const bool sprite = a.channels == 4 || b.channels == 4;
    const Features features = grey ? Features::grey : (sprite ? Features::sprite : Features::colour);
    try {
        // An image with alpha is drawn over the other's panel: prepare the
        // opaque one first, which gives its panel.
        const Colour white;
        Prepared *first = nullptr;
        Prepared *second = nullptr;
        if (a.channels == 4 && b.channels != 4) {
            second = &prepare(b, features, white);
            first = &prepare(a, features, own_panel(*second));
        }
        else if (b.channels == 4 && a.channels != 4) {
            first = &prepare(a, features, white);
            second = &prepare(b, features, own_panel(*first));
        }
        else {
            first = &prepare(a, features, white);
            second = &prepare(b, features, white);
        }
        double floors = content_factor_of(*first, *second);
        if (floors == 0.0) {
            return ScoreStatus::ok;
        }
        const double spread = std::min(first->spread, second->spread);
        floors *= std::min(1.0, spread / floor_spread);
        if (nests_in(*second, *first) || nests_in(*first, *second)) {
            // Of two images of one size, the one searched before keeps its
            // prefix sums and spectra.
            const bool second_outer = !nests_in(*second, *first) ||
                                      (nests_in(*first, *second) && first->integral.empty() &&
                                       !second->integral.empty());
            Prepared &outer = second_outer ? *second : *first;
            Prepared &inner = second_outer ? *first : *second;
            score = search(search_of(outer, inner, 0, inner.rows, settings, floors));
        }
        else {
            Prepared &taller = first->rows > second->rows ? *first : *second;
            Prepared &wider = &taller == first ? *second : *first;
            score = score_bands(taller, wider, settings, floors);
        }
    }
    catch (const std::bad_alloc &) {
        score = -1.0;
        return ScoreStatus::no_memory;
    }
    return ScoreStatus::ok;
}

}  // namespace tamrio::utils
