#pragma once

// The image view a viewer builds its window around: it shows an image from a FITS file, a data stream or a
// caller's pixel buffer through the image-handling library, with cut values, colour maps, scale, flips and
// rotation, overlays and measuring tools, drives the dialogs and dock widgets, and executes remote commands.
//
// Threads: the widget lives on the GUI thread. ProcessRemoteCommand and CallProcessRemoteCommand may be
// called from any thread; from another thread they queue the command to the GUI thread and return at once.
// remote_response_signal is emitted on the GUI thread only, after the command ran.

#include "VyxDialog.h"
#include "VyxGraphicalElementProperties.h"
#include "VyxGraphicalOverlay.h"
#include "VyxOverlayRendering.h"
#include "VyxOverlayTypes.h"
#include "VyxWidget.h"

#include "vyx/VyxDisplayTypes.h"

#include <QImage>
#include <QList>
#include <QMap>
#include <QPointF>
#include <QString>
#include <QTransform>
#include <QVariant>

#include <boost/signals2/signal.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class QResizeEvent;

namespace vyx {
class VyxLogger;
}

class VyxImageWidget : public VyxWidget {
  Q_OBJECT
  Q_PROPERTY(bool AutoScale READ get_auto_scale WRITE set_auto_scale)
  Q_PROPERTY(QString DefaultColourmap READ get_default_colourmap WRITE set_default_colourmap)
  Q_PROPERTY(QString DefaultScale READ get_default_scale_factor WRITE set_default_scale_factor)
  Q_PROPERTY(QString DefautBiasImage READ get_default_bias_image WRITE set_default_bias_image)
  Q_PROPERTY(QString ListContextMenu READ get_list_context_menu WRITE set_list_context_menu)
  Q_PROPERTY(QString ListDialogsMenu READ get_list_dialogs_menu WRITE set_list_dialogs_menu)
  Q_PROPERTY(QString ScaleFactorList READ get_define_scale_factor WRITE set_define_scale_factor)
  Q_PROPERTY(bool ShowScrollbars READ get_show_scrollbars WRITE set_show_scrollbars)
  Q_PROPERTY(bool UseAntialiasing READ get_use_antialiasing WRITE set_use_antialiasing)
  Q_PROPERTY(bool UseOpenGL READ get_use_open_gl WRITE set_use_open_gl)

public:
  explicit VyxImageWidget(QWidget* parent = nullptr);
  ~VyxImageWidget() override;

  // Data sources and images.
  bool AttachDataFile(QString filename, bool open_single = false);
  void AttachDataStream(QString data_stream_id);
  void DetachDataStream(QString data_stream_id);
  void DetachStream();
  void LastBrokerConnection(QString data_stream_id);
  void AttachImageExtensionsAsOne(QString filename);
  void CheckInvalidImageHDUs();
  // Shows an image of nx × ny pixels (row by row, first row at the bottom) read from `new_image_data`,
  // which must hold at least nx × ny items. The pixels are copied: the buffer may go away after the call.
  // Refused (nothing changes, logged) for a null buffer, nx or ny below 1, or a pixel count beyond the
  // widget's limit.
  void AttachImageFromPointer(double* new_image_data, int nx, int ny);
  void AttachImageFromPointer(float* new_image_data, int nx, int ny);
  void AttachImageFromPointer(int16_t* new_image_data, int nx, int ny);
  void AttachImageFromPointer(int32_t* new_image_data, int nx, int ny);
  void AttachImageFromPointer(uint16_t* new_image_data, int nx, int ny);
  void AttachImageFromPointer(uint32_t* new_image_data, int nx, int ny);
  void AttachImageFromPointer(uint8_t* new_image_data, int nx, int ny);
  void HandleNewDataEvent();
  void HandleNewBoostDataEvent();
  void SetNoWaitNewData(bool no_wait_flag);
  void ActivateTimestampDisplay();
  void UpdateThumbnailImages();

  // Remote control.
  void ProcessRemoteCommand(std::string command_name, std::vector<std::string> command_arguments);
  void CallProcessRemoteCommand(std::string, std::vector<std::string>);

