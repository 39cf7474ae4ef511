// Behaviour of the image widget and the docks around it, offscreen: images from FITS files and from
// pointers, cut levels, zoom, flips, rotation and planes, stream state, and remote commands.

#include "VyxDockWidgets.h"
#include "VyxGraphicsView.h"
#include "VyxImageWidget.h"

#include "FitsFunctions.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGraphicsPixmapItem>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// Quadrants of an 8 x 6 image: pixel (x, y) from 0, y upwards, is 1000 in the right half plus 500 in the
// upper half.
constexpr int kWidth = 8;
// The halves split at x 4 and y 3. For example, pixel (5, 4) holds 1000 + 500 = 1500, pixel (0, 0)
// holds 0, pixel (0, 5) holds 500 and pixel (7, 0) holds 1000.
constexpr int kHeight = 6;

bool WriteQuadrants(const QString& path) {
  std::vector<int32_t> pixels;
  // The outer loop is over y from 0, so the buffer is row-major with the bottom row (y 0) first.
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      pixels.push_back((x >= kWidth / 2 ? 1000 : 0) + (y >= kHeight / 2 ? 500 : 0));
    }
  }
  gvt_image* image = CreateGvtImage(kWidth, kHeight, &pixels);
  // The && short-circuits, so SaveGvtImage is only reached with a non-null image.
  const bool ok = image != nullptr && SaveGvtImage(image, path.toStdString().c_str(), nullptr);
  DeleteGvtImage(image);
  return ok;
}

// Three planes of 2 x 2 pixels; every pixel of plane p is 10 p.
bool WriteCube(const QString& path) {
  // Planes 0, 1 and 2 hold 0, 10 and 20. The dock test reads 10 on the second plane and 20 on the
  // last.
  gvt_imagelist* planes = gvt_imagelist_new();
  for (int p = 0; p < 3; ++p) {
    gvt_image* plane = gvt_image_new(2, 2, GVT_TYPE_INT);
    int* data = gvt_image_get_data_int(plane);
    for (int i = 0; i < 4; ++i) {
      data[i] = 10 * p;
    }
    gvt_imagelist_set(planes, plane, p);
  }
  // The save result is compared with GVT_ERROR_NONE; the planes are deleted whatever the outcome.
  const bool ok = gvt_imagelist_save(planes, path.toStdString().c_str(), GVT_TYPE_UNSPECIFIED, nullptr,
                                     GVT_IO_CREATE) == GVT_ERROR_NONE;
  gvt_imagelist_delete(planes);
  return ok;
}

class ImageWidgetBehaviour : public ::testing::Test {
protected:
  // One QApplication serves the whole suite and must exist before any widget. The offscreen
  // platform is set before it is built, so no display is needed. argc and argv are static because
  // Qt keeps referring to them for the application's lifetime.
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "vyx-imagewidget-tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
  }

  void SetUp() override {
    ASSERT_TRUE(top.isValid());
    // The layout is top/outside.fits, plus top/remote holding quad.fits, cube.fits and link.fits.
    // link.fits is a symlink to the file outside, so it lies inside the folder by name only.
    ASSERT_TRUE(QDir(top.path()).mkdir("remote"));
    folder = top.filePath("remote");
    ASSERT_TRUE(WriteQuadrants(folder + "/quad.fits"));
    ASSERT_TRUE(WriteCube(folder + "/cube.fits"));
    ASSERT_TRUE(WriteQuadrants(top.filePath("outside.fits")));
    ASSERT_TRUE(QFile::link(top.filePath("outside.fits"), folder + "/link.fits"));
    // Only the remote folder becomes RemoteFileFolder, so remote commands see quad, cube and link
    // but not outside.fits.
    widget.setProperty("RemoteFileFolder", folder);
    widget.resize(400, 300);
    // The slot stores each reply together with the thread it arrived on, so tests can check that
    // replies come on the GUI thread.
    widget.remote_response_signal.connect([this](const std::string& reply) {
      replies.push_back(reply);
      reply_threads.push_back(QThread::currentThread());
    });
  }

  /// Runs a command on this (the GUI) thread; its reply.
  std::string Run(const std::string& command, std::vector<std::string> arguments = {}) {
    // Anything but exactly one new reply returns a text no expected reply can equal, so a missing
    // or doubled reply fails the comparison.
    const size_t before = replies.size();
    widget.ProcessRemoteCommand(command, std::move(arguments));
    return replies.size() == before + 1 ? replies.back() : "(no single reply)";
  }

  /// The rendered picture the view shows.
  QImage Picture() {
    // Returns the first pixmap item in the view's scene, or a null image when no picture has been
    // rendered.
    for (QGraphicsItem* item : widget.findChild<VyxGraphicsView*>()->scene()->items()) {
      if (auto* picture = dynamic_cast<QGraphicsPixmapItem*>(item)) {
        return picture->pixmap().toImage();
      }
    }
    return {};
  }

  /// Grey levels (0..255) of the picture's four corners: top left, top right, bottom left, bottom right.
  std::vector<int> Corners() {
    const QImage picture = Picture();
    if (picture.isNull()) {
      return {};
    }
    // r and b are the last column and row. With min-max cuts 0..1500 and a grey map, 500 gives 85,
    // 1000 gives 170 and 1500 gives 255.
    const int r = picture.width() - 1;
    const int b = picture.height() - 1;
    return {qGray(picture.pixel(0, 0)), qGray(picture.pixel(r, 0)), qGray(picture.pixel(0, b)),
            qGray(picture.pixel(r, b))};
  }

  /// The pixel value the widget reports for a canvas position.
  double ValueAt(double x_canvas, double y_canvas) {
    QSignalSpy info(&widget, &VyxImageWidget::CursorInfoChanged);
    widget.CursorPosition(x_canvas, y_canvas, false);
    // Argument 2 of CursorInfoChanged holds the value. Any count other than one emission gives
    // NaN, which never compares equal, so the caller's EXPECT fails.
    return info.size() == 1 ? info.at(0).at(2).toDouble() : std::numeric_limits<double>::quiet_NaN();
  }

  // top is declared first so it is destroyed last, deleting the temporary files after the widget
  // is gone.
  QTemporaryDir top;
  QString folder;
  VyxImageWidget widget;
  std::vector<std::string> replies;
  std::vector<QThread*> reply_threads;
};

