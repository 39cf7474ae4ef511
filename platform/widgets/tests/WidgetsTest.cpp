// Construction of every display class, offscreen.

#include "VyxDialogFactory.h"
#include "VyxDialogs.h"
#include "VyxDockWidgets.h"
#include "VyxGraphicsView.h"
#include "VyxImageWidget.h"

#include "QtTestApp.h"

#include <memory>

namespace {

using Widgets = QtTest;

TEST_F(Widgets, EveryDockWidgetAndTheViewConstructAndDestroyWithoutCrashing) {
  auto parent = std::make_unique<QWidget>();
  new VyxColourmapWidget(parent.get());
  new VyxCubeNavigationWidget(parent.get());
  new VyxCursorInfoWidget(parent.get());
  new VyxCutValuesWidget(parent.get());
  new VyxDataStreamWidget(parent.get());
  new VyxFlipRotateWidget(parent.get());
  new VyxImageScaleWidget(parent.get());
  new VyxMagnificationWidget(parent.get());
  new VyxPanningWidget(parent.get());
  new VyxScaleButtonsWidget(parent.get());
  new VyxImageWidget(parent.get());
  new VyxGraphicsView(parent.get());
  EXPECT_EQ(parent->findChildren<VyxWidget*>().size(), 11);
}

}  // namespace
