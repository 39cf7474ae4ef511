// Overlays own their elements, select and show them by kind, tag and name, load overlay files with an
// error text, and never keep a pointer to an element deleted elsewhere.

#include "QtTestApp.h"

#include "VyxGraphicalElementShapes.h"
#include "VyxImageWidget.h"
#include "VyxItemLifetime.h"
#include "VyxOverlayRendering.h"

#include <QFile>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using Overlays = QtTest;

// Builds default element properties with only the tag set, so the elements in Fill differ only in
// kind, tag and name, which are the three things the selectors filter on.
VyxGraphicalElementProperties Tagged(const QString& tag) {
  VyxGraphicalElementProperties properties;
  properties.tag = tag;
  return properties;
}

// Collects the names of the elements that are not hidden, in the overlay's list order, so each
// expected list below is written in insertion order (c1, c2, e1).
QStringList Shown(VyxGraphicalOverlay& overlay) {
  QStringList shown;
  for (VyxGraphicalElement* element : overlay.GetListOfGraphicalElements()) {
    if (!element->IsHidden()) {
      shown.append(element->GetElementName());
    }
  }
  return shown;
}

// c1, c2: crosses tagged "a" and "b"; e1: an ellipse tagged "a".
void Fill(VyxGraphicalOverlay& overlay) {
  overlay.AddGraphicalElement(new VyxGraphicalElementCross(Tagged("a"), 0, 0, 1, "", "c1"));
  overlay.AddGraphicalElement(new VyxGraphicalElementCross(Tagged("b"), 0, 0, 1, "", "c2"));
  overlay.AddGraphicalElement(new VyxGraphicalElementEllipse(Tagged("a"), 0, 0, 1, 1, "", "e1"));
}

