/*
 * Shows one image in a graphics view and keeps the dock widgets informed of its state through
 * signals. An image comes from a file plane, from a file's extensions joined into one, or from a
 * caller's pixel array. Each of these goes through the image library, and ShowRendered copies the
 * ARGB pixels the library renders into the scene's pixmap item. Scale and rotation live only in
 * the view transform, while flips, cuts and colour maps change the library's rendering and need a
 * Refresh. Remote commands are run by name on the GUI thread, and their text replies go out
 * through remote_response_signal.
 */
#include "VyxImageWidget.h"

#include "VyxGraphicsView.h"

#include "vyx/ImageHandling.h"
#include "vyx/ImageHandlingPixels.h"
#include "vyx/VyxLogger.h"

#include <QDir>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QMetaObject>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollBar>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Largest image a caller may hand over by pointer (pixels).
constexpr std::int64_t kMaxAttachedPixels = vyx::MAX_IMAGE_PIXELS;

// Severities passed with each message to the logger, which Log prefixes with the widget's name.
constexpr int kLogDebug = 1;
constexpr int kLogInfo = 2;
constexpr int kLogError = 4;

// Scale factors of the view when the viewer defines none.
const char* const kDefaultScaleFactors = "1/16,1/8,1/4,1/2,1,2,4,8,16";
// Side in screen pixels of the magnified picture.
constexpr int kMagnifiedSize = 200;

// The dynamic Qt property through which a viewer names the folder remote peers may load files from; without
// it remote peers may load nothing.
const char* const kRemoteFileFolder = "RemoteFileFolder";

// Joins words with single spaces and is used only to log a remote command's arguments. An empty
// list gives an empty string, and an empty first word adds no separator, since the test is on the
// text built so far.
std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

// Ten significant digits in 'g' style, so 1234.5 reads as 1234.5 and 1e-12 keeps its exponent.
std::string Number(double value) { return QString::number(value, 'g', 10).toStdString(); }

// Accepts only text that Qt reads as a double and that is also finite, so infinities and NaN are
// rejected along with unparsable text. *value is written even when the result is false.
bool ParseNumber(const std::string& text, double* value) {
  bool ok = false;
  *value = QString::fromStdString(text).toDouble(&ok);
  return ok && std::isfinite(*value);
}

}  // namespace

// State behind the widget's d pointer: the image library, the scene with its picture item, the
// source now shown, the data stream link and the remote command handlers. q points back to the
// widget for its signals and public fields.
struct VyxImageWidget::Private {
  explicit Private(VyxImageWidget* widget) : q(widget) {}

  VyxImageWidget* q;
  vyx::ImageHandling image_handling;
  // The widget's own renderer; overlay_rendering may be pointed elsewhere by the caller.
  VyxOverlayRendering* own_overlay_rendering = nullptr;
  VyxGraphicsView* view = nullptr;
  QGraphicsScene* scene = nullptr;
  // The rendered image; owned by the scene.
  QGraphicsPixmapItem* picture = nullptr;
  // The RGB32 copy of the library's pixels that the pixmap is built from. It is null when nothing
  // could be rendered, and MagnifyImage checks for that.
  QImage rendered;
  // What is shown: a file (its unit and plane), or pixels handed over by pointer.
  QString file_name;
  // unit and plane are what JumpToLayer reloads from file_name; both are 0 for pixels from a
  // pointer.
  int unit = 0;
  int plane = 0;
  // Set when the pixels came by pointer; there is then no file to reread planes from.
  bool from_pointer = false;
  QString data_stream_id;
  // The last status announced through StreamStatusChanged; it starts as detached.
  ConnectionStatus stream_status = CONNECTION_DETACHED;
  QString overlay_image_file;
  QMap<QString, VyxDialog*> dialogs;
  int rendering_plugin_id = 0;
  // While set, each click appends its "x,y" image coordinates to marked_positions;
  // EndMarkPositions joins them with ';'.
  bool marking_positions = false;
  QStringList marked_positions;

  // Both sides must be positive. A zero width or height counts as no image, and most handlers
  // return early on it.
  bool HasImage() { return image_handling.get_ImageWidth() > 0 && image_handling.get_ImageHeight() > 0; }

  void Log(int severity, const std::string& message) {
    vyx::VyxLogger::WriteToLogger(q->logger, severity, "VyxImageWidget: " + message);
  }

  /// Renders the image again and shows it, and tells the docks the new state.
  void Refresh() {
    // With no image, or when reprocessing fails, both the copy and the pixmap are cleared, so a
    // stale picture does not stay on screen.
    if (!HasImage() || !image_handling.ReprocessImage()) {
      rendered = QImage();
      picture->setPixmap(QPixmap());
      return;
    }
    ShowRendered();
  }

  /// Shows the image library's rendering as it stands (a load renders), and tells the docks the cut values.
  void ShowRendered() {
    // With the library's rotate flag set its output is transposed and the sides swap: a 300 x 200
    // image renders as 200 x 300.
    const int width = image_handling.get_RotateFlag() ? image_handling.get_ImageHeight()
                                                        : image_handling.get_ImageWidth();
    const int height = image_handling.get_RotateFlag() ? image_handling.get_ImageWidth()
                                                         : image_handling.get_ImageHeight();
    // The library's buffer is read as 4 bytes per pixel, row after row, with no gap between rows.
    const auto* argb = static_cast<const uchar*>(image_handling.get_ImageData());
    // Without rendered data the previous pixmap is left as it is.
    if (argb == nullptr) {
      return;
    }
    // Opaque, so the pixmap shares the picture's pixels instead of converting a copy of them. The old
    // pixmap goes first: the copy may then reuse the picture's memory.
    picture->setPixmap(QPixmap());
    // The copy is reallocated only when its size or format differs, so refreshes of the same image
    // reuse it.
    if (rendered.size() != QSize(width, height) || rendered.format() != QImage::Format_RGB32) {
      rendered = QImage(width, height, QImage::Format_RGB32);
    }
    for (int y = 0; y < height; ++y) {
      // Copied row by row through scanLine, which addresses the QImage's own rows. For a width of
      // 200, row y copies 800 bytes from offset y * 800.
      std::memcpy(rendered.scanLine(y), argb + std::ptrdiff_t(y) * width * 4, std::size_t(width) * 4);
    }
    picture->setPixmap(QPixmap::fromImage(rendered));
    // The scene rect follows the picture, so scrolling and centring cover exactly the image.
    scene->setSceneRect(picture->boundingRect());
    // Emitted on every successful show, so the cut dock also learns values that auto or min/max
    // cuts chose.
    emit q->CutValuesChanged(image_handling.get_CutLevelMin(), image_handling.get_CutLevelMax());
  }

