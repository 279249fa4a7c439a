/*
 * Builds small RGB pictures: a solid image, clipped rectangle fills and copies, text in a built-in
 * bitmap font, and a row of labelled panels, plus PNG loading and saving. Every drawing routine
 * writes pixels through rux_fill_rect or rux_blit, so each one clips to the target image and none
 * can write outside it. rux_draw_text looks each character up in kFont and draws its lit font
 * pixels as scale x scale squares. rux_montage_row chooses one text scale for all labels, sizes
 * the output, then copies a label bar and its panel into each column in turn.
 */
#include "rux_montage.h"

#include <algorithm>
#include <cctype>

#include "basic/yv_png_file.h"

namespace {

// One glyph: 7 rows top to bottom, 5 bits per row, bit 4 the leftmost column.
struct glyph {
  // Character the glyph draws, stored in upper case; find_glyph compares against this.
  char c;
  // Row r is drawn at y0 + r * scale; within a row, bit (4 - col) lights column col.
  unsigned char rows[7];
};

// Searched linearly, so the order of entries does not matter. It holds no lower-case letters
// because lookups are upper-cased first. The '?' entry must stay, since glyph_or_question_mark
// dereferences its lookup without a check.
constexpr glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}},
    {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},
    {'>', {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}},
    {'<', {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}},
    {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
    {'|', {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
};

// Casting to unsigned char before std::toupper keeps negative char values out of its domain;
// returns nullptr when no entry matches.
const glyph* find_glyph(char c) {
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const glyph& g : kFont) {
    if (g.c == upper) return &g;
  }
  return nullptr;
}

// The fallback for characters without a glyph, so rux_draw_text always has rows to draw.
const glyph& glyph_or_question_mark(char c) {
  const glyph* g = find_glyph(c);
  return g != nullptr ? *g : *find_glyph('?');
}

constexpr rux_rgb kMontageBackground{32, 32, 32};
constexpr rux_rgb kLabelText{255, 255, 255};
// Text scale 2 makes a cell 12 x 16 pixels; rux_montage_row drops to 1 when any label is too wide
// at this scale.
constexpr int kLabelScale = 2;  // label text size where every label fits
constexpr int kLabelPadding = 4;  // pixels around the label text
constexpr int kPanelGap = 4;      // pixels between panels

}  // namespace

// Negative sizes are clamped to 0, which gives an empty image with no pixel data; every pixel
// starts as `fill`.
rux_rgb_image rux_make_image(int w, int h, rux_rgb fill) {
  rux_rgb_image image;
  image.w = std::max(w, 0);
  image.h = std::max(h, 0);
  image.rgb.resize(static_cast<size_t>(image.w) * image.h * 3);
  for (size_t i = 0; i < image.rgb.size(); i += 3) {
    image.rgb[i] = fill.r;
    image.rgb[i + 1] = fill.g;
    image.rgb[i + 2] = fill.b;
  }
  return image;
}

// Clips by intersecting the rectangle with the image, so zero or negative w or h draws nothing.
// Example: x0 = -3 and w = 10 on a 5-wide image gives columns 0 to 4.
void rux_fill_rect(rux_rgb_image* image, int x0, int y0, int w, int h, rux_rgb colour) {
  const int xa = std::max(x0, 0);
  const int ya = std::max(y0, 0);
  const int xb = std::min(x0 + w, image->w);
  const int yb = std::min(y0 + h, image->h);
  for (int y = ya; y < yb; ++y) {
    for (int x = xa; x < xb; ++x) {
      unsigned char* p = image->at(x, y);
      p[0] = colour.r;
      p[1] = colour.g;
      p[2] = colour.b;
    }
  }
}

// Clips pixel by pixel, so src may hang over any edge of dst, or lie wholly outside it, in which
// case nothing is copied.
void rux_blit(rux_rgb_image* dst, const rux_rgb_image& src, int x0, int y0) {
  for (int y = 0; y < src.h; ++y) {
    const int ty = y0 + y;
    if (ty < 0 || ty >= dst->h) continue;
    for (int x = 0; x < src.w; ++x) {
      const int tx = x0 + x;
      if (tx < 0 || tx >= dst->w) continue;
      std::copy(src.at(x, y), src.at(x, y) + 3, dst->at(tx, ty));
    }
  }
}

bool rux_font_has_glyph(char c) { return find_glyph(c) != nullptr; }

