#pragma once

// Enumerations of the display libraries, in the global namespace where the image widget, the dialogs and
// the graphical elements share them. ConnectionStatus lives with the types the image-handling library shares.

#include "vyx/VyxDisplayTypes.h"

/// Kind of a graphical element; VYX_OVERLAY_ALL selects every kind.
enum VyxOverlayType {
  VYX_OVERLAY_ALL = 0,
  VYX_OVERLAY_ELLIPSE = 1,
  VYX_OVERLAY_RECTANGLE = 2,
  VYX_OVERLAY_CROSS = 3,
  VYX_OVERLAY_TEXT = 4,
  VYX_OVERLAY_LINE = 5,
  VYX_OVERLAY_SLIT = 6,
  VYX_OVERLAY_REF_LINE = 7,
  VYX_OVERLAY_STAT_RECTANGLE = 8,
  VYX_OVERLAY_COMPASS = 9,
  VYX_OVERLAY_IMAGE = 10,
  VYX_OVERLAY_PICK_MARKER = 11,
};

/// How a click on the image picks: on the brightest object or at the cursor, active or not.
enum PickMode {
  OBJECT_PICK = 1,
  CURSOR_PICK = 2,
  INACTIVE_PICK = 3,
  OBJECT_INACTIVE_PICK = 4,
  CURSOR_INACTIVE_PICK = 5,
};

/// Parameters of the cut-value dialog: the cut mode, the values, and the six automatic presets.
enum PvcmParameters {
  MIN_MAX = 0,
  AUTO_CUTS = 1,
  CUT_VALUES = 2,
  AUTO_0 = 3,
  AUTO_1 = 4,
  AUTO_2 = 5,
  AUTO_3 = 6,
  AUTO_4 = 7,
  AUTO_5 = 8,
};