  /// Applies scale and rotation to the view.
  void ApplyViewTransform() {
    // A scale text that does not parse to a positive value falls back to 1. For example, "1/4"
    // gives 0.25.
    float scale = q->ParseFractionString(q->current_scale_factor);
    if (!(scale > 0.0f)) {
      scale = 1.0f;
    }
    q->scaling_transform = QTransform::fromScale(scale, scale);
    q->rotation_transform = QTransform().rotate(q->current_rotation_value);
    // The view's whole transform is replaced, so each call rebuilds it from current_scale_factor
    // and current_rotation_value.
    view->setTransform(q->rotation_transform * q->scaling_transform);
  }

  /// After a new image: shows it and announces its size, cut values and planes.
  void Shown() {
    // The order matters: the picture must be in place before auto scaling measures its bounding
    // rect.
    ShowRendered();
    if (q->auto_scale) {
      q->SetImageScale(q->FindAutoScale());
    }
    emit q->ImageChanged(image_handling.get_ImageWidth(), image_handling.get_ImageHeight());
    // The plane count is reported as at least 1, so a single 2D image shows as plane 0 of 1.
    emit q->LayerChanged(plane, std::max(1, image_handling.get_NumberPlanes()));
  }

  bool LoadPlane(const QString& name, int unit_, int plane_) {
    // A name holding a NUL character is refused outright. On failure the widget's record of the
    // source keeps describing the previous image.
    if (name.contains(QChar(0)) || !image_handling.LoadFilePlane(name.toStdString(), unit_, plane_)) {
      return false;
    }
    file_name = name;
    unit = unit_;
    plane = plane_;
    from_pointer = false;
    Shown();
    return true;
  }

  // Checks run before the library sees the data. A null pointer, a side below 1, or a pixel count
  // that overflows 64 bits or exceeds kMaxAttachedPixels is refused and logged. For example,
  // 100000 x 100000 gives 10^10 pixels and is refused whenever that exceeds the limit.
  template <typename T>
  bool Attach(const T* pixels, int nx, int ny) {
    std::int64_t count = 0;
    if (pixels == nullptr || nx < 1 || ny < 1 || __builtin_mul_overflow(std::int64_t(nx), ny, &count) ||
        count > kMaxAttachedPixels) {
      Log(kLogError, "AttachImageFromPointer: refused image of " + std::to_string(nx) + " x " +
                         std::to_string(ny) + " pixels" + (pixels == nullptr ? " (no data)" : ""));
      return false;
    }
    if (!vyx::LoadPixels(image_handling, pixels, nx, ny)) {
      Log(kLogError, "AttachImageFromPointer: the image could not be shown");
      return false;
    }
    // The source is now the pointer. The file name is cleared, so layer jumps do nothing.
    file_name.clear();
    unit = 0;
    plane = 0;
    from_pointer = true;
    Shown();
    // Data arriving while a stream is attached marks the link as receiving. This is announced
    // once, until the status changes again.
    if (!data_stream_id.isEmpty() && stream_status != CONNECTION_RECEIVING) {
      SetStreamStatus(CONNECTION_RECEIVING);
    }
    return true;
  }

  // Always emits, even when the status is unchanged; Attach guards against repeats itself.
  void SetStreamStatus(ConnectionStatus status) {
    stream_status = status;
    emit q->StreamStatusChanged(data_stream_id, status);
  }

