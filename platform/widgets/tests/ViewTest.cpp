// The graphics view turns drags into drawn shapes and measuring tools and reports them with its signals.

#include "QtTestApp.h"

#include "VyxGraphicsView.h"

#include <QGraphicsScene>
#include <QSignalSpy>
#include <QTest>

namespace {

using View = QtTest;

// A 200 by 200 scene shown in a 220 by 220 view. At maps scene points to viewport pixels, so drags
// are written in scene units. Run sends a press, one move and a release.
struct Drag {
  QGraphicsScene scene{0, 0, 200, 200};
  VyxGraphicsView view;
  Drag() {
    view.setScene(&scene);
    view.resize(220, 220);
    view.show();
  }
  QPoint At(QPointF scene_point) { return view.mapFromScene(scene_point); }
  void Run(QPointF from, QPointF to) {
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, At(from));
    QTest::mouseMove(view.viewport(), At(to));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, At(to));
  }
};

TEST_F(View, ADragInADrawingModeReportsTheShapeAndNoneWithoutAMode) {
  Drag drag;
  QSignalSpy drawn(&drag.view, &VyxGraphicsView::GraphicalElementDrawn);
  drag.Run({10, 10}, {50, 40});
  // With no draw mode set, a drag draws nothing.
  EXPECT_EQ(drawn.count(), 0);

  drag.view.SetDrawMode("ellipse");
  EXPECT_EQ(drag.view.GetDrawMode(), "ellipse");
  drag.Run({10, 10}, {50, 40});
  ASSERT_EQ(drawn.count(), 1);
  const QVariantList shape = drawn.takeFirst();
  EXPECT_EQ(shape.at(4), "ellipse");
  // The signal carries the coordinates first and the kind at index 4. A tolerance of 1 covers
  // pixel rounding in mapFromScene.
  EXPECT_NEAR(shape.at(0).toDouble(), 10, 1);
  EXPECT_NEAR(shape.at(3).toDouble(), 40, 1);
}

TEST_F(View, MeasuringToolsLiveInTheSceneAndAreReportedAgainOnRequest) {
  Drag drag;
  QSignalSpy rect_changed(&drag.view, &VyxGraphicsView::StatisticRectangleChanged);
  QSignalSpy line_changed(&drag.view, &VyxGraphicsView::ReferenceLineChanged);
  drag.view.SetDrawMode("statistic");
  drag.Run({20, 20}, {60, 80});
  drag.view.SetDrawMode("refline");
  drag.Run({100, 100}, {150, 120});
  EXPECT_EQ(rect_changed.count(), 1);
  // Each measuring drag reports its tool once.
  EXPECT_EQ(line_changed.count(), 1);
  int rects = 0;
  int lines = 0;
  for (QGraphicsItem* item : drag.scene.items()) {
    rects += dynamic_cast<VyxGraphicalElementStatRectangle*>(item) != nullptr ? 1 : 0;
    lines += dynamic_cast<VyxGraphicalElementRefLine*>(item) != nullptr ? 1 : 0;
  }
  EXPECT_EQ(rects, 1);
  EXPECT_EQ(lines, 1);

  // A second rectangle moves the first one instead of adding another.
  drag.view.SetStatisticRect(1, 2, 3, 4);
  // UpdateAllStatistics reports both tools again, which brings the line count to 2.
  drag.view.UpdateAllStatistics();
  EXPECT_EQ(rect_changed.last(), QVariantList({1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(line_changed.count(), 2);
  rects = 0;
  for (QGraphicsItem* item : drag.scene.items()) {
    rects += dynamic_cast<VyxGraphicalElementStatRectangle*>(item) != nullptr ? 1 : 0;
  }
  EXPECT_EQ(rects, 1);

  // The scene may drop its items; the view then makes a new tool instead of using a deleted one.
  drag.scene.clear();
  drag.view.UpdateAllStatistics();
  // Three reports: the drag, the update before the clear, and this update, which made a new
  // rectangle.
  EXPECT_EQ(rect_changed.count(), 3);
  drag.view.SetStatisticRect(5, 6, 7, 8);
  EXPECT_EQ(drag.scene.items().size(), 5);  // the rectangle and its four handles
}

TEST_F(View, TheWheelAsksForZoomSteps) {
  Drag drag;
  QSignalSpy zoom(&drag.view, &VyxGraphicsView::ZoomRequested);
  // An angle delta of 240 is two standard wheel steps of 120, so the view asks for 2 zoom steps.
  QWheelEvent wheel(QPointF(50, 50), drag.view.mapToGlobal(QPoint(50, 50)), QPoint(), QPoint(0, 240),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(drag.view.viewport(), &wheel);
  ASSERT_EQ(zoom.count(), 1);
  EXPECT_EQ(zoom.at(0).at(0).toInt(), 2);
}

}  // namespace