  // Coordinates, scale, layers and view. The outputs may be null (not written).
  void ConvertCanvasToImage(double x_canvas, double y_canvas, double* x_image, double* y_image);
  void ConvertImageToCanvas(double x_image, double y_image, double* x_canvas, double* y_canvas);
  void CursorPosition(double x, double y, bool mouse_clicked);
  void UpdatePosition(double scroll_fraction_x, double scroll_fraction_y);
  void DecrementLayer(int dec);
  void IncrementLayer(int inc);
  void JumpToLayer(int num);
  void DecrementScale();
  void IncrementScale();
  QString FindAutoScale();
  void ReadScaleFactors();
  void ScaleFactorForNewImage();
  void SelectNewScale(QString next_scale);
  void SetAutoScaleState(bool new_auto_scale_state);
  void SetImageScale(QString image_scale);
  void SetToDefaultScale();
  QList<QString> SortedScaleFactors(QMap<QString, float> scale_map);
  float ParseFractionString(QString fraction_str);
  void FlipImage(bool vertical_axis, bool horizontal_axis);
  void RotateImage(int rotation_angle);
  void MagnifyImage(int x, int y, bool pick_mode = false);
  void MagnifyImageWithFactor(QString mag_factor_str, int mag_fact_index, int x, int y);
  void SetMagnificationFactor(QString magnification_factor);
  void SetActiveRenderingPlugin(int rendering_plugin_id);

  // Cuts and colour.
  void ChangeContrast(vyx::colorMap_t colourmap, vyx::colorMap_t colourmap_inverted,
                      std::array<unsigned int, 256> colourmap_argb,
                      std::array<unsigned int, 256> colourmap_argb_inverted);
  void CutLevelChanged();
  void SetAutoCuts();
  void SetMinMaxCuts();
  void SetCutValues(double low, double high);
  void RestoreColourmap();

  // Measurements, overlays and graphics.
  void CalculateDistanceLine(QPointF p1, QPointF p2);
  void CalculateHistogramReferenceLine(QPointF p1, QPointF p2);
  void CalculatePickStatistics(PickMode pick_mode, double x, double y, double pixel_value, QString ra,
                               QString dec);
  void GetTabularRegion(double x_image, double y_image);
  void StatisticRectangle(double x1, double y1, double x2, double y2);
  void UpdateAllStatistics();
  void SlitElement(double target_x, double target_y, double slit_x, double slit_y, double x_offset,
                   double y_offset);
  void GraphicalElement(double x1, double y1, double x2, double y2, QString draw_mode);
  void GraphicalTextElement(double x1, double y1, double x2, double y2, QString draw_mode, QString text);
  void GraphicsControlCheckTaggedItems(VyxGraphicalOverlay* overlay, QString tag, bool flag);
  /// Owned by the widget.
  VyxOverlayRendering* GetOverlayRendering();
  /// Loads an overlay file into the file-based overlay; returns "" on success, else the error text.
  QString LoadOverlayFile(QString startup_overlay_file, bool remote = false);
  void SetOverlayImageFile(QString overlay_file);
  void RedrawOverlay();
  void ReloadGraphicsItem();
  void RemoveAllItemsFromScene();
  void RemoveAllOverlayItemsFromScene();
  void MarkPositions();
  QString EndMarkPositions();

