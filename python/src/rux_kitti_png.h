// The KITTI flow writer lives in basic/ (the public library writes KITTI
// files too); this name stays for the module's include.
#pragma once

#include "basic/rux_kitti_png.h"
