// The image widget's checked pixel hand-over, its coordinate outputs, its remote-command threading, and the
// Qt properties of the dock widgets.

#include "QtTestApp.h"

#include "VyxDockWidgets.h"
#include "VyxImageWidget.h"

#include "vyx/ImageHandling.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <fitsio.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ImageWidget = QtTest;

template <typename T>
void ExpectAttach(VyxImageWidget& widget, QSignalSpy& changed, int nx, int ny, bool accepted) {
  // A heap buffer of exactly the pixels given, so that a read beyond it is caught (AddressSanitizer).
  const std::int64_t count = std::int64_t(std::max(nx, 0)) * std::max(ny, 0);
  const bool small = count > 0 && count <= 4096;
  // Sizes from 1 to 4096 get a buffer of exactly that many pixels; all others get one element,
  // which a refused size must never read past.
  std::vector<T> pixels(small ? size_t(count) : 1, T(1));
  const int before = int(changed.count());
  widget.AttachImageFromPointer(pixels.data(), nx, ny);
  // changed is shared across calls and types, so each check counts only the emissions since
  // before.
  EXPECT_EQ(changed.count(), before + (accepted ? 1 : 0)) << nx << " x " << ny;
  if (accepted) {
    // ImageChanged carries the accepted width and height.
    EXPECT_EQ(changed.last(), QVariantList({nx, ny}));
  }
}

template <typename T>
void ExpectAttachTable(VyxImageWidget& widget, QSignalSpy& changed) {
  // Accepted sizes are 3 x 2 and 1 x 1. Zero, negative and extreme sizes are refused, and a null
  // buffer is refused even with a valid 2 x 2 size.
  ExpectAttach<T>(widget, changed, 3, 2, true);
  ExpectAttach<T>(widget, changed, 1, 1, true);
  ExpectAttach<T>(widget, changed, 0, 5, false);
  ExpectAttach<T>(widget, changed, 5, -1, false);
  ExpectAttach<T>(widget, changed, INT_MAX, INT_MAX, false);
  ExpectAttach<T>(widget, changed, INT_MIN, INT_MIN, false);
  const int before = int(changed.count());
  widget.AttachImageFromPointer(static_cast<T*>(nullptr), 2, 2);
  EXPECT_EQ(changed.count(), before);
}

TEST_F(ImageWidget, PixelsAreTakenOnlyForPositiveSizesAndANonNullBufferOfEveryElementType) {
  VyxImageWidget widget;
  QSignalSpy changed(&widget, &VyxImageWidget::ImageChanged);
  ExpectAttachTable<double>(widget, changed);
  ExpectAttachTable<float>(widget, changed);
  ExpectAttachTable<int16_t>(widget, changed);
  ExpectAttachTable<int32_t>(widget, changed);
  ExpectAttachTable<uint16_t>(widget, changed);
  ExpectAttachTable<uint32_t>(widget, changed);
  ExpectAttachTable<uint8_t>(widget, changed);
}

TEST_F(ImageWidget, FreeingTheCallersBufferRightAfterTheHandOverDoesNotCrash) {
  VyxImageWidget widget;
  QSignalSpy changed(&widget, &VyxImageWidget::ImageChanged);
  // The twelve floats are zero-initialised, then freed right after the call returns.
  auto pixels = std::make_unique<float[]>(12);
  widget.AttachImageFromPointer(pixels.get(), 4, 3);
  pixels.reset();
  // Whatever the widget does next with the image must work on its own copy.
  widget.resize(200, 200);
  QCoreApplication::processEvents();
  EXPECT_EQ(changed.count(), 1);
}

// A 4 x 3 image of 32-bit floats.
std::string WriteImage(const QTemporaryDir& dir) {
  const std::string path = dir.filePath("small.fits").toStdString();
  fitsfile* file = nullptr;
  // cfitsio accumulates errors in status, and a call does nothing once status is non-zero, so one
  // check after close covers every step.
  int status = 0;
  long axes[2] = {4, 3};
  std::vector<float> pixels(12);
  for (size_t i = 0; i < pixels.size(); ++i) {
    // The pixel values are 0 to 11 in file order.
    pixels[i] = float(i);
  }
  fits_create_file(&file, path.c_str(), &status);
  fits_create_img(file, FLOAT_IMG, 2, axes, &status);
  fits_write_img(file, TFLOAT, 1, long(pixels.size()), pixels.data(), &status);
  fits_close_file(file, &status);
  EXPECT_EQ(status, 0);
  return path;
}

