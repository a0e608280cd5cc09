// How alike two images are: the score behind match_template.
//
// Definition. Both images are made opaque and turned into planes of colour
// features (features.hpp: an image with alpha is drawn over the panel the
// other shows). Of the two, the one at least as tall and as wide (the
// outer image) is searched for the other (the inner image): at every
// position where the inner image lies wholly inside the outer one, the
// coefficient below is computed over the overlap, and the score is the
// largest coefficient times the floors. Either argument may be the outer
// one.
//
// Coefficient. Over the overlap's pixels, with x the outer image's feature
// planes and y the inner one's, each plane less its own mean, the
// correlation of the feature vectors
//     sum_planes sum (x - mx)(y - my) / sqrt(sum (x - mx)^2 * sum (y - my)^2),
// once over the luma plane alone and once over every plane together; the
// lower of the two counts. Together, colour tells a recoloured form from
// the right one; alone, luma keeps a reshaped form with the same palette
// from passing on its colours (a luma plane without variance sets no
// bound). A plane's own mean cancels a change of brightness, a colour cast
// or a capture card's 16-235 levels; a sprite's panel is part of the
// overlap, so a recoloured form is no such change and falls behind.
//
// Rules.
// - An empty image (0 rows or 0 columns) scores 0.0.
// - A position where either side has no variance (squared deviations of
//   all planes summing to less than half a sample step squared) scores 0.0.
// - Floors scale a coefficient that means little, each from 0 to 1:
//   - area: the overlap's pixels (the images' own: a margin holds none) /
//     floor_area;
//   - spread: the number of pixels an image's variance is spread over,
//     the participation ratio (sum a)^2 / sum a^2 of its samples' shares
//     a = (x - m)^2 per channel, the smaller of the two images', /
//     floor_spread. A few specks left in an empty ally slot make a mostly
//     white crop whose variance sits in those specks;
//   - contrast: the overlap's variance on the flatter side over that on
//     the other, rising from 0 at contrast_low to 1 at contrast_high. An
//     empty panel with capture noise, JPEG blocks or a shadowed rim has a
//     few levels of variance where a sprite has a hundred: it correlates
//     with nothing;
//   - content: an opaque image with fewer than 256 pixels that are not pure
//     white scores 0.0, and up to 512 such pixels its score is scaled in
//     proportion (content.hpp).
// - Margin. Where both images are opaque colour, the second is taken to
//   stand on its panel: panel_margin columns of the panel colour it shows at
//   its border (features.hpp) are laid left and right of it, before anything
//   else but its spread and content, which are its own. A cleaned ally icon
//   is the crop of what its background removal kept, the removed pixels
//   painted white: on a damaged capture a faint outline column, or a thin
//   limb or tail line whole, can fall to the background, and a speck of
//   noise can widen the crop, so the sprite may lie pixels over the crop's
//   side, or beside where the template fits inside it. Six columns take
//   in most lost lines; eight gained a quarter of a point more on damaged
//   captures, but cost clean ones about 6% more time, as every template of
//   a walk has more positions. (Rows are not widened: icons and templates
//   are mostly of one height, whose one row of positions a row of margin
//   on each side would make three, for a smaller gain.)
// - Images that do not nest (one is taller, the other wider) are compared
//   over the overlap of the shorter height and the narrower width, each
//   image sliding along the axis where it is the larger.
// - Regions. Where two images meet in colour, unless both are sprites
//   (images with alpha), the best position is looked at once more, in
//   quarters: the overlap cut at half its rows and half its columns. In
//   each quarter that the sprite shows, or where both images are opaque,
//   that both show (holding at least region_share of the variance an even
//   spread would give the image, and colour_share of that in colour), the
//   colour coefficient is computed over that quarter alone. Where the lowest
//   of these is more than region_slack below the colour coefficient of the
//   whole overlap, the coefficient loses region_weight of the excess. A
//   second form with one region recoloured agrees everywhere else, so over
//   the whole image it stays close to the first form; in the quarter
//   holding that region it does not. The best position is the first of the
//   best in row order (the taller image's offset, then the wider one's),
//   the same on every path.
// - A closer look. Where a sprite meets an opaque colour image, lies inside
//   it and scores at least refine_floor, the score is that of the same
//   sprite resized to the best of a few scales near its own (itself
//   included, kept on ties), drawn in its colours moved by the capture
//   offset the opaque image shows against it at its best position where
//   that offset can be told and is not zero (sprite_fit.hpp). Each of those
//   is scored by the rules above.
// The coefficient lies in [-1, 1]; the same image twice scores 1.0.
#pragma once

#include "utils/correlation.hpp"
#include "utils/image.hpp"

namespace tamrio::utils {

inline constexpr double floor_area = 1024.0;
inline constexpr double floor_spread = 64.0;
inline constexpr double contrast_low = 0.05;
inline constexpr double contrast_high = 0.15;
inline constexpr double colour_share = 0.05;
inline constexpr double region_share = 0.5;
inline constexpr double region_slack = 0.08;
inline constexpr double region_weight = 0.5;
inline constexpr int panel_margin = 6;

enum class ScoreStatus { ok, no_memory };

// How the sums of a search are found: exactly by direct correlation, or
// through FFTs (cheaper where there are many positions), whose estimates
// only pick the positions that are then summed exactly. "automatic" takes
// the cheaper one; both give the same score.
enum class SumPath { automatic, direct, spectral };

struct ScoreSettings {
    CorrelationKernel kernel = nullptr;
    bool vectorised = false;  // the AVX2 copies of the FFT and of the features
    SumPath path = SumPath::automatic;
};

// Scores a against b. Reads only the images, touches no host object, so it
// runs without the GIL while their buffers are held.
ScoreStatus score_images(const Image &a, const Image &b, const ScoreSettings &settings,
                         double &score);

// The same score where it lies above floor; otherwise floor itself (1.0
// where floor is higher: no score is), found without the rest of the search
// once bounds of the score show that it cannot rise above floor
// (bounds.hpp). A floor that is not a number asks for the score itself, as
// score_images gives it.
ScoreStatus score_images_above(const Image &a, const Image &b, const ScoreSettings &settings,
                               double floor, double &score);

}  // namespace tamrio::utils