  /// The file named by a remote peer, inside the viewer's folder for remote files; empty (with the reason
  /// in `error`) when it is elsewhere, missing or not a file.
  QString RemoteFile(const std::string& name, std::string* error) {
    // An unset or empty property, or a folder that does not exist (canonicalPath then gives
    // empty), refuses every remote load.
    const QString folder = q->property(kRemoteFileFolder).toString();
    const QString root = folder.isEmpty() ? QString() : QDir(folder).canonicalPath();
    if (root.isEmpty()) {
      *error = "no folder for remote files";
      return {};
    }
    const QString requested = QString::fromStdString(name);
    if (requested.isEmpty() || requested.contains(QChar(0))) {
      *error = "no file name";
      return {};
    }
    // Links are resolved first: a link inside the folder to a file elsewhere is refused too.
    const QFileInfo info(QDir(root).filePath(requested));
    // canonicalFilePath is empty for a missing file. It also resolves '..' segments, and an
    // absolute name replaces root in filePath; the prefix test below catches both.
    const QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty() || !QFileInfo(resolved).isFile()) {
      *error = "no such file: " + name;
      return {};
    }
    // Compared with a trailing slash, so a sibling such as /data/remote2/x.fits does not pass as
    // inside /data/remote.
    if (!resolved.startsWith(root + "/")) {
      *error = "file outside the folder for remote files: " + name;
      return {};
    }
    return resolved;
  }

  // Accepts "name", "name[3]" or "name" followed by "3", and a second argument overrides an index
  // in brackets. "img.fits[2]" loads unit 2, plane 0 of img.fits, while "img.fits[2]" with "5"
  // loads unit 5.
  std::string RemoteLoad(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments.size() > 2) {
      return "Error: load needs a file name (and an HDU index)";
    }
    std::string name = arguments[0];
    int hdu = 0;
    std::string index;
    // Compiled once. The greedy first group keeps everything before the last bracketed number at
    // the end.
    static const QRegularExpression suffix(R"(^(.*)\[(\d+)\]$)");
    const QRegularExpressionMatch match = suffix.match(QString::fromStdString(name));
    if (match.hasMatch()) {
      name = match.captured(1).toStdString();
      index = match.captured(2).toStdString();
    }
    if (arguments.size() == 2) {
      index = arguments[1];
    }
    if (!index.empty()) {
      bool ok = false;
      hdu = QString::fromStdString(index).toInt(&ok);
      // Non-numeric or negative indexes are refused. Digits taken from the pattern are never
      // negative, but a second argument may be.
      if (!ok || hdu < 0) {
        return "Error: bad HDU index: " + index;
      }
    }
    std::string error;
    const QString path = RemoteFile(name, &error);
    if (path.isEmpty()) {
      return "Error: " + error;
    }
    // The canonical path is loaded, so file_name records it rather than the peer's text.
    if (!LoadPlane(path, hdu, 0)) {
      return "Error: cannot load " + name + (hdu != 0 ? "[" + std::to_string(hdu) + "]" : "");
    }
    // The reply gives the loaded image's width x height.
    return "Loaded " + name + ": " + std::to_string(image_handling.get_ImageWidth()) + " x " +
           std::to_string(image_handling.get_ImageHeight());
  }

  // Lists the readable files with these suffixes directly in the folder, without subfolders. Names
  // come one per line, sorted by name, and an empty folder gives an empty reply.
  std::string RemoteList() {
    const QString folder = q->property(kRemoteFileFolder).toString();
    const QString root = folder.isEmpty() ? QString() : QDir(folder).canonicalPath();
    if (root.isEmpty()) {
      return "Error: no folder for remote files";
    }
    const QStringList names =
        QDir(root).entryList({"*.fits", "*.fit", "*.fts", "*.FITS"}, QDir::Files | QDir::Readable, QDir::Name);
    return names.join('\n').toStdString();
  }

  std::string CutsReply() {
    return "Cut values: " + Number(image_handling.get_CutLevelMin()) + " " + Number(image_handling.get_CutLevelMax());
  }

  // Each form goes through the public setter, so the docks get the same signals as for a user's
  // change, and the reply reads the library's cuts afterwards. "cuts 10 200" sets 10 to 200, while
  // "cuts 200 10" is refused.
  std::string RemoteCuts(const std::vector<std::string>& arguments) {
    if (!HasImage()) {
      return "Error: no image";
    }
    double low = 0.0;
    double high = 0.0;
    if (arguments.size() == 1 && arguments[0] == "auto") {
      q->SetAutoCuts();
    } else if (arguments.size() == 1 && arguments[0] == "minmax") {
      q->SetMinMaxCuts();
    } else if (arguments.size() == 2 && ParseNumber(arguments[0], &low) && ParseNumber(arguments[1], &high) &&
               low < high) {
      q->SetCutValues(low, high);
    } else {
      return "Error: cuts needs auto, minmax, or low and high values (low below high)";
    }
    return CutsReply();
  }

  // Steps through the sorted scale factor pool. At either end the scale stays where it is, and the
  // reply repeats it.
  std::string RemoteZoom(const std::vector<std::string>& arguments) {
    const std::string how = arguments.size() == 1 ? arguments[0] : "";
    if (how == "i") {
      q->IncrementScale();
    } else if (how == "o") {
      q->DecrementScale();
    } else if (how == "d") {
      q->SetToDefaultScale();
    } else {
      return "Error: zoom needs i (in), o (out) or d (default scale)";
    }
    return "Scale: " + q->current_scale_factor.toStdString();
  }

  // Toggles one axis from the library's current flags and passes both to FlipImage, so the other
  // axis keeps its state.
  std::string RemoteFlip(const std::vector<std::string>& arguments) {
    const std::string axis = arguments.size() == 1 ? arguments[0] : "";
    bool vertical = image_handling.get_FlipYFlag();
    bool horizontal = image_handling.get_FlipXFlag();
    if (axis == "h") {
      horizontal = !horizontal;
    } else if (axis == "v") {
      vertical = !vertical;
    } else {
      return "Error: flip needs h (horizontal) or v (vertical)";
    }
    q->FlipImage(vertical, horizontal);
    return std::string("Flip: horizontal ") + (horizontal ? "on" : "off") + ", vertical " + (vertical ? "on" : "off");
  }

  // The reply gives the view's rotation in degrees after the turn, from 0 to 270.
  std::string RemoteRotate(const std::vector<std::string>& arguments) {
    const std::string direction = arguments.size() == 1 ? arguments[0] : "";
    if (direction == "c") {
      q->RotateImage(90);
    } else if (direction == "a") {
      q->RotateImage(-90);
    } else {
      return "Error: rotate needs c (clockwise) or a (anticlockwise)";
    }
    return "Rotation: " + std::to_string(q->current_rotation_value);
  }
};

