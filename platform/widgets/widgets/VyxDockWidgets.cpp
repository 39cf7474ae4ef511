/*
 * Implements the small dock panels of an image viewer: colour bar, cube layer navigation, cursor
 * readout, cut values, data stream status, flip and rotate, scale choice, magnifier, panning
 * preview and zoom buttons. Each panel keeps its hidden state in a heap-allocated Private struct,
 * which its destructor deletes. Most panels also hold one QLabel built by AddLabel to show text or
 * a pixmap. Slots called from outside store values and refresh that label. User actions become
 * request signals carrying step counts, cut values or positions normalised to 0..1, and the panels
 * never change the image themselves.
 */
#include "VyxDockWidgets.h"

#include "vyx/VyxLogger.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QRubberBand>
#include <QTimer>

#include <algorithm>

namespace {

// Steps of the cube navigation's fast buttons.
constexpr int kFastLayerStep = 10;
// Size in pixels of the square the magnifier shows by default, and its limit.
constexpr int kDefaultCenterRectangleSize = 15;
constexpr int kMaximumCenterRectangleSize = 101;
// Side length reported by GetImageSize; MagnifiedImage shows whatever image it receives at that
// image's own size.
constexpr int kMagnifiedImageSize = 200;

// Builds the one-label row most panels use. The layout and label go to AddParentWidget rather than
// being freed here, and the caller keeps the returned pointer to set text or a pixmap later.
QLabel* AddLabel(VyxWidget* dock) {
  auto* layout = new QHBoxLayout;
  auto* label = new QLabel;
  layout->addWidget(label);
  dock->AddParentWidget(layout);
  return label;
}

}  // namespace

// ---------------------------------------------------------------- colour bar

struct VyxColourmapWidget::Private {
  // Colour entries as last given to SetCurrentColourmap; replacing them schedules a repaint.
  QList<unsigned int> colourmap;
  bool inverted = false;
  double min_value = 0.0;
  double max_value = 0.0;
  int scaling_function = 0;
  // True only from a left-button press until the next release or leave event; ContrastChanged is
  // emitted only while it is set.
  bool dragging = false;
  QLabel* axis_label = nullptr;
};

VyxColourmapWidget::VyxColourmapWidget(QWidget* parent) : VyxWidget(parent), d(new Private) {
  setWindowTitle(tr("Colour map"));
  d->axis_label = AddLabel(this);
}

VyxColourmapWidget::~VyxColourmapWidget() { delete d; }

void VyxColourmapWidget::InvertColourmap(bool invert) {
  d->inverted = invert;
  update();
}

// Inversion and any drag in progress are cleared before ColourmapReset is emitted, so listeners
// that query the panel see the reset state.
void VyxColourmapWidget::Reset() {
  d->inverted = false;
  d->dragging = false;
  emit ColourmapReset();
  update();
}

void VyxColourmapWidget::SetCurrentColourmap(QList<unsigned int> colourmap) {
  d->colourmap = colourmap;
  update();
}

void VyxColourmapWidget::UpdateColourbarAxis(double min_value, double max_value, int scaling_function) {
  d->min_value = min_value;
  d->max_value = max_value;
  d->scaling_function = scaling_function;
  // QString::arg on doubles uses the shortest general format, so min 0.5 and max 1200 show as "0.5
  // .. 1200".
  d->axis_label->setText(QString("%1 .. %2").arg(min_value).arg(max_value));
}

void VyxColourmapWidget::enterEvent(QEnterEvent* event) { VyxWidget::enterEvent(event); }

// Dropping the drag here means that re-entering with the button still held does not resume
// contrast changes until a new press.
void VyxColourmapWidget::leaveEvent(QEvent* event) {
  d->dragging = false;
  VyxWidget::leaveEvent(event);
}

// Sends the pointer position as fractions of the widget size: x 50 in a 200-pixel-wide bar gives
// 0.25. The size check keeps a zero-sized widget from dividing by zero.
void VyxColourmapWidget::mouseMoveEvent(QMouseEvent* event) {
  if (d->dragging && width() > 0 && height() > 0) {
    emit ContrastChanged(event->position().x() / width(), event->position().y() / height());
  }
}

void VyxColourmapWidget::mousePressEvent(QMouseEvent* event) {
  // A press of any other button also clears the flag, so only a left-button drag changes contrast.
  d->dragging = event->button() == Qt::LeftButton;
}