// Each case runs on a fresh overlay filled by Fill, so no case sees what an earlier one hid. For
// example, "hide tag a" hides c1 and e1 and leaves only c2. With the fourth flag false, the name
// list "c1" is ignored and every kind is hidden. With it true, only the listed names are hidden,
// given as "c1, e1" with a space after the comma.
TEST_F(Overlays, ShowAndHideSelectByKindTagAndNames) {
  struct Case {
    const char* name;
    std::function<void(VyxGraphicalOverlay&)> act;
    QStringList shown;
  };
  const Case cases[] = {
      {"hide all", [](auto& o) { o.HideAllElements(); }, {}},
      {"hide crosses", [](auto& o) { o.HideElementsOfType(VYX_OVERLAY_CROSS); }, {"e1"}},
      {"hide tag a", [](auto& o) { o.HideElementsOfTag("a"); }, {"c2"}},
      {"flags: kind and tag", [](auto& o) { o.SetShowHideFlags(VYX_OVERLAY_CROSS, false, "a"); }, {"c2", "e1"}},
      {"flags: every kind, no tag", [](auto& o) { o.SetShowHideFlags(VYX_OVERLAY_ALL, false); }, {}},
      {"flags: names only when asked",
       [](auto& o) { o.SetShowHideFlags(VYX_OVERLAY_ALL, false, "", false, "c1"); }, {}},
      {"flags: the listed names", [](auto& o) { o.SetShowHideFlags(VYX_OVERLAY_ALL, false, "", true, "c1, e1"); },
       {"c2"}},
      {"show crosses of a list",
       [](auto& o) {
         // Everything is hidden first, so only what the Show call turns on counts. The kind and
         // the names must both match: "c2,e1" with crosses shows c2, because e1 is an ellipse.
         o.HideAllElements();
         o.ShowElementsOfType(VYX_OVERLAY_CROSS, true, "c2,e1");
       },
       {"c2"}},
      {"show tag", [](auto& o) {
         o.HideAllElements();
         o.ShowElementsOfTag("a");
       },
       {"c1", "e1"}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the test output, since every case uses the same expectation line.
    SCOPED_TRACE(c.name);
    VyxGraphicalOverlay overlay;
    Fill(overlay);
    c.act(overlay);
    EXPECT_EQ(Shown(overlay), c.shown);
  }
}

TEST_F(Overlays, FindAndRemoveByTagKindAndElement) {
  VyxGraphicalOverlay overlay;
  Fill(overlay);
  // IDs come back in the order the elements were added.
  EXPECT_EQ(overlay.GetListOfElementIDs(), QStringList({"c1", "c2", "e1"}));
  EXPECT_EQ(overlay.GetElementByTag("a").size(), 2);
  EXPECT_TRUE(overlay.GetElementByTag("none").isEmpty());

  // Removing crosses takes c1 and c2 and leaves the ellipse.
  overlay.RemoveElementsOfType(VYX_OVERLAY_CROSS);
  EXPECT_EQ(overlay.GetListOfElementIDs(), QStringList({"e1"}));

  // An element the overlay does not hold is left alone.
  VyxGraphicalElementCross stranger(Tagged(""), 0, 0, 1);
  overlay.RemoveGraphicalElement(&stranger);
  // A null pointer is ignored in the same way as an element held by no overlay.
  overlay.RemoveGraphicalElement(nullptr);
  EXPECT_EQ(overlay.GetListOfElementIDs(), QStringList({"e1"}));

  // Removing the last element through its own pointer empties the overlay. It is then refilled to
  // check that VYX_OVERLAY_ALL removes every kind at once.
  overlay.RemoveGraphicalElement(overlay.GetListOfGraphicalElements().first());
  EXPECT_TRUE(overlay.GetListOfGraphicalElements().isEmpty());
  Fill(overlay);
  overlay.RemoveElementsOfType(VYX_OVERLAY_ALL);
  EXPECT_TRUE(overlay.GetListOfGraphicalElements().isEmpty());
}

TEST_F(Overlays, AnElementBelongsToOneOverlayAndLeavesItWhenDeletedElsewhere) {
  auto first = std::make_unique<VyxGraphicalOverlay>();
  VyxGraphicalOverlay second;
  auto* element = new VyxGraphicalElementCross(Tagged(""), 0, 0, 1, "", "x");
  first->AddGraphicalElement(element);
  // Adding the same pointer twice keeps a single entry.
  first->AddGraphicalElement(element);
  EXPECT_EQ(first->GetListOfGraphicalElements().size(), 1);
  // Adding the element to a second overlay moves it there, so it leaves the first overlay's list.
  second.AddGraphicalElement(element);
  EXPECT_TRUE(first->GetListOfGraphicalElements().isEmpty());
  first.reset();  // must not delete the element the second overlay now owns
  EXPECT_EQ(second.GetListOfElementIDs(), QStringList({"x"}));

  // A scene deletes its items when it goes; the overlay forgets the element instead of keeping a
  // dangling pointer.
  {
    QGraphicsScene scene;
    scene.addItem(element);
  }
  // Only the list is checked here. The pointer in `element` is dangling after the scene's
  // destructor and is not used again.
  EXPECT_TRUE(second.GetListOfGraphicalElements().isEmpty());
}

// The hook lambda captures nothing, so it records the deleted items in this namespace-scope
// vector.
std::vector<QGraphicsItem*> destroyed;

TEST_F(Overlays, TheDestroyedHookHearsOfEveryItemTheLibraryDeletes) {
  // The setter is expected to return nullptr, because no hook was installed earlier in this
  // process.
  ASSERT_EQ(VyxSetItemDestroyedHook([](QGraphicsItem* item) { destroyed.push_back(item); }), nullptr);
  VyxGraphicalOverlay overlay;
  Fill(overlay);
  // The list is copied before the removal, so the deleted crosses can still be compared by address
  // afterwards.
  const QList<VyxGraphicalElement*> handed_out = overlay.GetListOfGraphicalElements();
  overlay.RemoveElementsOfType(VYX_OVERLAY_CROSS);
  // Removing crosses reports c1 and then c2, in list order, and not the ellipse.
  EXPECT_EQ(destroyed, std::vector<QGraphicsItem*>({handed_out[0], handed_out[1]}));

  destroyed.clear();
  auto* line = new VyxGraphicalElementRefLine(VyxGraphicalElementProperties(), 0, 0, 1, 1);
  // The reference line owns three child items, so its deletion is expected to report four
  // addresses, taken here before they are freed.
  const std::vector<QGraphicsItem*> expected = {line, line->first_corner, line->second_corner, line->middle_point};
  overlay.AddGraphicalElement(line);
  {
    QGraphicsScene scene;
    scene.addItem(line);
  }
  // The scene's destructor deletes the line and its children in no set order, so both lists are
  // sorted before they are compared.
  std::vector<QGraphicsItem*> heard = destroyed;
  std::sort(heard.begin(), heard.end());
  std::vector<QGraphicsItem*> want = expected;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(heard, want);
  // The line removed itself from the overlay when it was deleted, leaving only e1.
  EXPECT_EQ(overlay.GetListOfGraphicalElements(), QList<VyxGraphicalElement*>({handed_out[2]}));
  // Uninstalls the hook so that later deletions do not push into `destroyed`.
  VyxSetItemDestroyedHook(nullptr);
}

// One overlay-file case. `ok` is the expected return of LoadOverlayFile, `error_part` is text the
// error must contain, and `elements` are the names expected afterwards.
struct FileCase {
  const char* name;
  const char* text;
  bool ok;
  const char* error_part;
  QStringList elements;
};

TEST_F(Overlays, FileLoadingReadsElementsForTheWidgetOrReportsTheLine) {
  const FileCase cases[] = {
      {"every kind",
       "# comment\n\ncross star s1 10 20 5\nellipse gal g1 colour=#00ff00 tag=t 1 2 3 4\nline l l1 0 0 1 1\n"
       "rectangle r r1 0 0 4 4\ncompass c c1 0 0 9 9\nslit s sl1 5 5 2 8\npickmarker p p1 1 1 3 3\n"
       "text t t1 3 4 Andromeda galaxy\n",
       true, "", {"s1", "g1", "l1", "r1", "c1", "sl1", "p1", "t1"}},
      {"other widgets' lines", "cross a a1 0 0 1\nwidget other\ncross b b1 0 0 1\nwidget *\ncross c c1 0 0 1\n"
       "widget viewer\ncross d d1 0 0 1\n",
       true, "", {"a1", "c1", "d1"}},
      {"unknown kind", "cross a a1 0 0 1\nhexagon a a2 0 0 1\n", false, ":2: unknown kind \"hexagon\"", {"old"}},
      {"too few numbers", "ellipse a a1 0 0 1\n", false, ":1: ellipse needs 4 numbers", {"old"}},
      {"not a number", "line a a1 0 0 x 1\n", false, ":1: line needs 4 numbers", {"old"}},
      {"trailing field", "cross a a1 0 0 1 2\n", false, ":1: unexpected \"2\"", {"old"}},
      {"text without text", "text a a1 0 0\n", false, ":1: text without text", {"old"}},
      {"bad colour", "cross a a1 colour=nocolour 0 0 1\n", false, ":1: invalid colour", {"old"}},
      {"broken line for another widget", "widget other\ncross a\n", false, ":2: cross needs an object", {"old"}},
  };
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath("overlay.txt");
    QFile file(path);
    // Truncate ensures that a shorter case does not leave the tail of the previous text in the
    // reused file.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(c.text);
    file.close();

    VyxFileBasedOverlay overlay;
    // Added before the load, to tell whether the load replaced the overlay's contents or kept
    // them.
    overlay.AddGraphicalElement(new VyxGraphicalElementCross(Tagged(""), 0, 0, 1, "", "old"));
    // Preset to a non-empty value, so a successful load is seen to clear it.
    QString error = "stale";
    EXPECT_EQ(overlay.LoadOverlayFile(path, "viewer", error), c.ok);
    if (c.ok) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(error.startsWith(path)) << error.toStdString();
      EXPECT_TRUE(error.contains(c.error_part)) << error.toStdString();
    }
    QStringList names;
    for (VyxGraphicalElement* element : overlay.GetListOfGraphicalElements()) {
      names.append(element->GetElementName());
    }
    EXPECT_EQ(names, c.elements);
  }

  VyxFileBasedOverlay overlay;
  QString error;
  // A missing file fails with a "cannot open" error that names the file.
  EXPECT_FALSE(overlay.LoadOverlayFile(dir.filePath("missing.txt"), "viewer", error));
  EXPECT_TRUE(error.contains("missing.txt: cannot open")) << error.toStdString();
}