TEST_F(ImageWidgetBehaviour, RemoteCommandsChangeTheImageAndAnswer) {
  QSignalSpy shown(&widget, &VyxImageWidget::ImageChanged);
  struct Case {
    std::string command;
    std::vector<std::string> arguments;
    std::string reply;
  };
  // Traced in order: min-max and auto both give 0..1500 for this image. Zoom i doubles the scale
  // (1, 2, 4), o halves it and d resets it to 1. Each flip toggles one axis. Rotation steps by 90,
  // so going anticlockwise from 0 wraps to 270. list gives the sorted file names. An HDU index can
  // be a bracket suffix or a second argument.
  const std::vector<Case> cases = {
      {"load", {"quad.fits"}, "Loaded quad.fits: 8 x 6"},
      {"cuts", {"minmax"}, "Cut values: 0 1500"},
      {"cuts", {"100", "200"}, "Cut values: 100 200"},
      {"cuts", {"auto"}, "Cut values: 0 1500"},
      {"cuts", {"200", "100"}, "Error: cuts needs auto, minmax, or low and high values (low below high)"},
      {"cuts", {"x", "1"}, "Error: cuts needs auto, minmax, or low and high values (low below high)"},
      {"zoom", {"i"}, "Scale: 2"},
      {"zoom", {"i"}, "Scale: 4"},
      {"zoom", {"o"}, "Scale: 2"},
      {"zoom", {"d"}, "Scale: 1"},
      {"zoom", {"x"}, "Error: zoom needs i (in), o (out) or d (default scale)"},
      {"flip", {"h"}, "Flip: horizontal on, vertical off"},
      {"flip", {"v"}, "Flip: horizontal on, vertical on"},
      {"flip", {"h"}, "Flip: horizontal off, vertical on"},
      {"flip", {"v"}, "Flip: horizontal off, vertical off"},
      {"flip", {}, "Error: flip needs h (horizontal) or v (vertical)"},
      {"rotate", {"c"}, "Rotation: 90"},
      {"rotate", {"a"}, "Rotation: 0"},
      {"rotate", {"a"}, "Rotation: 270"},
      {"rotate", {"sideways"}, "Error: rotate needs c (clockwise) or a (anticlockwise)"},
      {"list", {}, "cube.fits\nlink.fits\nquad.fits"},
      {"load", {"cube.fits[0]"}, "Loaded cube.fits: 2 x 2"},
      {"load", {"quad.fits", "0"}, "Loaded quad.fits: 8 x 6"},
      {"load", {"quad.fits", "-1"}, "Error: bad HDU index: -1"},
      {"load", {"quad.fits[3]"}, "Error: cannot load quad.fits[3]"},
      {"load", {}, "Error: load needs a file name (and an HDU index)"},
      {"frobnicate", {"a"}, "Unknown command: frobnicate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.command, c.arguments), c.reply) << c.command;
  }
  // Only the three successful loads emit ImageChanged. Cuts, zoom, flips, rotations and failed
  // loads do not.
  EXPECT_EQ(shown.size(), 3);
  EXPECT_EQ(widget.current_rotation_value, 270);
  // Run calls on the GUI thread, so every reply must have come on the widget's own thread.
  EXPECT_EQ(reply_threads, std::vector<QThread*>(replies.size(), widget.thread()));
}

TEST_F(ImageWidgetBehaviour, RemotePeersLoadOnlyFilesInsideTheFolder) {
  ASSERT_EQ(Run("load", {"quad.fits"}), "Loaded quad.fits: 8 x 6");
  QSignalSpy shown(&widget, &VyxImageWidget::ImageChanged);
  const std::string outside = top.filePath("outside.fits").toStdString();
  struct Case {
    std::string name, reply;
  };
  // The rejected names are: a parent-directory escape, an absolute path outside the folder, a
  // symlink inside the folder whose target is outside, a missing file, and a directory. The last
  // name is built with an explicit length of 11 so that the embedded NUL and the x after it are
  // kept.
  const std::vector<Case> cases = {
      {"../outside.fits", "Error: file outside the folder for remote files: ../outside.fits"},
      {outside, "Error: file outside the folder for remote files: " + outside},
      {"link.fits", "Error: file outside the folder for remote files: link.fits"},
      {"missing.fits", "Error: no such file: missing.fits"},
      {".", "Error: no such file: ."},
      {std::string("quad.fits\0x", 11), "Error: no file name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run("load", {c.name}), c.reply) << c.name;
  }
  // Clearing the property disables both load and list, even for a file inside the old folder.
  widget.setProperty("RemoteFileFolder", QVariant());
  EXPECT_EQ(Run("load", {"quad.fits"}), "Error: no folder for remote files");
  EXPECT_EQ(Run("list"), "Error: no folder for remote files");
  // None of the refused loads replaced the image.
  EXPECT_EQ(shown.size(), 0);
  // The program itself may open any file.
  EXPECT_TRUE(widget.AttachDataFile(top.filePath("outside.fits")));
}

TEST_F(ImageWidgetBehaviour, CommandsFromOtherThreadsRunAndAnswerOnTheGuiThread) {
  ASSERT_TRUE(widget.AttachDataFile(folder + "/quad.fits"));
  // Both entry points are called off the GUI thread; neither may reply there.
  std::thread other([this] {
    widget.CallProcessRemoteCommand("zoom", {"i"});
    widget.ProcessRemoteCommand("rotate", {"c"});
  });
  other.join();
  EXPECT_TRUE(replies.empty()) << "a command from another thread runs later, on the GUI thread";
  // This pumps events up to 100 times for 50 ms each, stopping once both replies have arrived, in
  // the order the commands were sent.
  for (int i = 0; i < 100 && replies.size() < 2; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"Scale: 2", "Rotation: 90"}));
  EXPECT_EQ(reply_threads, std::vector<QThread*>(2, widget.thread()));
}