void VyxColourmapWidget::mouseReleaseEvent(QMouseEvent*) { d->dragging = false; }

// ---------------------------------------------------------------- cube navigation

struct VyxCubeNavigationWidget::Private {
  int current_layer = 0;
  int total_layers = 0;
  // Layer picked through SelectLayer and sent unchanged by JumpLayer; nothing here checks it
  // against total_layers.
  int selected_value = 0;
  QLabel* label = nullptr;
};

VyxCubeNavigationWidget::VyxCubeNavigationWidget(QWidget* parent) : VyxWidget(parent), d(new Private) {
  setWindowTitle(tr("Cube navigation"));
  d->label = AddLabel(this);
}

VyxCubeNavigationWidget::~VyxCubeNavigationWidget() { delete d; }

void VyxCubeNavigationWidget::CurrentLayer(int current_layer, int total_layers) {
  d->current_layer = current_layer;
  d->total_layers = total_layers;
  // The display is one-based: index 0 of 5 layers reads "1 / 5", and after Reset it reads "1 / 0".
  d->label->setText(QString("%1 / %2").arg(current_layer + 1).arg(total_layers));
}

// These slots send only step sizes (1 or kFastLayerStep) or target indices; keeping the layer in
// range is up to the receiver.
void VyxCubeNavigationWidget::DecLayer() { emit DecrementLayerRequested(1); }
void VyxCubeNavigationWidget::FastDecLayer() { emit DecrementLayerRequested(kFastLayerStep); }
void VyxCubeNavigationWidget::FastIncLayer() { emit IncrementLayerRequested(kFastLayerStep); }
void VyxCubeNavigationWidget::FirstLayer() { emit JumpToLayerRequested(0); }
void VyxCubeNavigationWidget::IncLayer() { emit IncrementLayerRequested(1); }
void VyxCubeNavigationWidget::JumpLayer() { emit JumpToLayerRequested(d->selected_value); }

// std::max guards an empty cube. With 0 layers the request is 0 rather than -1, and with 5 layers
// it is 4.
void VyxCubeNavigationWidget::LastLayer() { emit JumpToLayerRequested(std::max(0, d->total_layers - 1)); }

// Goes through CurrentLayer so the label text is refreshed along with the stored counts.
void VyxCubeNavigationWidget::Reset() {
  d->selected_value = 0;
  CurrentLayer(0, 0);
}

void VyxCubeNavigationWidget::SelectLayer(int selected_value) { d->selected_value = selected_value; }

// ---------------------------------------------------------------- cursor information

struct VyxCursorInfoWidget::Private {
  QLabel* label = nullptr;
};

VyxCursorInfoWidget::VyxCursorInfoWidget(QWidget* parent)
    : VyxWidget(parent), show_radec(true), show_xy(true), d(new Private) {
  setWindowTitle(tr("Cursor"));
  d->label = AddLabel(this);
}

VyxCursorInfoWidget::~VyxCursorInfoWidget() { delete d; }

// Pieces are joined with two spaces and the pixel value is always shown. With show_xy off and
// show_radec on, the text reads "value 3.2  RA … Dec …".
void VyxCursorInfoWidget::CursorInfo(double x, double y, double pixelvalue, QString ra, QString decl) {
  QStringList parts;
  if (show_xy) {
    parts << QString("x %1 y %2").arg(x).arg(y);
  }
  parts << QString("value %1").arg(pixelvalue);
  if (show_radec) {
    parts << QString("RA %1 Dec %2").arg(ra, decl);
  }
  d->label->setText(parts.join("  "));
}

void VyxCursorInfoWidget::Reset() { d->label->clear(); }
bool VyxCursorInfoWidget::get_show_radec() { return show_radec; }
bool VyxCursorInfoWidget::get_show_xy() { return show_xy; }
void VyxCursorInfoWidget::set_show_radec(bool show_radec_) { show_radec = show_radec_; }
void VyxCursorInfoWidget::set_show_xy(bool show_xy_) { show_xy = show_xy_; }

// ---------------------------------------------------------------- cut values

struct VyxCutValuesWidget::Private {
  double low = 0.0;
  double high = 0.0;
  QLabel* label = nullptr;
};

VyxCutValuesWidget::VyxCutValuesWidget(QWidget* parent)
    : VyxWidget(parent), default_low(0.0), default_high(0.0), d(new Private) {
  setWindowTitle(tr("Cut values"));
  d->label = AddLabel(this);
}