// The widget's own overlay renderer is made first, and it is used until a caller points
// overlay_rendering elsewhere.
VyxImageWidget::VyxImageWidget(QWidget* parent)
    : VyxWidget(parent), overlay_rendering(nullptr), use_open_gl(false), use_antialiasing(false),
      auto_scale(false), default_scale_factor("1"), no_wait_new_data(false), show_scrollbars(true),
      current_rotation_value(0), current_scale_factor("1"), selected_scale_factor("1"), last_magnify_x(0),
      last_magnify_y(0), define_scale_factor(kDefaultScaleFactors), logger(nullptr), d(new Private(this)) {
  d->own_overlay_rendering = new VyxOverlayRendering;
  overlay_rendering = d->own_overlay_rendering;
  d->scene = new QGraphicsScene(this);
  d->picture = new QGraphicsPixmapItem;
  d->picture->setZValue(-1);  // below the overlays
  d->scene->addItem(d->picture);
  d->view = new VyxGraphicsView(this);
  d->view->setScene(d->scene);
  // Anchoring to the view centre keeps the middle of the visible part in place when the scale or
  // rotation changes.
  d->view->setTransformationAnchor(QGraphicsView::AnchorViewCenter);
  setWidget(d->view);
  // Fills scale_factor_pool from define_scale_factor, so zooming works before any viewer sets its
  // own list.
  ReadScaleFactors();
  QObject::connect(d->view, &VyxGraphicsView::CursorPositionChanged, this, &VyxImageWidget::CursorPosition);
  // A wheel request of n steps zooms n times, in for positive n and out for negative n; 0 does
  // nothing.
  QObject::connect(d->view, &VyxGraphicsView::ZoomRequested, this, [this](int steps) {
    for (int i = 0; i < std::abs(steps); ++i) {
      steps > 0 ? IncrementScale() : DecrementScale();
    }
  });
}

VyxImageWidget::~VyxImageWidget() {
  // The scene goes first: it holds the overlay's elements, which the overlay deletes.
  delete d->view;
  delete d->scene;
  delete d->own_overlay_rendering;
  delete d;
}

// ---------------------------------------------------------------- data sources and images

bool VyxImageWidget::AttachDataFile(QString filename, bool /*open_single*/) {
  // Always opens unit 0, plane 0; the second flag is not read.
  return d->LoadPlane(filename, 0, 0);
}

void VyxImageWidget::AttachDataStream(QString data_stream_id) {
  // The id is recorded before the library is told, so StreamStatusChanged carries it.
  d->data_stream_id = data_stream_id;
  d->image_handling.AttachDataStream(data_stream_id.toStdString());
  d->SetStreamStatus(CONNECTION_ATTACHED);
}

void VyxImageWidget::DetachDataStream(QString data_stream_id) {
  // Only the stream now attached can be detached; an empty or different id is ignored.
  if (data_stream_id.isEmpty() || d->data_stream_id != data_stream_id) {
    return;
  }
  d->image_handling.DetachDataStream(data_stream_id.toStdString());
  d->SetStreamStatus(CONNECTION_DETACHED);
  d->data_stream_id.clear();
}

void VyxImageWidget::DetachStream() { DetachDataStream(d->data_stream_id); }
// Only records the id. Nothing is attached and no status is announced.
void VyxImageWidget::LastBrokerConnection(QString data_stream_id) { d->data_stream_id = data_stream_id; }

void VyxImageWidget::AttachImageExtensionsAsOne(QString filename) {
  // Uses the same bookkeeping as LoadPlane. A failure leaves the previous source recorded and is
  // not logged.
  if (!filename.contains(QChar(0)) && d->image_handling.LoadImageExtensionsAsOne(filename.toStdString())) {
    d->file_name = filename;
    d->unit = 0;
    d->plane = 0;
    d->from_pointer = false;
    d->Shown();
  }
}

// Only reports: the units the library found without image data are logged at info level, as in
// "units without an image: 2, 5".
void VyxImageWidget::CheckInvalidImageHDUs() {
  const std::vector<int> invalid = d->image_handling.get_invalid_image_hdus();
  if (!invalid.empty()) {
    std::string units;
    for (int unit : invalid) {
      units += (units.empty() ? "" : ", ") + std::to_string(unit);
    }
    d->Log(kLogInfo, "units without an image: " + units);
  }
}

// Every AttachImageFromPointer overload funnels into this, and Attach checks the size before
// LoadPixels hands the pixels to the library.
template <typename T>
void VyxImageWidget::AttachPixels(const T* new_image_data, int nx, int ny) {
  d->Attach(new_image_data, nx, ny);
}

void VyxImageWidget::AttachImageFromPointer(double* new_image_data, int nx, int ny) {
  AttachPixels(new_image_data, nx, ny);
}
void VyxImageWidget::AttachImageFromPointer(float* new_image_data, int nx, int ny) {
  AttachPixels(new_image_data, nx, ny);
}
void VyxImageWidget::AttachImageFromPointer(int16_t* new_image_data, int nx, int ny) {
  AttachPixels(new_image_data, nx, ny);
}
void VyxImageWidget::AttachImageFromPointer(int32_t* new_image_data, int nx, int ny) {
  AttachPixels(new_image_data, nx, ny);
}
void VyxImageWidget::AttachImageFromPointer(uint16_t* new_image_data, int nx, int ny) {
  AttachPixels(new_image_data, nx, ny);
}
void VyxImageWidget::AttachImageFromPointer(uint32_t* new_image_data, int nx, int ny) {
  AttachPixels(new_image_data, nx, ny);
}
void VyxImageWidget::AttachImageFromPointer(uint8_t* new_image_data, int nx, int ny) {
  AttachPixels(new_image_data, nx, ny);
}

void VyxImageWidget::HandleNewDataEvent() {}
void VyxImageWidget::HandleNewBoostDataEvent() {}
void VyxImageWidget::SetNoWaitNewData(bool no_wait_flag) { no_wait_new_data = no_wait_flag; }
void VyxImageWidget::ActivateTimestampDisplay() {}
void VyxImageWidget::UpdateThumbnailImages() {}

// ---------------------------------------------------------------- remote control

