#include "VyxImageWidget.h"

#include "VyxGraphicsView.h"

#include "vyx/ImageHandling.h"
#include "vyx/VyxLogger.h"

#include <QGraphicsScene>
#include <QMetaObject>
#include <QResizeEvent>
#include <QThread>

#include <limits>
#include <new>

namespace {

// Largest image a caller may hand over by pointer (pixels); the copy is held as doubles.
constexpr std::int64_t kMaxAttachedPixels = std::int64_t(1) << 27;

constexpr int kLogError = 4;

}  // namespace

struct VyxImageWidget::Private {
  vyx::ImageHandling image_handling;
  // The widget's own renderer; overlay_rendering may be pointed elsewhere by the caller.
  VyxOverlayRendering* own_overlay_rendering = nullptr;
  VyxGraphicsView* view = nullptr;
  QGraphicsScene* scene = nullptr;
  // Image handed over by AttachImageFromPointer: a copy of the caller's pixels, row by row.
  std::vector<double> attached_pixels;
  int attached_nx = 0;
  int attached_ny = 0;
  QString data_stream_id;
  QString overlay_image_file;
  QMap<QString, VyxDialog*> dialogs;
  int rendering_plugin_id = 0;
  double cut_low = 0.0;
  double cut_high = 0.0;
  bool marking_positions = false;
  QStringList marked_positions;
};

VyxImageWidget::VyxImageWidget(QWidget* parent)
    : VyxWidget(parent), overlay_rendering(nullptr), use_open_gl(false), use_antialiasing(false),
      auto_scale(false), default_scale_factor("1"), no_wait_new_data(false), show_scrollbars(true),
      current_rotation_value(0), current_scale_factor("1"), selected_scale_factor("1"), last_magnify_x(0),
      last_magnify_y(0), logger(nullptr), d(new Private) {
  d->own_overlay_rendering = new VyxOverlayRendering;
  overlay_rendering = d->own_overlay_rendering;
  d->scene = new QGraphicsScene(this);
  d->view = new VyxGraphicsView(this);
  d->view->setScene(d->scene);
  setWidget(d->view);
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
  const bool loaded = d->image_handling.LoadFile(filename.toStdString());
  if (loaded) {
    d->attached_pixels.clear();
  }
  return loaded;
}

void VyxImageWidget::AttachDataStream(QString data_stream_id) {
  d->data_stream_id = data_stream_id;
  d->image_handling.AttachDataStream(data_stream_id.toStdString());
}

void VyxImageWidget::DetachDataStream(QString data_stream_id) {
  d->image_handling.DetachDataStream(data_stream_id.toStdString());
  if (d->data_stream_id == data_stream_id) {
    d->data_stream_id.clear();
  }
}

void VyxImageWidget::DetachStream() { DetachDataStream(d->data_stream_id); }
void VyxImageWidget::LastBrokerConnection(QString data_stream_id) { d->data_stream_id = data_stream_id; }

void VyxImageWidget::AttachImageExtensionsAsOne(QString filename) {
  d->image_handling.LoadImageExtensionsAsOne(filename.toStdString());
}

void VyxImageWidget::CheckInvalidImageHDUs() {}

template <typename T>
void VyxImageWidget::AttachPixels(const T* new_image_data, int nx, int ny) {
  std::int64_t count = 0;
  if (new_image_data == nullptr || nx < 1 || ny < 1 || __builtin_mul_overflow(std::int64_t(nx), ny, &count) ||
      count > kMaxAttachedPixels) {
    vyx::VyxLogger::WriteToLogger(logger, kLogError,
                                  "AttachImageFromPointer: refused image of " + std::to_string(nx) + " x " +
                                      std::to_string(ny) + " pixels" +
                                      (new_image_data == nullptr ? " (no data)" : ""));
    return;
  }
  std::vector<double> pixels;
  try {
    pixels.assign(new_image_data, new_image_data + count);
  } catch (const std::bad_alloc&) {
    vyx::VyxLogger::WriteToLogger(logger, kLogError, "AttachImageFromPointer: out of memory");
    return;
  }
  d->attached_pixels = std::move(pixels);
  d->attached_nx = nx;
  d->attached_ny = ny;
  emit ImageChanged(nx, ny);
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
  EmitRemoteResponse(RunRemoteCommand(command_name, command_arguments));
}

