// Pictures of errors for the visual tools: the end-point error map with its
// legend.  The colour-wheel preview is the library's (pmflow::flow_to_color).
#pragma once

#include <vector>

#include "rux_montage.h"

// The fixed colour scale of the error maps.  A scored pixel's end-point error
// e (pixels) falls in bin k when kRuxErrorBinLower[k] <= e < kRuxErrorBinLower[k + 1]
// (the last bin is open-ended) and is drawn in kRuxErrorBinColour[k]; pixels
// that are not scored are black.  The scale runs from dark blue (below
// 0.25 px) through pale blue (2 to 3 px) to yellow from 3 px, the outlier
// threshold, and dark red from 20 px.
constexpr int kRuxErrorBins = 9;
constexpr float kRuxErrorBinLower[kRuxErrorBins] = {0.0f, 0.25f, 0.5f, 1.0f, 2.0f,
                                                    3.0f, 5.0f,  10.0f, 20.0f};
constexpr rux_rgb kRuxErrorBinColour[kRuxErrorBins] = {
    {49, 54, 149},   {69, 117, 180},  {116, 173, 209}, {171, 217, 233}, {224, 243, 248},
    {254, 224, 144}, {253, 174, 97},  {244, 109, 67},  {215, 48, 39}};
constexpr rux_rgb kRuxNotScoredColour{0, 0, 0};

// Colour of an end-point error in pixels; a negative value means "not scored".
rux_rgb rux_error_colour(float epe);

// The error map (w x h, from rux_endpoint_error_map) coloured on the fixed
// scale, with the legend underneath: the image is w wide and taller than h.
rux_rgb_image rux_error_map_image(const std::vector<float>& epe, int w, int h);

// Height in pixels of the legend rux_error_map_image puts under a map w
// pixels wide (its text is drawn twice as large from 480 pixels on).
int rux_error_legend_height(int w);
