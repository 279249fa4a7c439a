// Colour preview of a flow field: direction -> hue from a 55-entry colour
// wheel, length relative to the longest vector in the field (or to a fixed
// length) -> saturation (short vectors pale, the longest fully coloured);
// unknown vectors black.
#pragma once

#include <cstddef>

// The colour wheel: entries of (red, green, blue), 0..255.  colorwheel_ncols
// is 0 until rux_colorwheel_build() has run, then 55.
constexpr int RUX_COLORWHEEL_SIZE = 55;
extern int colorwheel[RUX_COLORWHEEL_SIZE][3];
extern int colorwheel_ncols;

// Fills the wheel: red-yellow (15), yellow-green (6), green-cyan (4),
// cyan-blue (11), blue-magenta (13), magenta-red (6).
void rux_colorwheel_build();

// Colour of one normalised vector (fx, fy), fx along columns and fy along
// rows (downwards), length 1 being the longest of the field: pix receives
// red, green, blue.  A vector with a NaN component is black.  Builds the
// wheel first if needed.
void rux_flow_color_pixel(float fx, float fy, unsigned char pix[3]);

// Writes every pixel of img (a rux_alloc_3<unsigned char>(height, width, 3)
// array, channels red, green, blue) from the flow planes u and v.  A vector is
// known when |u| <= 1e9 and |v| <= 1e9 (so also not NaN); unknown vectors are
// black and do not count towards the longest length.  When every known
// vector is zero, known pixels are white.
void rux_convert_flow_to_colorshow(unsigned char*** img, float** u, float** v, int height,
                                   int width);

// The preview of an interleaved field (width * height (u, v) pairs, row
// after row) into rgb (width * height * 3 bytes, r, g, b, rows packed).
// max_motion <= 0: lengths relative to the field's longest known vector,
// the bytes of rux_convert_flow_to_colorshow.  max_motion > 0 (pixels):
// relative to that fixed length instead (u times the single-precision
// reciprocal), so the previews of a sequence share one scale; longer
// vectors keep their hue at full saturation, darkened to 3/4.  Unknown
// vectors (and NaN) are black either way.  The field is read in place: no
// memory beyond rgb.
void rux_flow_preview_rgb(const float* flow, int width, int height, float max_motion,
                          unsigned char* rgb);