void VyxImageWidget::CallProcessRemoteCommand(std::string command_name,
                                              std::vector<std::string> command_arguments) {
  QMetaObject::invokeMethod(
      this,
      [this, command_name = std::move(command_name), command_arguments = std::move(command_arguments)] {
        ProcessRemoteCommand(command_name, command_arguments);
      },
      Qt::QueuedConnection);
}

std::string VyxImageWidget::RunRemoteCommand(const std::string& command_name,
                                             const std::vector<std::string>& /*command_arguments*/) {
  return "Unknown command: " + command_name;
}

void VyxImageWidget::EmitRemoteResponse(const std::string& reply) {
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, reply] { remote_response_signal(reply); }, Qt::QueuedConnection);
    return;
  }
  remote_response_signal(reply);
}

// ---------------------------------------------------------------- coordinates, scale, layers, view

void VyxImageWidget::ConvertCanvasToImage(double x_canvas, double y_canvas, double* x_image, double* y_image) {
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

void VyxImageWidget::CursorPosition(double, double, bool) {}
void VyxImageWidget::UpdatePosition(double, double) {}
void VyxImageWidget::DecrementLayer(int) {}
void VyxImageWidget::IncrementLayer(int) {}
void VyxImageWidget::JumpToLayer(int) {}
void VyxImageWidget::DecrementScale() {}
void VyxImageWidget::IncrementScale() {}
QString VyxImageWidget::FindAutoScale() { return current_scale_factor; }
void VyxImageWidget::ReadScaleFactors() {}
void VyxImageWidget::ScaleFactorForNewImage() {}
void VyxImageWidget::SelectNewScale(QString next_scale) { selected_scale_factor = next_scale; }
void VyxImageWidget::SetAutoScaleState(bool new_auto_scale_state) { auto_scale = new_auto_scale_state; }

void VyxImageWidget::SetImageScale(QString image_scale) {
  current_scale_factor = image_scale;
  emit ScaleChanged(image_scale);
}

void VyxImageWidget::SetToDefaultScale() { SetImageScale(default_scale_factor); }

QList<QString> VyxImageWidget::SortedScaleFactors(QMap<QString, float> scale_map) {
  QList<QString> names = scale_map.keys();
  std::stable_sort(names.begin(), names.end(),
                   [&](const QString& a, const QString& b) { return scale_map.value(a) < scale_map.value(b); });
  return names;
}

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

void VyxImageWidget::FlipImage(bool vertical_axis, bool horizontal_axis) {
  d->image_handling.set_FlipYFlag(vertical_axis);
  d->image_handling.set_FlipXFlag(horizontal_axis);
}

void VyxImageWidget::RotateImage(int rotation_angle) {
  current_rotation_value = ((current_rotation_value + rotation_angle) % 360 + 360) % 360;
}

void VyxImageWidget::MagnifyImage(int x, int y, bool) {
  last_magnify_x = x;
  last_magnify_y = y;
}

void VyxImageWidget::MagnifyImageWithFactor(QString mag_factor_str, int, int x, int y) {
  current_magnification_factor = mag_factor_str;
  MagnifyImage(x, y);
}

void VyxImageWidget::SetMagnificationFactor(QString magnification_factor) {
  current_magnification_factor = magnification_factor;
}

void VyxImageWidget::SetActiveRenderingPlugin(int rendering_plugin_id) {
  d->rendering_plugin_id = rendering_plugin_id;
}

// ---------------------------------------------------------------- cuts and colour

void VyxImageWidget::ChangeContrast(vyx::colorMap_t, vyx::colorMap_t, std::array<unsigned int, 256>,
                                    std::array<unsigned int, 256>) {}
void VyxImageWidget::CutLevelChanged() {}
void VyxImageWidget::SetAutoCuts() { d->image_handling.ApplyCutLevelsAuto(); }
void VyxImageWidget::SetMinMaxCuts() { d->image_handling.ApplyCutLevelsMinMax(); }

void VyxImageWidget::SetCutValues(double low, double high) {
  d->cut_low = low;
  d->cut_high = high;
  d->image_handling.ApplyCutLevelsManual(low, high);
  emit CutValuesChanged(low, high);
}

void VyxImageWidget::RestoreColourmap() {}

// ---------------------------------------------------------------- measurements, overlays and graphics

void VyxImageWidget::CalculateDistanceLine(QPointF, QPointF) {}
void VyxImageWidget::CalculateHistogramReferenceLine(QPointF, QPointF) {}
void VyxImageWidget::CalculatePickStatistics(PickMode, double, double, double, QString, QString) {}
void VyxImageWidget::GetTabularRegion(double, double) {}
void VyxImageWidget::StatisticRectangle(double, double, double, double) {}
void VyxImageWidget::UpdateAllStatistics() {}
void VyxImageWidget::SlitElement(double, double, double, double, double, double) {}

void VyxImageWidget::GraphicalElement(double x1, double y1, double x2, double y2, QString draw_mode) {
  Renderer()->AddGraphicalElement(overlay_properties, x1, y1, x2, y2, draw_mode);
}

void VyxImageWidget::GraphicalTextElement(double x1, double y1, double x2, double y2, QString draw_mode,
                                          QString text) {
  Renderer()->AddGraphicalElement(overlay_properties, x1, y1, x2, y2, draw_mode, text);
}

void VyxImageWidget::GraphicsControlCheckTaggedItems(VyxGraphicalOverlay* overlay, QString tag, bool flag) {
  if (overlay != nullptr) {
    overlay->SetShowHideFlags(VYX_OVERLAY_ALL, flag, tag);
  }
}

VyxOverlayRendering* VyxImageWidget::GetOverlayRendering() { return overlay_rendering; }

VyxOverlayRendering* VyxImageWidget::Renderer() {
  return overlay_rendering != nullptr ? overlay_rendering : d->own_overlay_rendering;
}

QString VyxImageWidget::LoadOverlayFile(QString startup_overlay_file, bool) {
  QString error_msg;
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
  d->marked_positions.clear();
}

QString VyxImageWidget::EndMarkPositions() {
  d->marking_positions = false;
  return d->marked_positions.join(';');
}

// ---------------------------------------------------------------- dialogs

void VyxImageWidget::CloseAllDialogs() {
  for (VyxDialog* dialog : std::as_const(d->dialogs)) {
    if (dialog != nullptr) {
      dialog->close();
    }
  }
}

QString VyxImageWidget::FetchDialogName(QString dialog_id) {
  VyxDialog* dialog = d->dialogs.value(dialog_id);
  return dialog != nullptr ? dialog->GetDialogName() : QString();
}

void VyxImageWidget::InitializeDialogMap(QMap<QString, VyxDialog*> insert_map) {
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
void VyxImageWidget::set_auto_scale(bool scale) { auto_scale = scale; }
QString VyxImageWidget::get_default_bias_image() { return default_bias_image; }
void VyxImageWidget::set_default_bias_image(QString set_bias_image) { default_bias_image = set_bias_image; }
QString VyxImageWidget::get_default_colourmap() { return default_colourmap; }

void VyxImageWidget::set_default_colourmap(QString new_default_colourmap) {
  default_colourmap = new_default_colourmap;
}

QString VyxImageWidget::get_default_scale_factor() { return default_scale_factor; }

void VyxImageWidget::set_default_scale_factor(QString new_default_scale_factor) {
  default_scale_factor = new_default_scale_factor;
}

QString VyxImageWidget::get_define_scale_factor() { return define_scale_factor; }
void VyxImageWidget::set_define_scale_factor(QString new_values) { define_scale_factor = new_values; }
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
  d->image_handling.set_logger(in_logger);
}

bool VyxImageWidget::eventFilter(QObject* obj, QEvent* event) { return VyxWidget::eventFilter(obj, event); }
void VyxImageWidget::resizeEvent(QResizeEvent* event) { VyxWidget::resizeEvent(event); }
