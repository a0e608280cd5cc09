// The fixed values of the three screens: where a slot and its parts lie, in
// pixels of the screenshot as the host passes it (nothing is scaled; ends
// are exclusive), and what the recognisers match them with.
//
// The recognisers use them in C, and load_state.cpp makes the host objects
// that they use of them (slices, texts, arrays) once, at load.
#pragma once

#include <array>

namespace tamrio::optera {

// --- Ally team-selection screen ----------------------------------------------
namespace selection {
// Slot 0's top row, the slot's height, the slots' left column and width, and
// the row distance from one slot to the next.
constexpr long TOP = 147;
constexpr long HEIGHT = 108;
constexpr long LEFT = 155;
constexpr long WIDTH = 650;
constexpr long ITEM_HEIGHT = 116;
// The icon region and the background sample, relative to the slot.
constexpr long TEMPLATE_TOP = 3;
constexpr long TEMPLATE_BOTTOM = 215 - TOP - 3;
constexpr long TEMPLATE_LEFT = 604 - LEFT + 4;
constexpr long TEMPLATE_RIGHT = 755 - LEFT;
constexpr long BG_COLOR_X = 173 - LEFT;
constexpr long BG_COLOR_Y = 157 - TOP;
static_assert(TEMPLATE_BOTTOM == 65 && TEMPLATE_LEFT == 453 && TEMPLATE_RIGHT == 600);
static_assert(BG_COLOR_X == 18 && BG_COLOR_Y == 10);
}  // namespace selection

// --- Ally command screen ------------------------------------------------------
namespace command {
constexpr long TOP = 160;
constexpr long HEIGHT = 120;
constexpr long LEFT = 80;
constexpr long ITEM_HEIGHT = HEIGHT + 6;
static_assert(ITEM_HEIGHT == 126);
// Unlike the selection screen's, the parts are cut from the screenshot
// itself: rows relative to the slot's top, columns of the screen.
constexpr long TEMPLATE_TOP = 2;
constexpr long TEMPLATE_BOTTOM = 68;
constexpr long TEMPLATE_LEFT = 310;
constexpr long TEMPLATE_RIGHT = 470;
constexpr long BG_COLOR_X = LEFT + 10;
constexpr long BG_COLOR_Y = 100;
}  // namespace command

// --- The ally matching core, shared by both ally screens ----------------------
namespace ally {
constexpr const char PREFIX[] = "images/pokemon/ally/";
// A preferred national number's prefix is PREFIX, the number in this
// format of the host, then "-".
constexpr const char NUMBER_FORMAT[] = "04d";
// The preferred pass's best is taken only above this score.
constexpr double ACCEPTANCE = 0.5;

// Background tolerance per channel (blue, green, red): the highlight of a
// selected slot is a gradient, so its band is wider and lopsided.
struct Tolerance {
    unsigned char lower[3];
    unsigned char upper[3];
};
constexpr Tolerance SELECTED_TOLERANCE = {{10, 15, 45}, {55, 15, 10}};
constexpr Tolerance NORMAL_TOLERANCE = {{10, 10, 10}, {20, 10, 10}};
}  // namespace ally

// --- Opponent team-preview screen ---------------------------------------------
namespace opponent {
// The six slots stand in one column: slot 0's top row, a slot's rows, the
// rows between two slots, the row distance from one slot to the next, and
// every slot's left column and width.
constexpr long TOP = 236;
constexpr long HEIGHT = 90;
constexpr long GAP = 12;
constexpr long ITEM_HEIGHT = HEIGHT + GAP;
constexpr long LEFT = 1240;
constexpr long WIDTH = 102;
// The panel's frame touches the first and last rows of a slot; the empty
// test looks only at the rows between.
constexpr long BACKGROUND_BORDER = 3;
// The empty panel's colour, inclusive, in every channel.
constexpr long BACKGROUND_MIN = 208;
constexpr long BACKGROUND_MAX = 240;

// The screen shows a species smaller than its template, by one of these
// factors; each template is tried at all three, in this order.
constexpr std::array<double, 3> RESIZE_RATIOS = {0.86, 0.69, 0.56};

// A template scoring strictly above its rate ends the walk at once.
constexpr double MATCH_RATE_DEFAULT = 0.8;
// Species that look too much like others to be taken at the default rate,
// by exact template name.
struct SpecialRate {
    const char *name;
    double rate;
};
constexpr std::array<SpecialRate, 5> MATCH_RATE_SPECIAL = {{
    {"0050-00", 0.85},
    {"0128-00", 0.85},
    {"0211-00", 0.9},
    {"1017-00", 0.85},
    {"1017-02", 0.85},
}};

// Template categories in search order: the likelier a species is to be met,
// the earlier its category, so the early stop comes sooner.
constexpr std::array<const char *, 6> CATEGORIES = {
    "images/pokemon/opponent/very-major/", "images/pokemon/opponent/major/",
    "images/pokemon/opponent/legend/",     "images/pokemon/opponent/normal/",
    "images/pokemon/opponent/evolving/",   "images/pokemon/opponent/not-evolved/",
};
}  // namespace opponent

}  // namespace tamrio::optera