TEST_F(ImageWidgetBehaviour, PictureFollowsCutsFlipsAndTheViewFollowsZoomAndRotation) {
  ASSERT_TRUE(widget.AttachDataFile(folder + "/quad.fits"));
  // Corners reads top left, top right, bottom left, bottom right. The upper-left quadrant is 500,
  // so 85; upper right 1500, so 255; lower left 0; lower right 1000, so 170.
  widget.SetMinMaxCuts();
  // The top of the picture is the upper half of the image: 500 and 1500; the bottom 0 and 1000.
  EXPECT_EQ(Corners(), (std::vector<int>{85, 255, 0, 170}));
  // The arguments set both flips absolutely rather than toggling them. (false, true) swaps left
  // and right, and the following (true, false) swaps only top and bottom.
  widget.FlipImage(false, true);
  EXPECT_EQ(Corners(), (std::vector<int>{255, 85, 170, 0}));
  widget.FlipImage(true, false);
  EXPECT_EQ(Corners(), (std::vector<int>{0, 170, 85, 255}));
  widget.FlipImage(false, false);
  // With cuts 500..1000, the left values 500 and 0 are at or below low and give 0. The right
  // values 1000 and 1500 are at or above high and give 255.
  widget.SetCutValues(500, 1000);
  EXPECT_EQ(Corners(), (std::vector<int>{0, 255, 0, 255}));

  widget.IncrementScale();
  EXPECT_EQ(widget.current_scale_factor, "2");
  EXPECT_EQ(widget.scaling_transform.m11(), 2.0);
  widget.RotateImage(90);
  // Clockwise on the screen: the picture's x axis points down.
  EXPECT_EQ(widget.rotation_transform.map(QPointF(1, 0)).toPoint(), QPoint(0, 1));
  const QTransform view = widget.findChild<VyxGraphicsView*>()->transform();
  // The view combines scale 2 with the 90 degree turn: the x unit vector goes to (0, 1) by
  // rotation alone and to (0, 2) in the view.
  EXPECT_EQ(view.map(QPointF(1, 0)).toPoint(), QPoint(0, 2));
}