VyxCutValuesWidget::~VyxCutValuesWidget() { delete d; }

void VyxCutValuesWidget::CurrentCutValues(double cutvalue_min, double cutvalue_max) {
  d->low = cutvalue_min;
  d->high = cutvalue_max;
  d->label->setText(QString("%1 .. %2").arg(cutvalue_min).arg(cutvalue_max));
}

void VyxCutValuesWidget::SwitchToAutoCut() { emit AutoCutsRequested(); }
void VyxCutValuesWidget::SwitchToMinMaxCut() { emit MinMaxCutsRequested(); }
// Sends the stored defaults, not the values on display. Both stay 0.0 until set_default_low and
// set_default_high are called.
void VyxCutValuesWidget::SwitchToUserCut() { emit CutValuesRequested(default_low, default_high); }
double VyxCutValuesWidget::get_default_high() { return default_high; }
double VyxCutValuesWidget::get_default_low() { return default_low; }
void VyxCutValuesWidget::set_default_high(double high) { default_high = high; }
void VyxCutValuesWidget::set_default_low(double low) { default_low = low; }

// ---------------------------------------------------------------- data stream

struct VyxDataStreamWidget::Private {
  // Stream both requests act on; while it is empty, AttachDataStream and DetachDataStream emit
  // nothing.
  QString data_stream;
  ConnectionStatus status = CONNECTION_DETACHED;
  bool flicker_on = false;
  QLabel* label = nullptr;
};

VyxDataStreamWidget::VyxDataStreamWidget(QWidget* parent)
    : VyxWidget(parent), last_index_selected(-1), logger(nullptr), d(new Private) {
  setWindowTitle(tr("Data stream"));
  d->label = AddLabel(this);
}

VyxDataStreamWidget::~VyxDataStreamWidget() { delete d; }

void VyxDataStreamWidget::AttachDataStream() {
  if (!d->data_stream.isEmpty()) {
    emit AttachDataStreamRequested(d->data_stream);
  }
}

// Overwrites the stream id as well as the status, so later attach and detach requests target the
// stream last reported here.
void VyxDataStreamWidget::CurrentStatus(QString stream_id, ConnectionStatus status) {
  d->data_stream = stream_id;
  d->status = status;
  d->label->setText(stream_id);
}

void VyxDataStreamWidget::DetachDataStream() {
  if (!d->data_stream.isEmpty()) {
    emit DetachDataStreamRequested(d->data_stream);
  }
}

// Shows both broker URIs as a tooltip, taken from the latest PopulatePublisherListCombo call;
// before that call both halves are empty.
void VyxDataStreamWidget::DisplayURIsDialog() {
  d->label->setToolTip(current_localbroker_uri + "\n" + current_remotebroker_uri);
}

// Each call flips the phase. Only while the status is CONNECTION_RECEIVING does the label
// alternate between disabled and enabled; in every other status it stays enabled.
void VyxDataStreamWidget::FlickerStatus() {
  d->flicker_on = !d->flicker_on;
  d->label->setEnabled(d->status != CONNECTION_RECEIVING || d->flicker_on);
}

// Only records the two URIs for DisplayURIsDialog; the return value is false on every call.
bool VyxDataStreamWidget::PopulatePublisherListCombo(QString localbroker_uri, QString remotebroker_uri) {
  current_localbroker_uri = localbroker_uri;
  current_remotebroker_uri = remotebroker_uri;
  return false;
}

void VyxDataStreamWidget::SetDataStream(QString startup_data_stream) {
  d->data_stream = startup_data_stream;
  d->label->setText(startup_data_stream);
}

void VyxDataStreamWidget::set_logger(vyx::VyxLogger* in_logger) { logger = in_logger; }

// ---------------------------------------------------------------- flips and rotation

struct VyxFlipRotateWidget::Private {
  bool buttons_swapped = false;
};

VyxFlipRotateWidget::VyxFlipRotateWidget(QWidget* parent)
    : VyxWidget(parent), flip_horizontal(false), flip_vertical(false), rotation_clockwise(false),
      d(new Private) {
  setWindowTitle(tr("Flip and rotate"));
}

VyxFlipRotateWidget::~VyxFlipRotateWidget() { delete d; }