TEST_F(ImageWidget, CoordinateConversionsWriteBothOutputsAsTheImageLibraryComputesThem) {
  QTemporaryDir dir;
  const std::string path = WriteImage(dir);
  VyxImageWidget widget;
  ASSERT_TRUE(widget.AttachDataFile(QString::fromStdString(path)));
  vyx::ImageHandling reference;
  ASSERT_TRUE(reference.LoadFile(path));
  // The widget and a vyx::ImageHandling loaded from the same file get the same flip flags. Each
  // conversion must then give identical results.
  for (const auto& [flip_vertical, flip_horizontal] : {std::pair{false, false}, {true, false}, {true, true}}) {
    widget.FlipImage(flip_vertical, flip_horizontal);
    reference.set_FlipYFlag(flip_vertical);
    reference.set_FlipXFlag(flip_horizontal);
    // The outputs start at values different from the expected-value variables, so an output that
    // is never written fails the comparison.
    double x = -1;
    double y = -1;
    double want_x = -2;
    double want_y = -2;
    widget.ConvertCanvasToImage(0.5, 1.5, &x, &y);
    reference.ConvertCanvasToImage(0.5, 1.5, &want_x, &want_y);
    EXPECT_EQ(x, want_x);
    EXPECT_EQ(y, want_y);
    widget.ConvertImageToCanvas(2, 3, &x, &y);
    reference.ConvertImageToCanvas(2, 3, &want_x, &want_y);
    EXPECT_EQ(x, want_x);
    EXPECT_EQ(y, want_y);
  }
  double x = 0;
  // A null output pointer is tolerated: the non-null x is still written, and a call with both
  // outputs null returns normally.
  widget.ConvertCanvasToImage(1, 1, &x, nullptr);
  widget.ConvertImageToCanvas(1, 1, nullptr, nullptr);
  EXPECT_NE(x, 0);
}

// Records the replies and the threads they came on.
struct Replies {
  std::vector<std::string> texts;
  std::vector<QThread*> threads;
  void Connect(VyxImageWidget& widget) {
    widget.remote_response_signal.connect([this](const std::string& reply) {
      texts.push_back(reply);
      threads.push_back(QThread::currentThread());
    });
  }
};

TEST_F(ImageWidget, RemoteRepliesAreEmittedOnTheGuiThreadInCommandOrder) {
  VyxImageWidget widget;
  Replies replies;
  replies.Connect(widget);

  widget.ProcessRemoteCommand("one", {});
  // On the GUI thread the command runs and replies before ProcessRemoteCommand returns.
  ASSERT_EQ(replies.texts.size(), 1u);  // on the GUI thread the command runs at once

  std::thread caller([&widget] {
    widget.ProcessRemoteCommand("two", {"a"});
    widget.CallProcessRemoteCommand("three", {});
  });
  caller.join();
  EXPECT_EQ(replies.texts.size(), 1u);  // nothing ran on the calling thread
  // CallProcessRemoteCommand always defers, even from the GUI thread.
  widget.CallProcessRemoteCommand("four", {});
  EXPECT_EQ(replies.texts.size(), 1u);  // queued even from the GUI thread

  ASSERT_TRUE(ProcessEventsUntil([&] { return replies.texts.size() == 4; }));
  // Replies keep the order the commands were issued, across both threads and both entry points.
  EXPECT_EQ(replies.texts, std::vector<std::string>({"Unknown command: one", "Unknown command: two",
                                                     "Unknown command: three", "Unknown command: four"}));
  for (QThread* thread : replies.threads) {
    EXPECT_EQ(thread, widget.thread());
  }
}

TEST_F(ImageWidget, ACommandQueuedForAWidgetDeletedMeanwhileIsDropped) {
  auto widget = std::make_unique<VyxImageWidget>();
  Replies replies;
  replies.Connect(*widget);
  // The command is queued from another thread. After the widget is deleted, delivering events must
  // produce no reply.
  std::thread caller([&widget] { widget->CallProcessRemoteCommand("late", {}); });
  caller.join();
  widget.reset();
  QCoreApplication::processEvents();
  EXPECT_TRUE(replies.texts.empty());
}