TEST_F(Overlays, FileElementsKeepTheirStyleAndShowByObjectAndElement) {
  QTemporaryDir dir;
  const QString path = dir.filePath("o.txt");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // Style fields such as colour=, width= and tag= come between the name and the numbers. The text
  // "a  b" with two spaces is expected back as "a b".
  file.write("cross star s1 colour=red width=3 tag=bright 10 20 5\ncross star s2 1 1 1\ntext label t1 0 0 a  b\n");
  file.close();
  VyxOverlayRendering rendering;
  QString error;
  // An empty widget name is accepted here.
  ASSERT_TRUE(rendering.LoadOverlayFile(path, "", error)) << error.toStdString();
  const QList<VyxGraphicalElement*> elements = rendering.file_based_overlay->GetListOfGraphicalElements();
  ASSERT_EQ(elements.size(), 3);
  EXPECT_EQ(elements[0]->GetElementProperties().line_colour, QColor(Qt::red));
  EXPECT_EQ(elements[0]->GetElementProperties().line_width_px, 3);
  EXPECT_EQ(elements[0]->GetTag(), "bright");
  EXPECT_EQ(static_cast<VyxGraphicalElementText*>(elements[2])->text, "a b");

  // The second field of a file line, "star", is the object hidden by HideOverlayByObject, so s1
  // and s2 go while t1 stays. ShowOverlayByElement then shows s2 alone. The static overlay calls
  // hide and show every file element.
  rendering.HideOverlayByObject("star");
  EXPECT_TRUE(elements[0]->IsHidden() && elements[1]->IsHidden() && !elements[2]->IsHidden());
  rendering.ShowOverlayByElement("s2");
  EXPECT_TRUE(elements[0]->IsHidden() && !elements[1]->IsHidden());
  rendering.HideStaticOverlay();
  EXPECT_TRUE(elements[1]->IsHidden() && elements[2]->IsHidden());
  rendering.ShowStaticOverlay();
  EXPECT_FALSE(elements[0]->IsHidden());
}