// Toggles the local flag and emits both flags, vertical first. The flags must match the view, so
// when the view flips by another route, callers must sync them through UpdateFlipStatus or the
// SetFlipState setters, or the next toggle sends a wrong pair.
void VyxFlipRotateWidget::FlipHorizontal() {
  flip_horizontal = !flip_horizontal;
  emit FlipRequested(flip_vertical, flip_horizontal);
}

void VyxFlipRotateWidget::FlipVertical() {
  flip_vertical = !flip_vertical;
  emit FlipRequested(flip_vertical, flip_horizontal);
}

// Clockwise mode sends -90 and the default sends 90; what the sign means is up to the receiver.
void VyxFlipRotateWidget::Rotate() { emit RotateRequested(rotation_clockwise ? -90 : 90); }
void VyxFlipRotateWidget::SetFlipStateHorizontal(bool state) { flip_horizontal = state; }
void VyxFlipRotateWidget::SetFlipStateVertical(bool state) { flip_vertical = state; }
void VyxFlipRotateWidget::SwapFLipButtons() { d->buttons_swapped = !d->buttons_swapped; }

// Syncs state without emitting, so a view reporting its flips here does not trigger another
// FlipRequested.
void VyxFlipRotateWidget::UpdateFlipStatus(bool vertical_axis, bool horizontal_axis) {
  flip_vertical = vertical_axis;
  flip_horizontal = horizontal_axis;
}

bool VyxFlipRotateWidget::get_rotation_clockwise() { return rotation_clockwise; }
void VyxFlipRotateWidget::set_rotation_clockwise(bool clockwise) { rotation_clockwise = clockwise; }

// ---------------------------------------------------------------- scale choice

struct VyxImageScaleWidget::Private {
  // Factor labels indexed by the position passed to NewScaleSelected.
  QList<QString> scale_factors;
  bool auto_scale = false;
  QLabel* label = nullptr;
};

VyxImageScaleWidget::VyxImageScaleWidget(QWidget* parent) : VyxWidget(parent), d(new Private) {
  setWindowTitle(tr("Scale"));
  d->label = AddLabel(this);
}

VyxImageScaleWidget::~VyxImageScaleWidget() { delete d; }

// Takes a Qt::CheckState value, so PartiallyChecked counts as on just like Checked.
void VyxImageScaleWidget::NewAutoScaleSelect(int new_state) { NewAutoScaleState(new_state != Qt::Unchecked); }

// Emits only on an actual change, so repeating the same state is silent.
void VyxImageScaleWidget::NewAutoScaleState(bool new_state) {
  if (d->auto_scale != new_state) {
    d->auto_scale = new_state;
    emit AutoScaleChanged(new_state);
  }
}

void VyxImageScaleWidget::NewScaleFactors(QList<QString> new_scale_factor_list) {
  d->scale_factors = new_scale_factor_list;
}

// Indices outside the list, such as -1 for no selection, are ignored.
void VyxImageScaleWidget::NewScaleSelected(int selected_field) {
  if (selected_field >= 0 && selected_field < d->scale_factors.size()) {
    emit ScaleSelected(d->scale_factors.at(selected_field));
  }
}

// Clears the state without emitting AutoScaleChanged.
void VyxImageScaleWidget::Reset() {
  d->auto_scale = false;
  d->label->clear();
}

void VyxImageScaleWidget::UpdateScaleLabel(QString new_scale_factor) { d->label->setText(new_scale_factor); }

// ---------------------------------------------------------------- magnifier

struct VyxMagnificationWidget::Private {
  QLabel* label = nullptr;
};

VyxMagnificationWidget::VyxMagnificationWidget(QWidget* parent)
    : VyxWidget(parent), draw_marker(false), default_magnification_factors("1,2,4,8,16"),
      center_rectangle_size(kDefaultCenterRectangleSize), magnification_factor_index(0), d(new Private) {
  setWindowTitle(tr("Magnification"));
  d->label = AddLabel(this);
  // The built-in default splits into five factors, and index 0 starts the magnifier at 1x.
  magnification_factors = default_magnification_factors.split(',');
}

VyxMagnificationWidget::~VyxMagnificationWidget() { delete d; }

