// Graphical elements draw themselves in their style, cover what they draw, and follow their handles;
// the drawing helpers never replace an element they are given.

#include "QtTestApp.h"

#include "VyxGraphicalElementShapes.h"
#include "VyxGraphicsViewDraw.h"

#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QImage>
#include <QPainter>

#include <functional>
#include <memory>

namespace {

using Elements = QtTest;

// Builds the style every test starts from: only the line colour is set, so any stroke shows up in
// Drawn's red-channel test against Render's black background.
VyxGraphicalElementProperties Red() {
  VyxGraphicalElementProperties properties;
  properties.line_colour = Qt::red;
  return properties;
}

// Paints the element alone on a black 24 x 24 image.
QImage Render(VyxGraphicalElement& element) {
  // The black fill lets Empty compare against qRgb(0, 0, 0) exactly. Every point passed to Drawn
  // lies between 4 and 15, so its 3 x 3 neighbourhood stays inside the 24 x 24 image.
  QImage image(24, 24, QImage::Format_RGB32);
  image.fill(Qt::black);
  QPainter painter(&image);
  // No style option and no widget are passed, so the picture depends only on the element's own
  // properties and geometry.
  element.paint(&painter, nullptr, nullptr);
  return image;
}

// A stroke may land on either pixel next to a coordinate: drawn means red within one pixel.
bool Drawn(const QImage& image, QPoint at) {
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      // A threshold of 128 on the red channel lets an antialiased, half-covered stroke pixel still
      // count as drawn.
      if (qRed(image.pixel(at + QPoint(dx, dy))) > 128) {
        return true;
      }
    }
  }
  return false;
}

// The comparison is exact, so even a faint antialiased edge at this pixel makes the point count as
// not empty.
bool Empty(const QImage& image, QPoint at) { return image.pixel(at) == qRgb(0, 0, 0); }

// make returns a new element that the test then owns through a unique_ptr. drawn must come out red
// and lie inside boundingRect. empty must stay black, for example the centre of an outline-only
// ellipse, rectangle or pick marker.
struct ShapeCase {
  const char* name;
  std::function<VyxGraphicalElement*()> make;
  VyxOverlayType type;
  QPoint drawn;
  QPoint empty;
};

TEST_F(Elements, EachShapeDrawsInItsLineColourWithinItsBoundingRect) {
  // Probe points come from the constructor arguments. For example, the ellipse centred at (10, 10)
  // with 5 as its fourth argument is probed at (15, 10), five pixels right of its centre. The
  // 2..20 line at y 10 is probed at its middle, (10, 10).
  const ShapeCase cases[] = {
      {"cross", [] { return new VyxGraphicalElementCross(Red(), 10, 10, 8); }, VYX_OVERLAY_CROSS, {12, 10}, {4, 4}},
      {"ellipse", [] { return new VyxGraphicalElementEllipse(Red(), 10, 10, 5, 3); }, VYX_OVERLAY_ELLIPSE,
       {15, 10}, {10, 10}},
      {"line", [] { return new VyxGraphicalElementLine(Red(), 2, 10, 20, 10); }, VYX_OVERLAY_LINE, {10, 10},
       {10, 5}},
      {"rectangle", [] { return new VyxGraphicalElementRectangle(Red(), 5, 5, 10, 10); }, VYX_OVERLAY_RECTANGLE,
       {5, 10}, {10, 10}},
      {"slit", [] { return new VyxGraphicalElementSlit(Red(), 10, 10, 12, 4); }, VYX_OVERLAY_SLIT, {10, 10},
       {10, 4}},
      {"pick marker", [] { return new VyxGraphicalElementPickMarker(Red(), 10, 10, 6, 6); },
       VYX_OVERLAY_PICK_MARKER, {13, 10}, {10, 10}},
      {"compass", [] { return new VyxGraphicalElementCompass(Red(), 15, 15, 10, 10); }, VYX_OVERLAY_COMPASS,
       {15, 10}, {10, 20}},
      {"reference line", [] { return new VyxGraphicalElementRefLine(Red(), 2, 12, 20, 12); },
       VYX_OVERLAY_REF_LINE, {10, 12}, {10, 5}},
      {"statistics rectangle", [] { return new VyxGraphicalElementStatRectangle(Red(), 4, 4, 16, 16); },
       VYX_OVERLAY_STAT_RECTANGLE, {4, 10}, {10, 10}},
  };
  for (const ShapeCase& shape : cases) {
    SCOPED_TRACE(shape.name);
    std::unique_ptr<VyxGraphicalElement> element(shape.make());
    const QImage image = Render(*element);
    EXPECT_TRUE(Drawn(image, shape.drawn));
    EXPECT_TRUE(Empty(image, shape.empty));
    EXPECT_TRUE(element->boundingRect().contains(shape.drawn));
    EXPECT_EQ(element->GetType(), shape.type);
    // The Qt item type must be QGraphicsItem::UserType offset by the overlay enum, so both type
    // queries name the same shape.
    EXPECT_EQ(element->type(), int{QGraphicsItem::UserType} + int{shape.type});
  }
}