TEST_F(Overlays, RenderingAddsSelectsEditsAndRemovesElements) {
  VyxOverlayRendering rendering;
  VyxGraphicalElementProperties properties;
  rendering.AddGraphicalElement(properties, 0, 0, 10, 10, "rectangle");
  rendering.AddGraphicalElement(properties, 5, 5, 15, 15, "ellipse");
  rendering.AddGraphicalElement(properties, 0, 0, 1, 1, "hexagon");
  rendering.AddGraphicalElement(properties, 30, 30, 40, 40, "text", "label");
  // IDs are the kind plus a counter that counts only added elements. The unknown "hexagon" is
  // dropped and uses no number, so the text gets 3.
  EXPECT_EQ(rendering.GetListOfElementIDs(), QStringList({"rectangle1", "ellipse2", "text3"}));
  const QList<VyxGraphicalElement*> elements = rendering.GetGraphicalOverlay()->GetListOfGraphicalElements();
  EXPECT_EQ(elements[1]->GetType(), VYX_OVERLAY_ELLIPSE);

  QGraphicsScene scene;
  QGraphicsView view(&scene);
  rendering.RedrawOverlay(&scene);
  // Redraw puts the three held elements into the scene.
  EXPECT_EQ(scene.items().size(), 3);

  // Where rectangle and ellipse overlap, the one added last is picked.
  EXPECT_TRUE(rendering.SelectGraphicalElements(8, 8, &view));
  EXPECT_EQ(rendering.selected_elements, QList<VyxGraphicalElement*>({elements[1]}));
  // A point with no element returns false and clears the earlier selection.
  EXPECT_FALSE(rendering.SelectGraphicalElements(100, 100, &view));
  EXPECT_TRUE(rendering.selected_elements.isEmpty());

  // (1, 1) lies in the rectangle only, since the ellipse starts at (5, 5). The property change
  // therefore reaches elements[0].
  ASSERT_TRUE(rendering.SelectGraphicalElements(1, 1, &view));
  properties.tag = "edited";
  rendering.ChangeElementOverlayProperties(properties);
  EXPECT_EQ(elements[0]->GetTag(), "edited");
  EXPECT_EQ(rendering.GetLastSelectedElementProperties().tag, "edited");
  // "selected", an element ID and "all" each choose which elements RemoveGraphicalElements
  // deletes.
  rendering.RemoveGraphicalElements("selected");
  EXPECT_EQ(rendering.GetListOfElementIDs(), QStringList({"ellipse2", "text3"}));

  rendering.RemoveGraphicalElements("text3");
  EXPECT_EQ(rendering.GetListOfElementIDs(), QStringList({"ellipse2"}));
  rendering.RemoveGraphicalElements("all");
  EXPECT_TRUE(rendering.GetListOfElementIDs().isEmpty());
}