// Builds a cross marker in magnified-image coordinates. Its centre is view_xy minus the image
// rectangle's top-left, and each arm spans the FWHM times the current factor: fwhm_x 4 at 2x gives
// half_x 4, an arm from cx-4 to cx+4. When draw_marker_ is false it returns early and the previous
// lines are left unchanged.
void VyxMagnificationWidget::CalcMarkerPosAndDraw(bool draw_marker_, QPointF view_xy, QRect magnified_image_rect,
                                                  bool view_rotate_90_270, double fwhm_x, double fwhm_y,
                                                  double angle_x_axis, bool vertical_flip, bool horizontal_flip) {
  draw_marker = draw_marker_;
  if (!draw_marker) {
    return;
  }
  const double scale = GetCurrentMagnificationFactor();
  QPointF centre = view_xy - magnified_image_rect.topLeft();
  double half_x = fwhm_x * scale / 2.0;
  double half_y = fwhm_y * scale / 2.0;
  // At 90 or 270 degrees the image axes run along the other screen axes, so the two half-lengths
  // trade places.
  if (view_rotate_90_270) {
    std::swap(half_x, half_y);
  }
  QLineF one(centre.x() - half_x, centre.y(), centre.x() + half_x, centre.y());
  QLineF two(centre.x(), centre.y() - half_y, centre.x(), centre.y() + half_y);
  double angle = angle_x_axis;
  // A single flip mirrors the image, which reverses the direction of rotation. Flipping both axes
  // is a 180-degree turn, which leaves lines through the centre unchanged, so the angle keeps its
  // sign.
  if (vertical_flip != horizontal_flip) {
    angle = -angle;
  }
  QTransform rotation;
  // The translate, rotate, translate sequence pivots about the marker centre instead of the
  // origin. Qt's y axis points down, so a positive rotate() turns clockwise on screen; negating
  // the angle turns it counter-clockwise.
  rotation.translate(centre.x(), centre.y()).rotate(-angle).translate(-centre.x(), -centre.y());
  marker_line_one = rotation.map(one);
  marker_line_two = rotation.map(two);
}

void VyxMagnificationWidget::ClearMagnifiedImage() {
  current_zoomed_image = QPixmap();
  d->label->clear();
}

// Falls back to 1 when the index is out of range or the entry is not a positive integer: "abc" or
// "0" gives 1, and "4" gives 4.
int VyxMagnificationWidget::GetCurrentMagnificationFactor() {
  if (magnification_factor_index < 0 || magnification_factor_index >= magnification_factors.size()) {
    return 1;
  }
  bool ok = false;
  const int factor = magnification_factors.at(magnification_factor_index).toInt(&ok);
  return ok && factor > 0 ? factor : 1;
}

int VyxMagnificationWidget::GetImageSize() { return kMagnifiedImageSize; }
int VyxMagnificationWidget::GetMaximumCenterRectangleSize() { return kMaximumCenterRectangleSize; }

void VyxMagnificationWidget::MagnifiedImage(QImage magnified_image) {
  current_zoomed_image = QPixmap::fromImage(magnified_image);
  d->label->setPixmap(current_zoomed_image);
}