TEST_F(ImageWidget, AReplacedOrClearedRendererIsNeitherUsedWhenNullNorDeleted) {
  auto own = std::make_unique<VyxOverlayRendering>();
  {
    VyxImageWidget widget;
    VyxOverlayRendering* original = widget.overlay_rendering;
    // Nulling the public pointer does not stop the widget: the element still goes to the renderer
    // it made, and the id is the name plus a count, giving cross1.
    widget.overlay_rendering = nullptr;
    widget.GraphicalElement(0, 0, 5, 5, "cross");
    EXPECT_EQ(original->GetListOfElementIDs(), QStringList({"cross1"}));
    EXPECT_EQ(widget.get_graphical_overlay(), original->GetGraphicalOverlay());
    widget.overlay_rendering = own.get();
    widget.GraphicalElement(0, 0, 5, 5, "line");
  }
  // own is still alive and holds line1 after the widget is destroyed, so the widget did not delete
  // a renderer assigned to it from outside.
  EXPECT_EQ(own->GetListOfElementIDs(), QStringList({"line1"}));
}

// member reads the C++ member behind the named property.
struct PropertyCase {
  const char* property;
  QVariant value;
  std::function<QVariant()> member;
};

TEST_F(ImageWidget, QtPropertiesReadAndWriteTheWidgetsMembers) {
  VyxImageWidget image;
  VyxCursorInfoWidget cursor;
  VyxCutValuesWidget cuts;
  VyxFlipRotateWidget flip;
  VyxMagnificationWidget magnifier;
  VyxPanningWidget panning;
  const std::pair<QObject*, PropertyCase> cases[] = {
      {&image, {"AutoScale", true, [&] { return QVariant(image.auto_scale); }}},
      {&image, {"DefaultColourmap", "heat", [&] { return QVariant(image.default_colourmap); }}},
      {&image, {"DefaultScale", "1/2", [&] { return QVariant(image.default_scale_factor); }}},
      {&image, {"DefautBiasImage", "bias.fits", [&] { return QVariant(image.default_bias_image); }}},
      {&image, {"ListContextMenu", "a,b", [&] { return QVariant(image.list_context_menu); }}},
      {&image, {"ListDialogsMenu", "c,d", [&] { return QVariant(image.list_dialogs_menu); }}},
      {&image, {"ScaleFactorList", "1,2,4", [&] { return QVariant(image.define_scale_factor); }}},
      {&image, {"ShowScrollbars", false, [&] { return QVariant(image.show_scrollbars); }}},
      {&image, {"UseAntialiasing", true, [&] { return QVariant(image.use_antialiasing); }}},
      {&image, {"UseOpenGL", true, [&] { return QVariant(image.use_open_gl); }}},
      {&cursor, {"show_radec", false, [&] { return QVariant(cursor.show_radec); }}},
      {&cursor, {"show_xy", false, [&] { return QVariant(cursor.show_xy); }}},
      {&cuts, {"default_high", 99.5, [&] { return QVariant(cuts.default_high); }}},
      {&cuts, {"default_low", -2.5, [&] { return QVariant(cuts.default_low); }}},
      {&flip, {"RotateClockwise", true, [&] { return QVariant(flip.rotation_clockwise); }}},
      {&magnifier, {"center_rectangle_size", 21, [&] { return QVariant(magnifier.center_rectangle_size); }}},
      {&magnifier, {"default_magnification_factors", "2,3",
                    [&] { return QVariant(magnifier.default_magnification_factors); }}},
      {&panning, {"ShowAxes", true, [&] { return QVariant(panning.show_axes); }}},
  };
  for (const auto& [object, c] : cases) {
    SCOPED_TRACE(c.property);
    // setProperty returns true only for a declared property. The member and property() must then
    // both read back the value.
    EXPECT_TRUE(object->setProperty(c.property, c.value));
    EXPECT_EQ(c.member(), c.value);
    EXPECT_EQ(object->property(c.property), c.value);
  }
  // The comma-separated string set as default_magnification_factors is also split into the
  // magnification_factors list.
  EXPECT_EQ(magnifier.magnification_factors, QStringList({"2", "3"}));
}

}  // namespace