TEST_F(Overlays, RenderingForgetsSelectedElementsTheirSceneDeleted) {
  VyxOverlayRendering rendering;
  rendering.AddGraphicalElement(VyxGraphicalElementProperties(), 0, 0, 10, 10, "rectangle");
  {
    QGraphicsScene scene;
    rendering.RedrawOverlay(&scene);
    // A null view is accepted for selection.
    ASSERT_TRUE(rendering.SelectGraphicalElements(0, 5, nullptr));
  }
  EXPECT_TRUE(rendering.GetListOfElementIDs().isEmpty());
  // Neither call may touch the deleted element.
  rendering.ChangeElementOverlayProperties(VyxGraphicalElementProperties());
  rendering.UnselectGraphicalElements();
  // Unselecting leaves the selection empty after its element was deleted by the scene.
  EXPECT_TRUE(rendering.selected_elements.isEmpty());
}

TEST_F(Overlays, RedrawHidesElementsBelowTheirScaleThreshold) {
  VyxOverlayRendering rendering;
  VyxGraphicalElementProperties properties;
  properties.scale_threshold = 2.0f;
  // Threshold 2.0. Scale 1.0 hides the cross, while 1.9 and 4.0 show it.
  rendering.AddGraphicalElement(properties, 0, 0, 10, 10, "cross");
  VyxGraphicalElement* cross = rendering.GetGraphicalOverlay()->GetListOfGraphicalElements().first();
  QGraphicsScene scene;
  // The element's difference factor lets the scale fall a little below the threshold.
  for (const auto& [scale, visible] : {std::pair{1.0f, false}, {1.9f, true}, {4.0f, true}}) {
    rendering.SetCurrentScale(scale);
    rendering.RedrawOverlay(&scene);
    EXPECT_EQ(cross->isVisible(), visible) << scale;
  }
}

TEST_F(Overlays, ImageWidgetReturnsTheOverlayFileErrorText) {
  QTemporaryDir dir;
  const QString good = dir.filePath("good.txt");
  const QString bad = dir.filePath("bad.txt");
  // Each QFile closes when the loop body ends, so both files are complete before either is loaded.
  for (const auto& [path, text] : {std::pair{good, "cross a a1 0 0 1\n"}, {bad, "cross a a1 0 0\n"}}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  VyxImageWidget widget;
  EXPECT_EQ(widget.LoadOverlayFile(good), "");
  EXPECT_EQ(widget.GetOverlayRendering()->file_based_overlay->GetListOfGraphicalElements().size(), 1);
  // "cross a a1 0 0" gives only two of the three numbers a cross needs. The widget returns the
  // error text, where a good file returns "".
  EXPECT_EQ(widget.LoadOverlayFile(bad, true), bad + ":1: cross needs 3 numbers");
}

}  // namespace
