// Small image composition for the visual tools: an 8-bit RGB image type,
// copying one image into another, text in a built-in 5 x 7 bitmap font, and
// a labelled row of panels.
#pragma once

#include <string>
#include <vector>

struct rux_rgb {
  unsigned char r = 0;
  unsigned char g = 0;
  unsigned char b = 0;
};

// Packed rows top to bottom, 3 bytes per pixel (r, g, b): the layout the PNG
// routines read and write.
struct rux_rgb_image {
  int w = 0;
  int h = 0;
  std::vector<unsigned char> rgb;

  unsigned char* at(int x, int y) { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
  const unsigned char* at(int x, int y) const {
    return &rgb[(static_cast<size_t>(y) * w + x) * 3];
  }
};

rux_rgb_image rux_make_image(int w, int h, rux_rgb fill);

// Fills the rectangle [x0, x0 + w) x [y0, y0 + h), clipped to the image.
void rux_fill_rect(rux_rgb_image* image, int x0, int y0, int w, int h, rux_rgb colour);

// Copies `src` with its top-left corner at (x0, y0), clipped to `dst`.
void rux_blit(rux_rgb_image* dst, const rux_rgb_image& src, int x0, int y0);

// Text in the built-in font: each character is a 5 x 7 glyph in a 6 x 8 cell,
// every font pixel drawn as scale x scale image pixels.  Lower-case letters
// are drawn as capitals; characters without a glyph are drawn as '?'.
// (x0, y0) is the top-left of the first cell; drawing is clipped to the image.
constexpr int kRuxGlyphCellW = 6;
constexpr int kRuxGlyphCellH = 8;
void rux_draw_text(rux_rgb_image* image, int x0, int y0, const std::string& text, rux_rgb colour,
                   int scale);
int rux_text_width(const std::string& text, int scale);  // pixels

// Whether the built-in font has a glyph for `c` (after mapping lower case).
bool rux_font_has_glyph(char c);

// Panels side by side, left to right, each under a label bar with its label
// in white (at text scale 2, or 1 if some label would not fit its panel;
// what still does not fit is cut at the panel's edge); panels of different
// heights are top-aligned on a dark background.  The result's width is rounded up to a multiple of 4, so the
// PNG writer adds no padding column.
rux_rgb_image rux_montage_row(const std::vector<rux_rgb_image>& panels,
                              const std::vector<std::string>& labels);

// Loads any PNG the image routines read (grey or colour) as RGB; false with
// a message on failure.
bool rux_load_rgb(const std::string& path, rux_rgb_image* image, std::string* error);

// Saves as PNG (rows are padded to a multiple of 4 pixels by the writer).
bool rux_save_rgb(const std::string& path, const rux_rgb_image& image);