TEST_F(Elements, FillVisibilityAndRotationFollowTheStyle) {
  VyxGraphicalElementProperties filled = Red();
  filled.fill_enable = true;
  filled.fill_colour = QBrush(Qt::red);
  VyxGraphicalElementEllipse ellipse(filled, 10, 10, 5, 3);
  // With fill enabled, the centre (10, 10), which the outline-only ellipse case requires to stay
  // black, is now red.
  EXPECT_TRUE(Drawn(Render(ellipse), {10, 10}));

  // A hidden element paints nothing: even the outline point (15, 10) stays black.
  ellipse.SetShowFlag(false);
  EXPECT_TRUE(ellipse.IsHidden());
  EXPECT_TRUE(Empty(Render(ellipse), {15, 10}));

  // A wide bar turned a quarter about its centre stands upright, and its bounding rect says so.
  VyxGraphicalElementProperties turned = Red();
  // The bar covers x 2..18 and y 9..11, centred on (10, 10). A quarter turn about that centre
  // makes it cover x 9..11 and y 2..18. So (9, 4) becomes red, and (3, 9), once on the bar's left
  // end, turns black.
  turned.rotation_deg = 90.0f;
  VyxGraphicalElementRectangle bar(turned, 2, 9, 16, 2);
  const QImage image = Render(bar);
  EXPECT_TRUE(Drawn(image, {9, 4}));
  EXPECT_TRUE(Empty(image, {3, 9}));
  EXPECT_TRUE(bar.boundingRect().contains(QPointF(9, 4)));
}

// The tag comes from the properties. The object and element names come only from the optional
// trailing constructor arguments.
TEST_F(Elements, NamesTagAndEditedPropertiesAreKept) {
  VyxGraphicalElementProperties properties = Red();
  properties.tag = "stars";
  VyxGraphicalElementCross cross(properties, 1, 2, 3);
  EXPECT_EQ(cross.GetObjectName(), "");
  EXPECT_EQ(cross.GetElementName(), "");
  EXPECT_EQ(cross.GetTag(), "stars");
  VyxGraphicalElementCross named(properties, 1, 2, 3, "object", "element");
  EXPECT_EQ(named.GetObjectName(), "object");
  EXPECT_EQ(named.GetElementName(), "element");

  properties.tag = "galaxies";
  properties.line_width_px = 3;
  // EditElementProperties takes the whole property set: the tag and the line width both change
  // from the one struct.
  cross.EditElementProperties(properties);
  EXPECT_EQ(cross.GetTag(), "galaxies");
  EXPECT_EQ(cross.GetElementProperties().line_width_px, 3);
}