TEST_F(ImageWidgetBehaviour, ColourMapFromTheViewersFolderColoursThePicture) {
  QFile map(top.filePath("red.cmap"));
  ASSERT_TRUE(map.open(QIODevice::WriteOnly));
  // Line i is "i/255 0 0", so red runs from 0 to 1 over 256 entries while green and blue stay 0.
  for (int i = 0; i < 256; ++i) {
    map.write(QString("%1 0 0\n").arg(i / 255.0).toUtf8());
  }
  map.close();
  ASSERT_TRUE(widget.AttachDataFile(folder + "/quad.fits"));
  widget.SetMinMaxCuts();
  // The directory is set before the map is chosen by name.
  widget.colourmap_directory = top.path();
  widget.set_default_colourmap("red");
  const QImage red = Picture();
  ASSERT_FALSE(red.isNull());
  // The mask drops the alpha byte. 1500 is the high cut, so it takes the last entry, red 255. 500
  // is a third of the 0..1500 range, which gives red 85, that is 0x55.
  EXPECT_EQ(red.pixel(red.width() - 1, 0) & 0xFFFFFF, 0xFF0000u);  // 1500, the top of the map
  EXPECT_EQ(red.pixel(0, 0) & 0xFFFFFF, 0x550000u);                  // 500, a third of it
}

TEST_F(ImageWidgetBehaviour, PointerImagesOfEveryTypeShowTheirValues) {
  auto check = [this](auto low, auto high) {
    using T = decltype(low);
    // Row-major with the first row at the bottom. The bottom row is low, high, high; the top row
    // is low, low, high.
    std::vector<T> pixels = {low, high, high, low, low, high};  // 3 x 2, first row at the bottom
    QSignalSpy shown(&widget, &VyxImageWidget::ImageChanged);
    widget.AttachImageFromPointer(pixels.data(), 3, 2);
    // The caller's buffer is zeroed after the hand-over, so the values read below must come from
    // the widget's own copy.
    pixels.assign(pixels.size(), T{});
    ASSERT_EQ(shown.size(), 1) << typeid(T).name();
    EXPECT_EQ(shown.at(0).at(0).toInt(), 3);
    EXPECT_EQ(shown.at(0).at(1).toInt(), 2);
    // Canvas row 0 is the image's top row.
    EXPECT_EQ(ValueAt(0.5, 1.5), double(low)) << typeid(T).name();
    EXPECT_EQ(ValueAt(1.5, 1.5), double(high)) << typeid(T).name();
    EXPECT_EQ(ValueAt(0.5, 0.5), double(low)) << typeid(T).name();
    EXPECT_EQ(ValueAt(2.5, 0.5), double(high)) << typeid(T).name();
  };
  // Each element type is given its extreme or near-extreme values, so any narrowing or clipping on
  // the way to the displayed value would show. 1e300 lies beyond float's range.
  check(uint8_t{3}, uint8_t{255});
  check(int16_t{-32768}, int16_t{32767});
  check(uint16_t{0}, uint16_t{65535});
  check(int32_t{-2000000000}, int32_t{2000000000});
  check(uint32_t{1}, uint32_t{4000000000u});
  check(-1.5f, 2.25f);
  check(-1e300, 1e300);
}

TEST_F(ImageWidgetBehaviour, PointerImagesThatCannotBeShownAreRefused) {
  std::vector<uint16_t> pixels(4, 7);
  QSignalSpy shown(&widget, &VyxImageWidget::ImageChanged);
  // This covers a null buffer, a zero width, a negative height and a size beyond the limit; none
  // of them may emit ImageChanged.
  widget.AttachImageFromPointer(static_cast<uint16_t*>(nullptr), 2, 2);
  widget.AttachImageFromPointer(pixels.data(), 0, 2);
  widget.AttachImageFromPointer(pixels.data(), 2, -1);
  widget.AttachImageFromPointer(pixels.data(), 65536, 65536);  // beyond the widget's limit
  EXPECT_EQ(shown.size(), 0);
  EXPECT_TRUE(Picture().isNull() || Picture().size().isEmpty());
}

