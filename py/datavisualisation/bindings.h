#pragma once

// What the generator reads for vyxWidgets: the public headers of the widget, graphics and rendering
// libraries, and the image-handling headers of the types vyxImageHandling binds (its description is
// loaded too).

#include "vyx/ImageHandling.h"
#include "vyx/VyxMetaData.pb.h"
#include "zan/vyx/datatransfer/TopicTypes.h"

#include "PointGrabber.h"
#include "VyxDialog.h"
#include "VyxDialogFactory.h"
#include "VyxDialogs.h"
#include "VyxDockWidgets.h"
#include "VyxFileBasedOverlay.h"
#include "VyxGraphicalElement.h"
#include "VyxGraphicalElementProperties.h"
#include "VyxGraphicalElementShapes.h"
#include "VyxGraphicalOverlay.h"
#include "VyxGraphicsView.h"
#include "VyxGraphicsViewDraw.h"
#include "VyxImageWidget.h"
#include "VyxOverlayRendering.h"
#include "VyxOverlayTypes.h"
#include "VyxWidget.h"
