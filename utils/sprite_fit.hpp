// A sprite looked at more closely than the walk's ratios and its shipped
// colours allow.
//
// A renderer draws a sprite a percent or two off the ratio its template was
// scaled by, so that outlines a pixel wide miss each other at its far side,
// and a capture chain moves every colour of the screen by a few levels,
// which a template drawn over the panel the slot shows does not share. Where
// a sprite scores at least refine_floor inside an opaque image,
// match_template scores it again at each of refine_scales (a sprite of the
// same size as one scored before is not scored twice) and keeps the best;
// then once more with the colours of that best sprite moved by the capture
// offset the opaque image shows against it at its best position, and that
// score takes the place of the best (where the offset can be told and is
// not zero). The offset is, per channel, the median difference over the
// sprite's inner opaque pixels: a recoloured region under half the sprite
// moves the median little, so a sibling keeps its recolour.
//
// A capture compressed as video or JPEG keeps its colour at half the
// resolution of its brightness (4:2:0), which a sharp template's colour no
// longer meets at its edges. So that last sprite (moved by the offset or
// not) is also scored as such a capture would show it, at each of the four
// phases of the capture's 2 x 2 grid, and the best of those four scores and
// its own counts.
#pragma once

#include "utils/image.hpp"

#include <array>
#include <vector>

namespace tamrio::utils {

inline constexpr double refine_floor = 0.3;
// In thousandths of the sprite's size.
inline constexpr std::array<int, 4> refine_scales = {980, 990, 1010, 1020};
// The capture offset: from at least offset_pixels inner opaque pixels,
// held within offset_limit levels per channel.
inline constexpr int offset_pixels = 64;
inline constexpr int offset_limit = 16;

// The rows and columns of a sprite of rows x cols scaled by scale thousandths,
// each rounded half up.
int scaled_extent(int extent, int scale);

// A 4-channel image resized to rows x cols by bilinear interpolation, each
// channel on its own, pixel centres aligned (as cv2.resize does), in whole
// numbers: weights of 1/2048, each sample rounded half up. Packed into out.
void rescale_sprite(const Image &sprite, int rows, int cols, std::vector<unsigned char> &out);

// The capture offset of opaque against sprite placed at (top, left) inside
// it: per channel, the lower median of opaque - sprite over the sprite's
// pixels of full alpha whose eight neighbours inside it have full alpha
// too, held within offset_limit. False where fewer than offset_pixels
// pixels count.
bool capture_offset(const Image &opaque, int top, int left, const Image &sprite,
                    std::array<int, 3> &offset);

// The sprite with offset added to the colour of every pixel it shows (alpha
// above 0), held within 0..255. Packed into out.
void shift_sprite(const Image &sprite, const std::array<int, 3> &offset,
                  std::vector<unsigned char> &out);

// Phases of a capture's 2 x 2 colour grid; no_chroma_phase for none.
inline constexpr int chroma_phases = 4;
inline constexpr int no_chroma_phase = -1;

// Planar BGR (rows x cols per plane, blue first) with its colour kept as a
// 4:2:0 capture keeps it, in place: each pixel's brightness (the mean of its
// channels) stays; what each channel holds beyond it is averaged over the
// 2 x 2 blocks of a grid shifted by phase (bit 1 a row, bit 0 a column;
// blocks cut by the image's edge average what they hold) and brought back
// to each pixel by the triangle filter of JPEG decoders (9/16 of its own
// block, 3/16 of each of the nearest two beside it, 1/16 of the one across
// the corner; the edge blocks repeated past the edge). In whole numbers:
// each sample rounded half up, held within 0..255.
void subsample_chroma(unsigned char *bgr, int rows, int cols, int phase);

}  // namespace tamrio::utils