// Counts whole 6-pixel cells, including each cell's empty right-hand column, per byte of text:
// "n/a" at scale 2 is 3 * 6 * 2 = 36 pixels.
int rux_text_width(const std::string& text, int scale) {
  return static_cast<int>(text.size()) * kRuxGlyphCellW * scale;
}

void rux_draw_text(rux_rgb_image* image, int x0, int y0, const std::string& text, rux_rgb colour,
                   int scale) {
  for (size_t k = 0; k < text.size(); ++k) {
    const glyph& g = glyph_or_question_mark(text[k]);
    // Cells sit side by side with no extra spacing; the blank sixth column of each cell separates
    // the glyphs.
    const int cell_x = x0 + static_cast<int>(k) * kRuxGlyphCellW * scale;
    for (int row = 0; row < 7; ++row) {
      for (int col = 0; col < 5; ++col) {
        // The shift binds tighter than &, so this tests bit (4 - col) of the row: col 0 reads bit
        // 4, col 4 reads bit 0.
        if ((g.rows[row] >> (4 - col) & 1) == 0) continue;
        rux_fill_rect(image, cell_x + col * scale, y0 + row * scale, scale, scale, colour);
      }
    }
  }
}

// Panels beyond the last label get an empty bar, and labels beyond the last panel are ignored.
rux_rgb_image rux_montage_row(const std::vector<rux_rgb_image>& panels,
                              const std::vector<std::string>& labels) {
  // Labels are drawn large unless one of them would not fit its panel.
  int scale = kLabelScale;
  // Checks the width at scale 2 plus padding on both sides against the panel width; one label that
  // does not fit shrinks every label.
  for (size_t i = 0; i < panels.size() && i < labels.size(); ++i) {
    if (rux_text_width(labels[i], kLabelScale) + 2 * kLabelPadding > panels[i].w) scale = 1;
  }
  // At scale 2 the bar is 8 * 2 + 2 * 4 = 24 pixels high; at scale 1 it is 16.
  const int bar_h = kRuxGlyphCellH * scale + 2 * kLabelPadding;
  int width = 0;
  int tallest = 0;
  for (size_t i = 0; i < panels.size(); ++i) {
    // Gaps are added only between panels: two 100-wide panels make 100 + 4 + 100 = 204.
    width += panels[i].w + (i > 0 ? kPanelGap : 0);
    tallest = std::max(tallest, panels[i].h);
  }
  // Rounds up to a multiple of 4, e.g. 205 becomes 208; the extra columns on the right stay
  // background.
  width = (width + 3) / 4 * 4;
  rux_rgb_image out = rux_make_image(width, bar_h + tallest, kMontageBackground);
  int x = 0;
  for (size_t i = 0; i < panels.size(); ++i) {
    // The label is drawn into a bar as wide as its panel, so a long label is
    // cut at the panel's edge instead of running into the next one.
    rux_rgb_image bar = rux_make_image(panels[i].w, bar_h, kMontageBackground);
    if (i < labels.size()) {
      rux_draw_text(&bar, kLabelPadding, kLabelPadding, labels[i], kLabelText, scale);
    }
    // The bar fills row 0 to bar_h - 1 above its panel; x advances by the panel's width plus the
    // gap, matching the width sum above.
    rux_blit(&out, bar, x, 0);
    rux_blit(&out, panels[i], x, bar_h);
    x += panels[i].w + kPanelGap;
  }
  return out;
}

// Reports failure through `error` and returns false, either when the size cannot be read or is not
// positive, or when the pixels cannot be loaded.
bool rux_load_rgb(const std::string& path, rux_rgb_image* image, std::string* error) {
  int h = 0;
  int w = 0;
  // yv_png_size takes the height before the width.
  if (!yv_png_size(path.c_str(), &h, &w) || w <= 0 || h <= 0) {
    *error = path + ": cannot read the image";
    return false;
  }
  *image = rux_make_image(w, h, rux_rgb{});
  if (!yv_png_load(image->rgb.data(), path.c_str(), h, w)) {
    *error = path + ": cannot load the image";
    return false;
  }
  return true;
}

// Passes height before width and 3 channels to match the packed RGB layout of rux_rgb_image.
bool rux_save_rgb(const std::string& path, const rux_rgb_image& image) {
  return yv_png_save(path.c_str(), image.rgb.data(), image.h, image.w, 3);
}