  // Dialogs.
  void CloseAllDialogs();
  QString FetchDialogName(QString dialog_id);
  void InitializeDialogMap(QMap<QString, VyxDialog*> insert_map);
  void DialogParameterChanged(QString dialog_id, QString parameter_id, QVariant parameter);
  void DialogParameterChangedBias(QString parameter_id, QVariant parameter);
  void DialogParameterChangedColourmapDialog(QString parameter_id, QVariant parameter);
  void DialogParameterChangedCutValues(QString parameter_id, QVariant parameter);
  void DialogParameterChangedDataStream(QString parameter_id, QVariant parameter);
  void DialogParameterChangedDistance(QString parameter_id, QVariant parameter);
  void DialogParameterChangedGraphicalElements(QString parameter_id, QVariant parameter);
  void DialogParameterChangedGraphicsControl(QString parameter_id, QVariant parameter);
  void DialogParameterChangedHDU(QString parameter_id, QVariant parameter);
  void DialogParameterChangedMagnification(QString parameter_id, QVariant parameter);
  void DialogParameterChangedMonitorSamples(QString parameter_id, QVariant parameter);
  void DialogParameterChangedPVCM(QString parameter_id, QVariant parameter);
  void DialogParameterChangedPickObject(QString parameter_id, QVariant parameter);
  void DialogParameterChangedReferenceLine(QString parameter_id, QVariant parameter);
  void DialogParameterChangedScaleRotateCutValues(QString parameter_id, QVariant parameter);
  void DialogParameterChangedSlit(QString parameter_id, QVariant parameter);
  void DialogParameterChangedStatistic(QString parameter_id, QVariant parameter);
  void DialogParameterChangedTabularRegion(QString parameter_id, QVariant parameter);
  void SetInitialDialogParameters(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersBiasDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersBinaryTableDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersColourmapDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersCutValuesDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersDataStreamDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersDistanceDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersFITSHeaderDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersGraphicalDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersGraphicsControl(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersHDUDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersMagnificationDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersMetadataSampleDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersMonitorSamplesDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersPVCMDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersPickObjectDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersReferenceLineDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersScaleRotateCutValuesDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersStatisticDialog(VyxDialog* dialog, QString dialog_id);
  void SetInitialDialogParametersTabularRegionDialog(VyxDialog* dialog, QString dialog_id);

  // Accessors (most are the Qt properties' getters and setters).
  bool get_auto_scale();
  void set_auto_scale(bool scale);
  QString get_default_bias_image();
  void set_default_bias_image(QString set_bias_image);
  QString get_default_colourmap();
  void set_default_colourmap(QString new_default_colourmap);
  QString get_default_scale_factor();
  void set_default_scale_factor(QString new_default_scale_factor);
  QString get_define_scale_factor();
  void set_define_scale_factor(QString new_values);
  QString get_list_context_menu();
  void set_list_context_menu(QString new_list_context_menu);
  QString get_list_dialogs_menu();
  void set_list_dialogs_menu(QString new_list_dialogs_menu);
  bool get_show_scrollbars();
  void set_show_scrollbars(bool set_show_scrollbars);
  bool get_use_antialiasing();
  void set_use_antialiasing(bool antialiasing);
  bool get_use_open_gl();
  void set_use_open_gl(bool open_gl);
  /// The interactive overlay of overlay_rendering; owned by the widget.
  VyxGraphicalOverlay* get_graphical_overlay();
  VyxGraphicalElementProperties get_overlay_properties();
  /// Where messages go; not owned; null writes nothing.
  void set_logger(vyx::VyxLogger* in_logger);

  bool eventFilter(QObject* obj, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

  VyxOverlayRendering* overlay_rendering;
  VyxGraphicalElementProperties overlay_properties;
  bool use_open_gl;
  bool use_antialiasing;
  bool auto_scale;
  QString default_scale_factor;
  bool no_wait_new_data;
  QString default_bias_image;
  bool show_scrollbars;
  int current_rotation_value;
  QString current_scale_factor;
  QString selected_scale_factor;
  QString current_magnification_factor;
  QString current_pick_object_magnification_factor;
  QString current_dialog_magnification_factor;
  int last_magnify_x;
  int last_magnify_y;
  QMap<QString, float> scale_factor_pool;
  QMap<QString, float> scale_factor_favorites;
  QString define_scale_factor;
  QString default_colourmap;
  QString list_context_menu;
  QString list_dialogs_menu;
  QString colourmap_directory;
  QString configurationmap_directory;
  QTransform scaling_transform;
  QTransform rotation_transform;
  vyx::VyxLogger* logger;

  /// The reply text of each processed remote command; emitted on the GUI thread.
  boost::signals2::signal<void(const std::string&)> remote_response_signal;

Q_SIGNALS:
  /// A new image is shown (its size in pixels).
  void ImageChanged(int width, int height);
  void CursorInfoChanged(double x, double y, double pixelvalue, QString ra, QString decl);
  void CutValuesChanged(double low, double high);
  void ScaleChanged(QString scale_factor);
  void LayerChanged(int current_layer, int total_layers);
  void StreamStatusChanged(QString stream_id, ConnectionStatus status);
  void MagnifiedImageChanged(QImage magnified_image);

private:
  struct Private;
  Private* d;

  template <typename T>
  void AttachPixels(const T* new_image_data, int nx, int ny);
  /// Runs one remote command on the GUI thread and gives its reply text.
  std::string RunRemoteCommand(const std::string& command_name, const std::vector<std::string>& command_arguments);
  void EmitRemoteResponse(const std::string& reply);
  /// overlay_rendering, or the widget's own renderer while it is null.
  VyxOverlayRendering* Renderer();
};