void VyxImageWidget::ProcessRemoteCommand(std::string command_name, std::vector<std::string> command_arguments) {
  if (QThread::currentThread() != thread()) {
    // The command touches widgets: it runs on the GUI thread. The caller does not wait for it, so a caller
    // holding a lock the GUI thread needs (the interpreter's) cannot deadlock with it.
    CallProcessRemoteCommand(std::move(command_name), std::move(command_arguments));
    return;
  }
  // On the GUI thread the command runs at once, and its reply is emitted before this returns.
  EmitRemoteResponse(RunRemoteCommand(command_name, command_arguments));
}

void VyxImageWidget::CallProcessRemoteCommand(std::string command_name,
                                              std::vector<std::string> command_arguments) {
  // The lambda holds its own moved copies of the name and arguments. The queued call re-enters
  // ProcessRemoteCommand, which then runs the command on the widget's thread.
  QMetaObject::invokeMethod(
      this,
      [this, command_name = std::move(command_name), command_arguments = std::move(command_arguments)] {
        ProcessRemoteCommand(command_name, command_arguments);
      },
      Qt::QueuedConnection);
}

// Dispatches by exact, case-sensitive name. Each handler returns the reply text, and a handler's
// errors begin with "Error:".
std::string VyxImageWidget::RunRemoteCommand(const std::string& command_name,
                                             const std::vector<std::string>& command_arguments) {
  d->Log(kLogDebug, "remote command " + command_name + " " + Join(command_arguments));
  if (command_name == "load") {
    return d->RemoteLoad(command_arguments);
  }
  if (command_name == "cuts") {
    return d->RemoteCuts(command_arguments);
  }
  if (command_name == "zoom") {
    return d->RemoteZoom(command_arguments);
  }
  if (command_name == "flip") {
    return d->RemoteFlip(command_arguments);
  }
  if (command_name == "rotate") {
    return d->RemoteRotate(command_arguments);
  }
  if (command_name == "list") {
    return d->RemoteList();
  }
  return "Unknown command: " + command_name;
}

void VyxImageWidget::EmitRemoteResponse(const std::string& reply) {
  // The reply is queued when this is called off the GUI thread, so listeners always receive it on
  // the widget's thread.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, reply] { remote_response_signal(reply); }, Qt::QueuedConnection);
    return;
  }
  remote_response_signal(reply);
}

// ---------------------------------------------------------------- coordinates, scale, layers, view

void VyxImageWidget::ConvertCanvasToImage(double x_canvas, double y_canvas, double* x_image, double* y_image) {
  // Either output pointer may be null; only the non-null ones are written.
  double x = 0.0;
  double y = 0.0;
  d->image_handling.ConvertCanvasToImage(x_canvas, y_canvas, &x, &y);
  if (x_image != nullptr) {
    *x_image = x;
  }
  if (y_image != nullptr) {
    *y_image = y;
  }
}

void VyxImageWidget::ConvertImageToCanvas(double x_image, double y_image, double* x_canvas, double* y_canvas) {
  double x = 0.0;
  double y = 0.0;
  d->image_handling.ConvertImageToCanvas(x_image, y_image, &x, &y);
  if (x_canvas != nullptr) {
    *x_canvas = x;
  }
  if (y_canvas != nullptr) {
    *y_canvas = y;
  }
}

// The position is the view's: picture pixel n spans n to n + 1, while canvas coordinates count pixel
// centres.
void VyxImageWidget::CursorPosition(double x, double y, bool mouse_clicked) {
  if (!d->HasImage() || !d->picture->boundingRect().contains(x, y)) {
    return;
  }
  double x_image = 0.0;
  double y_image = 0.0;
  // Shifted by half a pixel into canvas coordinates. For example, view x 10.7 lies in picture
  // pixel 10 and becomes canvas 10.2.
  const double value = d->image_handling.ImagePixelFromCanvas(x - 0.5, y - 0.5, &x_image, &y_image);
  double alpha = 0.0;
  double delta = 0.0;
  QString ra;
  QString dec;
  // Without world coordinates for the point, ra and dec stay empty strings in the signal.
  if (d->image_handling.WorldCoordinatesDegreesFromImage(x_image, y_image, &alpha, &delta)) {
    ra = QString::number(alpha, 'f', 6);
    dec = QString::number(delta, 'f', 6);
  }
  emit CursorInfoChanged(x_image, y_image, value, ra, dec);
  if (d->marking_positions && mouse_clicked) {
    d->marked_positions << QString("%1,%2").arg(x_image).arg(y_image);
  }
}

// The fractions are clamped to 0..1, so 0.5, 0.5 centres the view on the middle of the image.
void VyxImageWidget::UpdatePosition(double scroll_fraction_x, double scroll_fraction_y) {
  if (!d->HasImage()) {
    return;
  }
  const QRectF area = d->picture->boundingRect();
  d->view->centerOn(area.left() + std::clamp(scroll_fraction_x, 0.0, 1.0) * area.width(),
                    area.top() + std::clamp(scroll_fraction_y, 0.0, 1.0) * area.height());
}

// Steps relative to the current plane, and JumpToLayer clamps the result.
void VyxImageWidget::DecrementLayer(int dec) { JumpToLayer(d->plane - dec); }
void VyxImageWidget::IncrementLayer(int inc) { JumpToLayer(d->plane + inc); }

void VyxImageWidget::JumpToLayer(int num) {
  const int planes = d->image_handling.get_NumberPlanes();
  // A layer jump needs a file to reread, so images from a pointer and files with one plane are
  // left alone.
  if (d->from_pointer || d->file_name.isEmpty() || planes <= 1) {
    return;
  }
  // The unit is kept, and out-of-range requests land on the first or last plane. Plane 12 of a
  // 10-plane cube loads plane 9.
  d->LoadPlane(d->file_name, d->unit, std::clamp(num, 0, planes - 1));
}