TEST_F(Elements, HandlesMoveTheEndsOfTheReferenceLineAndTheCornersOfTheRectangle) {
  // The scene deletes the items added to it when it is destroyed, so the elements created with new
  // below are never deleted by the test.
  QGraphicsScene scene;
  auto* line = new VyxGraphicalElementRefLine(Red(), 0, 0, 10, 0);
  // RedrawPoints adds the line to the scene and installs the handle event filters, which
  // HandleEvent relies on.
  line->RedrawPoints(&scene);
  EXPECT_EQ(line->scene(), &scene);
  EXPECT_TRUE(line->installed_event_filters);

  QGraphicsSceneMouseEvent move(QEvent::GraphicsSceneMouseMove);
  move.setScenePos(QPointF(20, 5));
  // Dragging second_corner to (20, 5) moves only End. The middle handle is re-centred at the
  // midpoint, (10, 2.5).
  EXPECT_TRUE(line->HandleEvent(line->second_corner, &move));
  EXPECT_EQ(line->Start(), QPointF(0, 0));
  EXPECT_EQ(line->End(), QPointF(20, 5));
  EXPECT_EQ(line->middle_point->pos(), QPointF(10, 2.5));
  move.setScenePos(QPointF(11, 3.5));
  // Dragging the middle handle from (10, 2.5) to (11, 3.5) shifts the whole line by (1, 1): Start
  // goes to (1, 1) and End to (21, 6).
  EXPECT_TRUE(line->HandleEvent(line->middle_point, &move));
  EXPECT_EQ(line->Start(), QPointF(1, 1));
  EXPECT_EQ(line->End(), QPointF(21, 6));

  PointGrabber stranger;
  // A handle the line does not own is refused. A press on the line's own handle is refused too:
  // only moves change the geometry.
  EXPECT_FALSE(line->HandleEvent(&stranger, &move));
  QGraphicsSceneMouseEvent press(QEvent::GraphicsSceneMousePress);
  EXPECT_FALSE(line->HandleEvent(line->first_corner, &press));

  auto* rect = new VyxGraphicalElementStatRectangle(Red(), 10, 10, 20, 30);
  // The arguments are two corners, (10, 10) and (20, 30). LowerLeft takes the larger y, which is
  // the bottom in the scene's downward y axis.
  rect->RedrawCorners(&scene);
  EXPECT_EQ(rect->LowerLeft(), QPointF(10, 30));
  EXPECT_EQ(rect->UpperRight(), QPointF(20, 10));
  // The first handle is the top left corner: dragging it keeps the bottom right one.
  auto* top_left = dynamic_cast<PointGrabber*>(scene.itemAt(QPointF(10, 10), QTransform()));
  ASSERT_NE(top_left, nullptr);
  EXPECT_EQ(top_left->GetPointNumber(), 1);
  move.setScenePos(QPointF(5, 8));
  // Dragging the top left handle to (5, 8) changes only the left x and the top y: LowerLeft
  // becomes (5, 30) and UpperRight (20, 8).
  EXPECT_TRUE(rect->HandleEvent(top_left, &move));
  EXPECT_EQ(rect->LowerLeft(), QPointF(5, 30));
  EXPECT_EQ(rect->UpperRight(), QPointF(20, 8));
}

TEST_F(Elements, TextFollowsTheTransformFromItsOriginalPosition) {
  VyxGraphicalElementText text(Red(), 5, 7, "M31");
  text.SetTransform(QTransform::fromTranslate(10, 0));
  text.SetTransform(QTransform::fromTranslate(0, 10));
  // Each transform is applied to the original position, not to the last one. The second translate
  // moves (5, 7) to (5, 17), and the first translate is forgotten; stacking them would give (15,
  // 17).
  EXPECT_EQ(QPointF(text.x, text.y), QPointF(5, 17));
  EXPECT_EQ(QPointF(text.x_org, text.y_org), QPointF(5, 7));
  // The element moves its own x and y, leaving its Qt item transform untouched.
  EXPECT_TRUE(text.transform().isIdentity());
}

TEST_F(Elements, DrawingHelpersMoveAGivenToolInPlaceAndCreateOneOnlyForAScene) {
  VyxGraphicsViewDraw draw;
  QGraphicsScene scene;

  VyxGraphicalElementRefLine* line = nullptr;
  // With no scene, nothing is created and the pointer stays null.
  draw.CreateRefLine(line, nullptr, QPointF(0, 0), QPointF(1, 1));
  EXPECT_EQ(line, nullptr);
  draw.CreateRefLine(line, &scene, QPointF(0, 0), QPointF(1, 1));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->scene(), &scene);
  VyxGraphicalElementRefLine* const created = line;
  // Given a non-null pointer, CreateRefLine reuses that object instead of making a new one.
  // DrawRefLine then moves its end to (5, 6) in place.
  draw.CreateRefLine(line, &scene, QPointF(2, 2), QPointF(3, 4));
  draw.DrawRefLine(line, &scene, nullptr, QPointF(2, 2), QPointF(5, 6));
  EXPECT_EQ(line, created);
  EXPECT_EQ(line->End(), QPointF(5, 6));

  // An element of the caller's, outside any scene, is moved but stays the caller's.
  auto own = std::make_unique<VyxGraphicalElementStatRectangle>(Red(), 0, 0, 1, 1);
  VyxGraphicalElementStatRectangle* rect = own.get();
  // With a null scene the helpers only move the element, so it never joins a scene and only the
  // unique_ptr deletes it.
  draw.CreateStatisticRect(rect, nullptr, 1, 2, 3, 4);
  draw.DrawStatisticRectangle(rect, nullptr, nullptr, QPointF(1, 2), QPointF(7, 8));
  EXPECT_EQ(rect, own.get());
  EXPECT_EQ(rect->End(), QPointF(7, 8));
  EXPECT_EQ(rect->scene(), nullptr);
}

}  // namespace