void VyxMagnificationWidget::SetExpandingSize() {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

int VyxMagnificationWidget::get_center_rectangle_size() { return center_rectangle_size; }
QString VyxMagnificationWidget::get_default_magnification_factors() { return default_magnification_factors; }

void VyxMagnificationWidget::set_center_rectangle_size(int size) {
  // Keeps the size within 1 to kMaximumCenterRectangleSize: 0 becomes 1 and 200 becomes 101.
  center_rectangle_size = std::clamp(size, 1, kMaximumCenterRectangleSize);
}

// Unlike the constructor, this drops empty pieces, so "2,,4," gives ["2","4"]. The index goes back
// to 0 to stay valid for the new list. An empty string leaves no factors, and
// GetCurrentMagnificationFactor then returns 1.
void VyxMagnificationWidget::set_default_magnification_factors(QString default_factors) {
  default_magnification_factors = default_factors;
  magnification_factors = default_factors.split(',', Qt::SkipEmptyParts);
  magnification_factor_index = 0;
}

// ---------------------------------------------------------------- panning preview

struct VyxPanningWidget::Private {
  QTransform transform;
  QRectF visible_image_rect;
  int image_width = 0;
  int image_height = 0;
};

VyxPanningWidget::VyxPanningWidget(QWidget* parent)
    : VyxWidget(parent), show_axes(false), show_status(0), rotation_deg(0.0f), zoom_factor(1.0f),
      mouse_drag_active(false), preview_image_label(nullptr), origin_x(0), origin_y(0), rubberband(nullptr),
      d(new Private) {
  setWindowTitle(tr("Panning"));
  preview_image_label = AddLabel(this);
  preview_image_label->installEventFilter(this);
  // As a child of the preview label, the rubber band takes its geometry in the label's
  // coordinates.
  rubberband = new QRubberBand(QRubberBand::Rectangle, preview_image_label);
}

VyxPanningWidget::~VyxPanningWidget() { delete d; }

void VyxPanningWidget::ClearMagnifiedImage() {
  preview_image = QImage();
  preview_image_label->clear();
  rubberband->hide();
}

// The sizes are always stored, but the frame is recomputed only once both sizes are positive and a
// preview is set. The visible rectangle is scaled from full-image to preview pixels: a 2000x1000
// image with a 200x100 preview gives sx = sy = 0.1, so (500,200,800,400) maps to (50,20,80,40). It
// is then clipped to the preview bounds.
void VyxPanningWidget::ImageWidgetViewChanged(QRectF visible_image_rect, int current_image_width,
                                              int current_image_height) {
  d->visible_image_rect = visible_image_rect;
  d->image_width = current_image_width;
  d->image_height = current_image_height;
  if (current_image_width > 0 && current_image_height > 0 && !preview_image.isNull()) {
    const double sx = double(preview_image.width()) / current_image_width;
    const double sy = double(preview_image.height()) / current_image_height;
    selection_rectangle = QRectF(visible_image_rect.x() * sx, visible_image_rect.y() * sy,
                                 visible_image_rect.width() * sx, visible_image_rect.height() * sy)
                              .toRect()
                              .intersected(max_selection_rectangle);
    rubberband->setGeometry(selection_rectangle);
  }
}

// The preview bounds are reset here, but the selection frame is recomputed only at the next
// ImageWidgetViewChanged.
void VyxPanningWidget::SetImage(QImage image, QTransform transform, double rotation) {
  preview_image = image;
  d->transform = transform;
  rotation_deg = float(rotation);
  max_selection_rectangle = image.rect();
  preview_image_label->setPixmap(QPixmap::fromImage(image));
}

// Watches only the preview label. A press of any button starts a drag and records its origin.
// Moves during a drag report the position divided by the preview image size, not the label size:
// (50,25) on a 200x100 preview gives (0.25,0.25). Returning true keeps these mouse events from the
// label itself, and all other events go to the base class.
bool VyxPanningWidget::eventFilter(QObject* obj, QEvent* event) {
  if (obj != preview_image_label) {
    return VyxWidget::eventFilter(obj, event);
  }
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      mouse_drag_active = true;
      origin_x = int(static_cast<QMouseEvent*>(event)->position().x());
      origin_y = int(static_cast<QMouseEvent*>(event)->position().y());
      return true;
    case QEvent::MouseButtonRelease:
      mouse_drag_active = false;
      return true;
    case QEvent::MouseMove:
      if (mouse_drag_active && preview_image.width() > 0 && preview_image.height() > 0) {
        const QPointF p = static_cast<QMouseEvent*>(event)->position();
        emit PositionChanged(p.x() / preview_image.width(), p.y() / preview_image.height());
      }
      return true;
    default:
      return VyxWidget::eventFilter(obj, event);
  }
}

float VyxPanningWidget::get_rotation_deg() { return rotation_deg; }
bool VyxPanningWidget::get_show_axes() { return show_axes; }
void VyxPanningWidget::set_rotation_deg(float rotation) { rotation_deg = rotation; }
void VyxPanningWidget::set_show_axes(bool show) { show_axes = show; }

// ---------------------------------------------------------------- zoom buttons

struct VyxScaleButtonsWidget::Private {};

// The Private struct is empty. Each zoom slot only emits its matching request signal, and the zoom
// itself is left to the receiver.
VyxScaleButtonsWidget::VyxScaleButtonsWidget(QWidget* parent) : VyxWidget(parent), d(new Private) {
  setWindowTitle(tr("Zoom"));
}

VyxScaleButtonsWidget::~VyxScaleButtonsWidget() { delete d; }

void VyxScaleButtonsWidget::ZoomAll() { emit ZoomAllRequested(); }
void VyxScaleButtonsWidget::ZoomIn() { emit ZoomInRequested(); }
void VyxScaleButtonsWidget::ZoomOut() { emit ZoomOutRequested(); }