// Walks the factors from the largest down and takes the first one below the current scale, such as
// 1/2 from 1. At the smallest factor nothing changes.
void VyxImageWidget::DecrementScale() {
  const QList<QString> names = SortedScaleFactors(scale_factor_pool);
  const float current = ParseFractionString(current_scale_factor);
  for (auto it = names.crbegin(); it != names.crend(); ++it) {
    if (scale_factor_pool.value(*it) < current) {
      SetImageScale(*it);
      return;
    }
  }
}

// Walks the factors from the smallest up and takes the first one above the current scale. At the
// largest factor nothing changes.
void VyxImageWidget::IncrementScale() {
  const QList<QString> names = SortedScaleFactors(scale_factor_pool);
  const float current = ParseFractionString(current_scale_factor);
  for (const QString& name : names) {
    if (scale_factor_pool.value(name) > current) {
      SetImageScale(name);
      return;
    }
  }
}

// Picks the largest pool factor at which the rotated picture fits the viewport, or the smallest
// factor if none fits. A 2000 x 1000 image in an 800 x 600 viewport gives a fit of 0.4, so 1/4
// beats 1/2 in the default list.
QString VyxImageWidget::FindAutoScale() {
  if (!d->HasImage() || scale_factor_pool.isEmpty()) {
    return current_scale_factor;
  }
  // Mapping through the rotation swaps the sides after a quarter turn, so the fit uses the picture
  // as it appears on screen.
  const QRectF area = rotation_transform.mapRect(d->picture->boundingRect());
  const QSize room = d->view->viewport()->size();
  const double fit = std::min(room.width() / area.width(), room.height() / area.height());
  const QList<QString> names = SortedScaleFactors(scale_factor_pool);
  QString best = names.first();
  for (const QString& name : names) {
    if (scale_factor_pool.value(name) <= fit) {
      best = name;
    }
  }
  return best;
}

// Entries that do not parse to a positive value are dropped. Names are stored trimmed, so " 1/2"
// and "1/2" become one entry.
void VyxImageWidget::ReadScaleFactors() {
  scale_factor_pool.clear();
  for (const QString& name : define_scale_factor.split(',', Qt::SkipEmptyParts)) {
    const float value = ParseFractionString(name.trimmed());
    if (value > 0.0f) {
      scale_factor_pool.insert(name.trimmed(), value);
    }
  }
}

void VyxImageWidget::ScaleFactorForNewImage() {
  if (auto_scale) {
    SetImageScale(FindAutoScale());
  }
}

void VyxImageWidget::SelectNewScale(QString next_scale) {
  selected_scale_factor = next_scale;
  SetImageScale(next_scale);
}

void VyxImageWidget::SetAutoScaleState(bool new_auto_scale_state) {
  auto_scale = new_auto_scale_state;
  ScaleFactorForNewImage();
}

// An unparsable or non-positive factor is logged and ignored, and the current scale stays.
void VyxImageWidget::SetImageScale(QString image_scale) {
  if (!(ParseFractionString(image_scale) > 0.0f)) {
    d->Log(kLogError, "not a scale factor: " + image_scale.toStdString());
    return;
  }
  current_scale_factor = image_scale;
  d->ApplyViewTransform();
  emit ScaleChanged(image_scale);
}

void VyxImageWidget::SetToDefaultScale() { SetImageScale(default_scale_factor); }

// Orders the names by value. stable_sort keeps names of equal value, such as "2" and "4/2", in the
// map's key order.
QList<QString> VyxImageWidget::SortedScaleFactors(QMap<QString, float> scale_map) {
  QList<QString> names = scale_map.keys();
  std::stable_sort(names.begin(), names.end(),
                   [&](const QString& a, const QString& b) { return scale_map.value(a) < scale_map.value(b); });
  return names;
}

// Accepts "a" or "a/b". More than one slash, a bad number or a zero denominator gives 0, which
// callers treat as invalid. "1/8" gives 0.125, and "1/0" gives 0.
float VyxImageWidget::ParseFractionString(QString fraction_str) {
  const QStringList parts = fraction_str.split('/');
  bool ok_numerator = false;
  bool ok_denominator = true;
  const float numerator = parts.value(0).toFloat(&ok_numerator);
  const float denominator = parts.size() == 2 ? parts.at(1).toFloat(&ok_denominator) : 1.0f;
  if (parts.size() > 2 || !ok_numerator || !ok_denominator || denominator == 0.0f) {
    return 0.0f;
  }
  return numerator / denominator;
}

// A vertical flip turns the image upside down, a horizontal one mirrors it left to right.
void VyxImageWidget::FlipImage(bool vertical_axis, bool horizontal_axis) {
  // The library's Y flag carries the vertical flip and its X flag the horizontal one. Both are set
  // on each call, and then the image is rendered again.
  d->image_handling.set_FlipYFlag(vertical_axis);
  d->image_handling.set_FlipXFlag(horizontal_axis);
  d->Refresh();
}

// Positive angles turn the picture clockwise on the screen; the view turns in steps of a quarter.
void VyxImageWidget::RotateImage(int rotation_angle) {
  // Rounded to whole quarter turns and kept within 0..359. -90 from 0 gives 270, and 100 counts as
  // one quarter.
  const int quarters = static_cast<int>(std::lround(rotation_angle / 90.0));
  current_rotation_value = ((current_rotation_value + 90 * quarters) % 360 + 360) % 360;
  d->ApplyViewTransform();
}

