#pragma once

// The viewer's small dock widgets around the image widget: colour bar, cube navigation, cursor information,
// cut values, data stream choice, flips and rotation, scale choice, magnifier, panning preview and zoom
// buttons. Each keeps its state in public members (and Qt properties where a viewer configures it) and tells
// the image widget what the user did through its signals.

#include "VyxWidget.h"

#include "vyx/VyxDisplayTypes.h"

#include <QImage>
#include <QLineF>
#include <QList>
#include <QPixmap>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QTransform>

class QEnterEvent;
class QEvent;
class QLabel;
class QMouseEvent;
class QRubberBand;

namespace vyx {
class VyxLogger;
}

/// Colour bar of the current colour map with its value axis.
class VyxColourmapWidget : public VyxWidget {
  Q_OBJECT

public:
  explicit VyxColourmapWidget(QWidget* parent = nullptr);
  ~VyxColourmapWidget() override;

  void InvertColourmap(bool invert);
  void Reset();
  /// 256 ARGB values.
  void SetCurrentColourmap(QList<unsigned int> colourmap);
  void UpdateColourbarAxis(double min_value, double max_value, int scaling_function);
  // The colour bar's mouse handling is fixed: dragging it shifts the contrast.
  void enterEvent(QEnterEvent* event) final;
  void leaveEvent(QEvent* event) final;
  void mouseMoveEvent(QMouseEvent* event) final;
  void mousePressEvent(QMouseEvent* event) final;
  void mouseReleaseEvent(QMouseEvent* event) final;

Q_SIGNALS:
  /// The user dragged over the bar: contrast and brightness as fractions of the bar.
  void ContrastChanged(double contrast, double brightness);
  void ColourmapReset();

private:
  struct Private;
  Private* d;
};

/// Layer (plane) navigation of an image cube.
class VyxCubeNavigationWidget : public VyxWidget {
  Q_OBJECT

public:
  explicit VyxCubeNavigationWidget(QWidget* parent = nullptr);
  ~VyxCubeNavigationWidget() override;

  void CurrentLayer(int current_layer, int total_layers);
  void DecLayer();
  void FastDecLayer();
  void FastIncLayer();
  void FirstLayer();
  void IncLayer();
  void JumpLayer();
  void LastLayer();
  void Reset();
  void SelectLayer(int selected_value);

Q_SIGNALS:
  void DecrementLayerRequested(int dec);
  void IncrementLayerRequested(int inc);
  void JumpToLayerRequested(int num);

private:
  struct Private;
  Private* d;
};

/// Cursor position, pixel value and world coordinates.
class VyxCursorInfoWidget : public VyxWidget {
  Q_OBJECT
  Q_PROPERTY(bool show_radec READ get_show_radec WRITE set_show_radec)
  Q_PROPERTY(bool show_xy READ get_show_xy WRITE set_show_xy)

public:
  explicit VyxCursorInfoWidget(QWidget* parent = nullptr);
  ~VyxCursorInfoWidget() override;

  void CursorInfo(double x, double y, double pixelvalue, QString ra, QString decl);
  void Reset();
  bool get_show_radec();
  bool get_show_xy();
  void set_show_radec(bool show_radec);
  void set_show_xy(bool show_xy);

  bool show_radec;
  bool show_xy;

private:
  struct Private;
  Private* d;
};

/// Current cut values and the cut mode.
class VyxCutValuesWidget : public VyxWidget {
  Q_OBJECT
  Q_PROPERTY(double default_high READ get_default_high WRITE set_default_high)
  Q_PROPERTY(double default_low READ get_default_low WRITE set_default_low)

public:
  explicit VyxCutValuesWidget(QWidget* parent = nullptr);
  ~VyxCutValuesWidget() override;

  void CurrentCutValues(double cutvalue_min, double cutvalue_max);
  void SwitchToAutoCut();
  void SwitchToMinMaxCut();
  void SwitchToUserCut();
  double get_default_high();
  double get_default_low();
  void set_default_high(double high);
  void set_default_low(double low);

  double default_low;
  double default_high;

Q_SIGNALS:
  void AutoCutsRequested();
  void MinMaxCutsRequested();
  void CutValuesRequested(double low, double high);

private:
  struct Private;
  Private* d;
};

/// Chooses the data stream (publisher) of a broker and shows the link's state.
class VyxDataStreamWidget : public VyxWidget {
  Q_OBJECT

public:
  explicit VyxDataStreamWidget(QWidget* parent = nullptr);
  ~VyxDataStreamWidget() override;

  void AttachDataStream();
  void CurrentStatus(QString stream_id, ConnectionStatus status);
  void DetachDataStream();
  void DisplayURIsDialog();
  void FlickerStatus();
  bool PopulatePublisherListCombo(QString localbroker_uri, QString remotebroker_uri);
  void SetDataStream(QString startup_data_stream);
  /// Where messages go; not owned; null writes nothing.
  void set_logger(vyx::VyxLogger* in_logger);

  int last_index_selected;
  QString current_localbroker_uri;
  QString current_remotebroker_uri;
  vyx::VyxLogger* logger;

Q_SIGNALS:
  void AttachDataStreamRequested(QString data_stream_id);
  void DetachDataStreamRequested(QString data_stream_id);

private:
  struct Private;
  Private* d;
};