TEST_F(ImageWidgetBehaviour, StreamStateFollowsAttachSamplesAndDetach) {
  // Expected sequence: attach reports ATTACHED, and the first sample reports RECEIVING. The second
  // sample adds nothing. Detaching an unknown name is ignored, and detaching cam1 reports
  // DETACHED. Every signal names cam1.
  QSignalSpy status(&widget, &VyxImageWidget::StreamStatusChanged);
  widget.AttachDataStream("cam1");
  std::vector<uint8_t> pixels(4, 1);
  widget.AttachImageFromPointer(pixels.data(), 2, 2);
  widget.AttachImageFromPointer(pixels.data(), 2, 2);
  widget.DetachDataStream("other");
  widget.DetachDataStream("cam1");
  std::vector<int> seen;
  for (const QList<QVariant>& signal : status) {
    EXPECT_EQ(signal.at(0).toString(), "cam1");
    seen.push_back(signal.at(1).value<ConnectionStatus>());
  }
  EXPECT_EQ(seen, (std::vector<int>{CONNECTION_ATTACHED, CONNECTION_RECEIVING, CONNECTION_DETACHED}));
}

TEST_F(ImageWidgetBehaviour, DocksDriveTheWidgetAndShowItsState) {
  VyxCutValuesWidget cuts;
  VyxFlipRotateWidget flips;
  VyxScaleButtonsWidget zoom;
  VyxCubeNavigationWidget layers;
  // The docks reach the widget only through these connections. CutValuesChanged and LayerChanged
  // feed the widget's state back into the dock labels.
  QObject::connect(&cuts, &VyxCutValuesWidget::CutValuesRequested, &widget, &VyxImageWidget::SetCutValues);
  QObject::connect(&cuts, &VyxCutValuesWidget::MinMaxCutsRequested, &widget, &VyxImageWidget::SetMinMaxCuts);
  QObject::connect(&widget, &VyxImageWidget::CutValuesChanged, &cuts, &VyxCutValuesWidget::CurrentCutValues);
  QObject::connect(&flips, &VyxFlipRotateWidget::FlipRequested, &widget, &VyxImageWidget::FlipImage);
  QObject::connect(&flips, &VyxFlipRotateWidget::RotateRequested, &widget, &VyxImageWidget::RotateImage);
  QObject::connect(&zoom, &VyxScaleButtonsWidget::ZoomInRequested, &widget, &VyxImageWidget::IncrementScale);
  QObject::connect(&layers, &VyxCubeNavigationWidget::IncrementLayerRequested, &widget,
                   &VyxImageWidget::IncrementLayer);
  QObject::connect(&layers, &VyxCubeNavigationWidget::JumpToLayerRequested, &widget, &VyxImageWidget::JumpToLayer);
  QObject::connect(&widget, &VyxImageWidget::LayerChanged, &layers, &VyxCubeNavigationWidget::CurrentLayer);

  ASSERT_TRUE(widget.AttachDataFile(folder + "/quad.fits"));
  cuts.set_default_low(500);
  cuts.set_default_high(1000);
  cuts.SwitchToUserCut();
  EXPECT_EQ(cuts.findChild<QLabel*>()->text(), "500 .. 1000");
  cuts.SwitchToMinMaxCut();
  EXPECT_EQ(cuts.findChild<QLabel*>()->text(), "0 .. 1500");
  flips.FlipHorizontal();
  // The min-max cuts from the step above are still in force, so the horizontal flip shows the left
  // and right halves swapped.
  EXPECT_EQ(Corners(), (std::vector<int>{255, 85, 170, 0}));
  flips.Rotate();
  EXPECT_EQ(widget.current_rotation_value, 90);
  zoom.ZoomIn();
  EXPECT_EQ(widget.current_scale_factor, "2");

  ASSERT_TRUE(widget.AttachDataFile(folder + "/cube.fits"));
  // Layer labels count from 1. After one increment, the second plane (index 1) reads 10.
  EXPECT_EQ(layers.findChild<QLabel*>()->text(), "1 / 3");
  layers.IncLayer();
  EXPECT_EQ(layers.findChild<QLabel*>()->text(), "2 / 3");
  EXPECT_EQ(ValueAt(0.5, 0.5), 10.0);
  layers.LastLayer();
  // LastLayer goes to plane 3. A further increment stays there, so the value read is 20.
  layers.IncLayer();  // stays on the last plane
  EXPECT_EQ(layers.findChild<QLabel*>()->text(), "3 / 3");
  EXPECT_EQ(ValueAt(0.5, 0.5), 20.0);
}

}  // namespace