void VyxImageWidget::MagnifyImage(int x, int y, bool pick_mode) {
  // The position is stored even without a picture, so a later factor change magnifies the same
  // spot.
  last_magnify_x = x;
  last_magnify_y = y;
  if (d->rendered.isNull()) {
    return;
  }
  const QString factor_text = pick_mode ? current_pick_object_magnification_factor : current_magnification_factor;
  // An empty factor falls back to 4, and the next line treats factors below 1 as 1.
  const float factor = ParseFractionString(factor_text.isEmpty() ? QString("4") : factor_text);
  // The cut-out shrinks as the factor grows: factor 4 copies 50 x 50 pixels around the point and
  // scales them up to 200 x 200.
  const int side = std::max(1, static_cast<int>(kMagnifiedSize / std::max(factor, 1.0f)));
  // QImage::copy fills the area outside the picture instead of failing, so points near an edge
  // still give a full square.
  const QImage part = d->rendered.copy(x - side / 2, y - side / 2, side, side);
  emit MagnifiedImageChanged(part.scaled(kMagnifiedSize, kMagnifiedSize, Qt::KeepAspectRatio, Qt::FastTransformation));
}

// The second argument is not read.
void VyxImageWidget::MagnifyImageWithFactor(QString mag_factor_str, int, int x, int y) {
  current_magnification_factor = mag_factor_str;
  MagnifyImage(x, y);
}

void VyxImageWidget::SetMagnificationFactor(QString magnification_factor) {
  current_magnification_factor = magnification_factor;
  MagnifyImage(last_magnify_x, last_magnify_y);
}

void VyxImageWidget::SetActiveRenderingPlugin(int rendering_plugin_id) {
  d->rendering_plugin_id = rendering_plugin_id;
}

// ---------------------------------------------------------------- cuts and colour

void VyxImageWidget::ChangeContrast(vyx::colorMap_t, vyx::colorMap_t, std::array<unsigned int, 256>,
                                    std::array<unsigned int, 256>) {}

void VyxImageWidget::CutLevelChanged() { d->Refresh(); }

void VyxImageWidget::SetAutoCuts() {
  // The cut type is set even when applying fails; only a successful apply renders the image again.
  d->image_handling.set_CutLevelType(vyx::ImageHandling::AUTO);
  if (d->image_handling.ApplyCutLevelsAuto()) {
    d->Refresh();
  }
}

void VyxImageWidget::SetMinMaxCuts() {
  d->image_handling.set_CutLevelType(vyx::ImageHandling::MINMAX);
  if (d->image_handling.ApplyCutLevelsMinMax()) {
    d->Refresh();
  }
}

void VyxImageWidget::SetCutValues(double low, double high) {
  // The image is rendered again only when the library accepts the values.
  if (d->image_handling.ApplyCutLevelsManual(low, high)) {
    d->Refresh();
  }
}

void VyxImageWidget::RestoreColourmap() {
  // Needs a default colour map name, so an empty name does nothing.
  if (!default_colourmap.isEmpty() && d->image_handling.LoadActualColorMap(default_colourmap.toStdString())) {
    d->Refresh();
  }
}

// ---------------------------------------------------------------- measurements, overlays and graphics

void VyxImageWidget::CalculateDistanceLine(QPointF, QPointF) {}
void VyxImageWidget::CalculateHistogramReferenceLine(QPointF, QPointF) {}
void VyxImageWidget::CalculatePickStatistics(PickMode, double, double, double, QString, QString) {}
void VyxImageWidget::GetTabularRegion(double, double) {}
void VyxImageWidget::StatisticRectangle(double, double, double, double) {}
void VyxImageWidget::UpdateAllStatistics() {}
void VyxImageWidget::SlitElement(double, double, double, double, double, double) {}

void VyxImageWidget::GraphicalElement(double x1, double y1, double x2, double y2, QString draw_mode) {
  // Drawn with the current overlay_properties through whichever renderer is active.
  Renderer()->AddGraphicalElement(overlay_properties, x1, y1, x2, y2, draw_mode);
}

void VyxImageWidget::GraphicalTextElement(double x1, double y1, double x2, double y2, QString draw_mode,
                                          QString text) {
  Renderer()->AddGraphicalElement(overlay_properties, x1, y1, x2, y2, draw_mode, text);
}

void VyxImageWidget::GraphicsControlCheckTaggedItems(VyxGraphicalOverlay* overlay, QString tag, bool flag) {
  // Applies the show or hide flag to the tagged elements of every type; a null overlay is ignored.
  if (overlay != nullptr) {
    overlay->SetShowHideFlags(VYX_OVERLAY_ALL, flag, tag);
  }
}

VyxOverlayRendering* VyxImageWidget::GetOverlayRendering() { return overlay_rendering; }

VyxOverlayRendering* VyxImageWidget::Renderer() {
  // Falls back to the widget's own renderer when a caller has cleared overlay_rendering.
  return overlay_rendering != nullptr ? overlay_rendering : d->own_overlay_rendering;
}

QString VyxImageWidget::LoadOverlayFile(QString startup_overlay_file, bool) {
  QString error_msg;
  // The widget's object name goes to the renderer along with the file. The reply is whatever error
  // text the renderer wrote, or empty if it wrote none.
  Renderer()->LoadOverlayFile(startup_overlay_file, objectName().toStdString(), error_msg);
  return error_msg;
}

void VyxImageWidget::SetOverlayImageFile(QString overlay_file) { d->overlay_image_file = overlay_file; }
void VyxImageWidget::RedrawOverlay() { Renderer()->RedrawOverlay(d->scene); }
void VyxImageWidget::ReloadGraphicsItem() { RedrawOverlay(); }
void VyxImageWidget::RemoveAllItemsFromScene() { Renderer()->RemoveGraphicalElements("all"); }
void VyxImageWidget::RemoveAllOverlayItemsFromScene() { Renderer()->RemoveGraphicalElements("all"); }

void VyxImageWidget::MarkPositions() {
  d->marking_positions = true;
  // Starting a new run discards the marks from any earlier run.
  d->marked_positions.clear();
}

