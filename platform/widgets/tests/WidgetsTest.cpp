// Construction of every display class, offscreen.

#include "VyxDialogFactory.h"
#include "VyxDialogs.h"
#include "VyxDockWidgets.h"
#include "VyxGraphicsView.h"
#include "VyxImageWidget.h"

#include "QtTestApp.h"

#include <memory>

// Fontconfig, under Qt's font database, keeps caches for the life of the process; they are not leaks of
// the libraries under test. (Read by the leak checker of sanitizer builds; one definition per program.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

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