/// Flip and quarter-turn buttons.
class VyxFlipRotateWidget : public VyxWidget {
  Q_OBJECT
  Q_PROPERTY(bool RotateClockwise READ get_rotation_clockwise WRITE set_rotation_clockwise)

public:
  explicit VyxFlipRotateWidget(QWidget* parent = nullptr);
  ~VyxFlipRotateWidget() override;

  void FlipHorizontal();
  void FlipVertical();
  void Rotate();
  void SetFlipStateHorizontal(bool state);
  void SetFlipStateVertical(bool state);
  void SwapFLipButtons();
  void UpdateFlipStatus(bool vertical_axis, bool horizontal_axis);
  bool get_rotation_clockwise();
  void set_rotation_clockwise(bool clockwise);

  bool flip_horizontal;
  bool flip_vertical;
  bool rotation_clockwise;

Q_SIGNALS:
  void FlipRequested(bool vertical_axis, bool horizontal_axis);
  void RotateRequested(int rotation_angle);

private:
  struct Private;
  Private* d;
};

/// Chooses the scale factor of the image view, or automatic scaling.
class VyxImageScaleWidget : public VyxWidget {
  Q_OBJECT

public:
  explicit VyxImageScaleWidget(QWidget* parent = nullptr);
  ~VyxImageScaleWidget() override;

  void NewAutoScaleSelect(int new_state);
  void NewAutoScaleState(bool new_state);
  void NewScaleFactors(QList<QString> new_scale_factor_list);
  void NewScaleSelected(int selected_field);
  void Reset();
  void UpdateScaleLabel(QString new_scale_factor);

Q_SIGNALS:
  void ScaleSelected(QString image_scale);
  void AutoScaleChanged(bool auto_scale);

private:
  struct Private;
  Private* d;
};

/// Magnified view around the cursor, with the marker of a picked object.
class VyxMagnificationWidget : public VyxWidget {
  Q_OBJECT
  Q_PROPERTY(int center_rectangle_size READ get_center_rectangle_size WRITE set_center_rectangle_size)
  Q_PROPERTY(QString default_magnification_factors READ get_default_magnification_factors WRITE
                 set_default_magnification_factors)

public:
  explicit VyxMagnificationWidget(QWidget* parent = nullptr);
  ~VyxMagnificationWidget() override;

  void CalcMarkerPosAndDraw(bool draw_marker, QPointF view_xy, QRect magnified_image_rect,
                            bool view_rotate_90_270, double fwhm_x, double fwhm_y, double angle_x_axis,
                            bool vertical_flip, bool horizontal_flip);
  void ClearMagnifiedImage();
  int GetCurrentMagnificationFactor();
  int GetImageSize();
  int GetMaximumCenterRectangleSize();
  void MagnifiedImage(QImage magnified_image);
  void SetExpandingSize();
  int get_center_rectangle_size();
  QString get_default_magnification_factors();
  void set_center_rectangle_size(int size);
  void set_default_magnification_factors(QString default_factors);

  QPixmap current_zoomed_image;
  bool draw_marker;
  QLineF marker_line_one;
  QLineF marker_line_two;
  QString default_magnification_factors;
  int center_rectangle_size;
  int magnification_factor_index;
  QStringList magnification_factors;

Q_SIGNALS:
  void MagnificationFactorChanged(QString magnification_factor);

private:
  struct Private;
  Private* d;
};

/// Preview of the whole image with the visible part as a rectangle the user can drag.
class VyxPanningWidget : public VyxWidget {
  Q_OBJECT
  Q_PROPERTY(bool ShowAxes READ get_show_axes WRITE set_show_axes)

public:
  explicit VyxPanningWidget(QWidget* parent = nullptr);
  ~VyxPanningWidget() override;

  void ClearMagnifiedImage();
  void ImageWidgetViewChanged(QRectF visible_image_rect, int current_image_width, int current_image_height);
  void SetImage(QImage image, QTransform transform, double rotation);
  bool eventFilter(QObject* obj, QEvent* event) override;
  float get_rotation_deg();
  bool get_show_axes();
  void set_rotation_deg(float rotation);
  void set_show_axes(bool show);

  bool show_axes;
  int show_status;
  float rotation_deg;
  float zoom_factor;
  bool mouse_drag_active;
  QLabel* preview_image_label;
  QImage preview_image;
  QRect selection_rectangle;
  QRect max_selection_rectangle;
  int origin_x;
  int origin_y;
  QRubberBand* rubberband;

Q_SIGNALS:
  /// The user moved the visible part: its centre as fractions of the image.
  void PositionChanged(double scroll_fraction_x, double scroll_fraction_y);

private:
  struct Private;
  Private* d;
};

/// Zoom buttons.
class VyxScaleButtonsWidget : public VyxWidget {
  Q_OBJECT

public:
  explicit VyxScaleButtonsWidget(QWidget* parent = nullptr);
  ~VyxScaleButtonsWidget() override;

  void ZoomAll();
  void ZoomIn();
  void ZoomOut();

Q_SIGNALS:
  void ZoomAllRequested();
  void ZoomInRequested();
  void ZoomOutRequested();

private:
  struct Private;
  Private* d;
};