QString VyxImageWidget::EndMarkPositions() {
  d->marking_positions = false;
  // For example, two clicks give "12.5,30;40,7.25".
  return d->marked_positions.join(';');
}

// ---------------------------------------------------------------- dialogs

void VyxImageWidget::CloseAllDialogs() {
  for (VyxDialog* dialog : std::as_const(d->dialogs)) {
    // Null entries in the map are skipped.
    if (dialog != nullptr) {
      dialog->close();
    }
  }
}

QString VyxImageWidget::FetchDialogName(QString dialog_id) {
  VyxDialog* dialog = d->dialogs.value(dialog_id);
  // An unknown id gives a null dialog and so an empty name.
  return dialog != nullptr ? dialog->GetDialogName() : QString();
}

void VyxImageWidget::InitializeDialogMap(QMap<QString, VyxDialog*> insert_map) {
  // Entries whose ids are already present are replaced by those of the new map.
  d->dialogs.insert(insert_map);
}

void VyxImageWidget::DialogParameterChanged(QString, QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedBias(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedColourmapDialog(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedCutValues(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedDataStream(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedDistance(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedGraphicalElements(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedGraphicsControl(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedHDU(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedMagnification(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedMonitorSamples(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedPVCM(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedPickObject(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedReferenceLine(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedScaleRotateCutValues(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedSlit(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedStatistic(QString, QVariant) {}
void VyxImageWidget::DialogParameterChangedTabularRegion(QString, QVariant) {}
void VyxImageWidget::SetInitialDialogParameters(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersBiasDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersBinaryTableDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersColourmapDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersCutValuesDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersDataStreamDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersDistanceDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersFITSHeaderDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersGraphicalDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersGraphicsControl(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersHDUDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersMagnificationDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersMetadataSampleDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersMonitorSamplesDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersPVCMDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersPickObjectDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersReferenceLineDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersScaleRotateCutValuesDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersStatisticDialog(VyxDialog*, QString) {}
void VyxImageWidget::SetInitialDialogParametersTabularRegionDialog(VyxDialog*, QString) {}

// ---------------------------------------------------------------- accessors

bool VyxImageWidget::get_auto_scale() { return auto_scale; }
// Only stores the flag. Unlike SetAutoScaleState, auto scaling then takes effect at the next new
// image or resize.
void VyxImageWidget::set_auto_scale(bool scale) { auto_scale = scale; }
QString VyxImageWidget::get_default_bias_image() { return default_bias_image; }
void VyxImageWidget::set_default_bias_image(QString set_bias_image) { default_bias_image = set_bias_image; }
QString VyxImageWidget::get_default_colourmap() { return default_colourmap; }

// Loads the map by name, from colourmap_directory when one is set. The name is kept either way,
// but the image is rendered again only if loading succeeded.
void VyxImageWidget::set_default_colourmap(QString new_default_colourmap) {
  default_colourmap = new_default_colourmap;
  const std::string name = new_default_colourmap.toStdString();
  const bool loaded = colourmap_directory.isEmpty()
                          ? d->image_handling.LoadActualColorMap(name)
                          : d->image_handling.LoadColorMaps(colourmap_directory.toStdString(), name);
  if (loaded) {
    d->Refresh();
  }
}

QString VyxImageWidget::get_default_scale_factor() { return default_scale_factor; }

void VyxImageWidget::set_default_scale_factor(QString new_default_scale_factor) {
  // Only stored; SetToDefaultScale applies it.
  default_scale_factor = new_default_scale_factor;
}

QString VyxImageWidget::get_define_scale_factor() { return define_scale_factor; }
void VyxImageWidget::set_define_scale_factor(QString new_values) {
  // The pool is rebuilt at once, and current_scale_factor is kept even if it is no longer in the
  // list.
  define_scale_factor = new_values;
  ReadScaleFactors();
}
QString VyxImageWidget::get_list_context_menu() { return list_context_menu; }

void VyxImageWidget::set_list_context_menu(QString new_list_context_menu) {
  list_context_menu = new_list_context_menu;
}

QString VyxImageWidget::get_list_dialogs_menu() { return list_dialogs_menu; }

void VyxImageWidget::set_list_dialogs_menu(QString new_list_dialogs_menu) {
  list_dialogs_menu = new_list_dialogs_menu;
}

bool VyxImageWidget::get_show_scrollbars() { return show_scrollbars; }
void VyxImageWidget::set_show_scrollbars(bool set_show_scrollbars_) { show_scrollbars = set_show_scrollbars_; }
bool VyxImageWidget::get_use_antialiasing() { return use_antialiasing; }
void VyxImageWidget::set_use_antialiasing(bool antialiasing) { use_antialiasing = antialiasing; }
bool VyxImageWidget::get_use_open_gl() { return use_open_gl; }
void VyxImageWidget::set_use_open_gl(bool open_gl) { use_open_gl = open_gl; }
VyxGraphicalOverlay* VyxImageWidget::get_graphical_overlay() { return Renderer()->GetGraphicalOverlay(); }
VyxGraphicalElementProperties VyxImageWidget::get_overlay_properties() { return overlay_properties; }

void VyxImageWidget::set_logger(vyx::VyxLogger* in_logger) {
  logger = in_logger;
  // The library gets the same logger, so its messages go to the same place.
  d->image_handling.set_logger(in_logger);
}

bool VyxImageWidget::eventFilter(QObject* obj, QEvent* event) { return VyxWidget::eventFilter(obj, event); }
void VyxImageWidget::resizeEvent(QResizeEvent* event) {
  VyxWidget::resizeEvent(event);
  // Each resize refits the scale when auto scaling is on.
  ScaleFactorForNewImage();
}
