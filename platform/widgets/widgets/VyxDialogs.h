/*
 * Declares the viewer's dialog classes, each derived from VyxDialog. Every class declares the same
 * core members, which are built by shared macros. Each also declares one signal named after the
 * dialog that repeats the parameter reports made through VyxDialog::ParameterChanged. The public
 * slots beyond the core let outside code push data into tables or start actions, and several of
 * them depend on values the dialog kept earlier. CreateDialog must run before the table-filling
 * slots have widgets to fill, although later calls to it change nothing.
 */
#pragma once

// The viewer's dialogs. Each builds its form in CreateDialog, keeps the parameters it is given, and reports a
// parameter the user changed with VyxDialog::ParameterChanged and with a signal of its own (same arguments
// as the matching DialogParameterChanged slot of the image widget). VyxDialogFactory makes them by id.

#include "VyxDialog.h"

#include <QFormLayout>
#include <QList>
#include <QVBoxLayout>

// Forward declarations are enough here, because the event handlers take these types only by
// pointer.
class QCloseEvent;
class QEvent;
class QFocusEvent;
class QPaintEvent;

/// Shows the viewer's name and version.
class VyxAboutViewerDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxAboutViewerDialog(QWidget* parent = nullptr);
  ~VyxAboutViewerDialog() override;

  // Builds the widgets on the first call only; later calls do nothing.
  void CreateDialog() override;
  QString GetDialogName() override;
  // Shows the value in the editor with this id and, for a list, in the table with this name.
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
};

/// Bias images: load files into slots, choose the slot to subtract.
class VyxBiasDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxBiasDialog(QWidget* parent = nullptr);
  ~VyxBiasDialog() override;

  // Cancel, Confirm and Quit each forward to VyxDialog unchanged.
  void CancelPressed() override;
  void ConfirmPressed() override;
  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  // Resets only the window title, from the translated dialog name.
  virtual void RetranslateUi();
  // Uses the same display path as SetInitialParameter, so initial and changed values look the
  // same.
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Takes file names joined with ';'; empty pieces are dropped before the list is shown in the
  // "files" table.
  void UpdateFileList(QString all_values_string);

Q_SIGNALS:
  // Carries the same id and value as ParameterChanged, without the dialog name.
  void BiasParameterChanged(QString parameter_id, QVariant parameter);
};

/// Shows the binary tables of a FITS file, one tab a table.
class VyxBinaryTableDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxBinaryTableDialog(QWidget* parent = nullptr);
  ~VyxBinaryTableDialog() override;

  void CancelPressed() override;
  void ConfirmPressed() override;
  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  virtual void RetranslateUi();
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Deletes every table tab and leaves the tab widget empty.
  void Clear();
  // The parameter is the number of empty tables to create, and negative counts give none. Builds
  // the dialog first if needed.
  void ClearAndPrepare(QVariant parameter);
  // table_number is the 0-based tab index, one less than the number in the tab title. An unknown
  // index is ignored.
  void UpdateRowColData(int table_number, QList<QVariant> col_names);
  // Replaces the cells of one table. An unknown index does nothing.
  void UpdateTableData(int table_number, QList<QVariant> table_data);

Q_SIGNALS:
  void BinaryTableParameterChanged(QString parameter_id, QVariant parameter);
};

/// Chooses the colour map, its scaling and inversion.
class VyxColourmapDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxColourmapDialog(QWidget* parent = nullptr);
  ~VyxColourmapDialog() override;

  // Only Cancel is overridden; Confirm uses the base handler.
  void CancelPressed() override;
  void CreateDialog() override;
  QString GetDialogName() override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;

Q_SIGNALS:
  void ColourmapParameterChanged(QString parameter_id, QVariant parameter);
};

/// Sets the low and high cut values.
class VyxCutValuesDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxCutValuesDialog(QWidget* parent = nullptr);
  ~VyxCutValuesDialog() override;

  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;

Q_SIGNALS:
  void CutValuesParameterChanged(QString parameter_id, QVariant parameter);
};

/// Chooses the data stream the image widget shows.
class VyxDataStreamDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxDataStreamDialog(QWidget* parent = nullptr);
  ~VyxDataStreamDialog() override;

  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Reports "attach" with the id and keeps it as a parameter.
  void AttachDataStream(QString data_stream_id);
  // Reports "detach" with the id; this replaces the kept value in the same way.
  void DetachDataStream(QString data_stream_id);

Q_SIGNALS:
  void DataStreamParameterChanged(QString parameter_id, QVariant parameter);
};

/// Shows the distance between two points of the image.
class VyxDistanceDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxDistanceDialog(QWidget* parent = nullptr);
  ~VyxDistanceDialog() override;

  void CancelPressed() override;
  void ConfirmPressed() override;
  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  virtual void RetranslateUi();
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Shows the list in the "distance" table through the "distance" parameter.
  void UpdateDistanceData(QList<QVariant> table_distance_data);
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

Q_SIGNALS:
  void DistanceParameterChanged(QString parameter_id, QVariant parameter);
};

/// Shows the FITS header cards, one tab a unit, with a search.
class VyxFITSHeaderDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxFITSHeaderDialog(QWidget* parent = nullptr);
  ~VyxFITSHeaderDialog() override;

  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Stores the index as "current_tab", then runs the search again on that tab.
  void CurrentTabChanged(int index);
  // true searches forward and false backward from the current line, wrapping at either end. Does
  // nothing with an empty search text.
  void NavigateToHighlight(bool direction);
  // Stores the text, highlights matching lines in yellow regardless of case, and selects the first
  // match from the top.
  void SearchTextChanged(QString text);

Q_SIGNALS:
  void FITSHeaderParameterChanged(QString parameter_id, QVariant parameter);
};

/// Chooses the shape and style of the graphical elements drawn next.
class VyxGraphicalElementsDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxGraphicalElementsDialog(QWidget* parent = nullptr);
  ~VyxGraphicalElementsDialog() override;

  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Adds only the Quit button.
  virtual void AddButtonsToLayout(QVBoxLayout* i_vertical_layout);
  virtual void AddPropertyControlElements(QVBoxLayout* i_vertical_layout);
  // One button per drawing mode, each reporting "draw_mode".
  virtual void AddToolButtonsToLayout(QVBoxLayout* i_vertical_layout);
  virtual void AddFormLayoutRowFillColor(QFormLayout* i_form_layout);
  virtual void AddFormLayoutRowFont(QFormLayout* i_form_layout);
  virtual void AddFormLayoutRowLineColor(QFormLayout* i_form_layout);
  virtual void AddFormLayoutRowLineStyle(QFormLayout* i_form_layout);
  virtual void AddFormLayoutRowRotation(QFormLayout* i_form_layout);
  virtual void AddFormLayoutRowTag(QFormLayout* i_form_layout);
  virtual void AddFormLayoutRowThickness(QFormLayout* i_form_layout);
  // Adds the row for the "threshold" parameter, labelled "Scale threshold".
  virtual void AddFormLayoutRowTreshold(QFormLayout* i_form_layout);
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

Q_SIGNALS:
  void GraphicalElementsParameterChanged(QString parameter_id, QVariant parameter);
};

/// Shows and hides overlay elements by kind, tag or name.
class VyxGraphicsControlDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxGraphicsControlDialog(QWidget* parent = nullptr);
  ~VyxGraphicsControlDialog() override;

  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // One check box per overlay kind plus "All", each reporting "show_type" as [kind, shown].
  virtual void AddElementsToGroupBox();

Q_SIGNALS:
  void GraphicsControlParameterChanged(QString parameter_id, QVariant parameter);
};

/// Lists the units of a FITS file to open one or all images as one.
class VyxHDUDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxHDUDialog(QWidget* parent = nullptr);
  ~VyxHDUDialog() override;

  void CancelPressed() override;
  void ConfirmPressed() override;
  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  virtual void RetranslateUi();
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Reports "open_all_as_one" and then closes the dialog as accepted.
  virtual void AllAsOne();
  // Reports "open_single" with the last clicked row, or 0 if none was clicked, and then accepts.
  virtual void OpenSingle();
  // Records only the row; the column is ignored.
  virtual void TableItemClicked(int selected_row, int selected_column);
  // Shows the list in the "units" table.
  void UpdateTableData(QList<QVariant> table_data);

Q_SIGNALS:
  void HDUParameterChanged(QString parameter_id, QVariant parameter);
};

/// Chooses the magnification factor of the magnifier.
class VyxMagnificationDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxMagnificationDialog(QWidget* parent = nullptr);
  ~VyxMagnificationDialog() override;

  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Shows every kept parameter in its editor again.
  void Initialize();

Q_SIGNALS:
  void MagnificationParameterChanged(QString parameter_id, QVariant parameter);
};

/// Shows the metadata of the samples of a stream.
class VyxMetadataSampleDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxMetadataSampleDialog(QWidget* parent = nullptr);
  ~VyxMetadataSampleDialog() override;

  void CreateDialog() override;
  QString GetDialogName() override;
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
};

/// Cut values with the automatic presets and a median filter.
class VyxPVCMDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxPVCMDialog(QWidget* parent = nullptr);
  ~VyxPVCMDialog() override;

  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  virtual void RetranslateUi();
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Preset buttons 0 to 5 call these six handlers; each reports "cut_mode" with the matching mode.
  virtual void AutoSetPressed0();
  virtual void AutoSetPressed1();
  virtual void AutoSetPressed2();
  virtual void AutoSetPressed3();
  virtual void AutoSetPressed4();
  virtual void AutoSetPressed5();
  // Reports "median_filter" as true; no button built here calls it.
  virtual void MedianFilterPressed();
  // Reports the MIN_MAX cut mode.
  virtual void ResetPressed();
  // Sends the kept low and high values as one "cut_values" list.
  virtual void UpdateCutValues();
  void paintEvent(QPaintEvent* event) override;

Q_SIGNALS:
  void PVCMParameterChanged(QString parameter_id, QVariant parameter);
};

/// Shows the measures of a picked object.
class VyxPickObjectDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxPickObjectDialog(QWidget* parent = nullptr);
  ~VyxPickObjectDialog() override;

  void CreateDialog() override;
  QString GetDialogName() override;
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Clears the "statistics" editor and table by showing an empty list.
  void ClearStatisticsValues();
  void Initialize();
  // Limits the box size editor to the range 1 to the kept "max_square_size", with a maximum of at
  // least 1. Does nothing if that value was never kept.
  void UpdateSliderSquareMaxSize();
  // Emits DialogClosed with the dialog name, then passes the event on to VyxDialog.
  void closeEvent(QCloseEvent* event) override;

Q_SIGNALS:
  void PickObjectParameterChanged(QString parameter_id, QVariant parameter);
};

/// Intensity profile along the reference line.
class VyxReferenceLineDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxReferenceLineDialog(QWidget* parent = nullptr);
  ~VyxReferenceLineDialog() override;

  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  virtual void RetranslateUi();
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Reports "auto" as true.
  void AutoPressed();
  // Reports the interpolation text; the form's interpolation field calls this on each edit.
  void InterpolationChanged(QString text);
  // Shows the kept "intensity_values" list again in its table.
  void UpdateIntensityValues();
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* obj, QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

Q_SIGNALS:
  void ReferenceLineParameterChanged(QString parameter_id, QVariant parameter);
};

/// Scale, rotation and cut values in one place.
class VyxScaleRotateCutDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxScaleRotateCutDialog(QWidget* parent = nullptr);
  ~VyxScaleRotateCutDialog() override;

  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;

Q_SIGNALS:
  void ScaleRotateCutValuesParameterChanged(QString parameter_id, QVariant parameter);
};

/// Shows the slit position and offsets.
class VyxSlitDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxSlitDialog(QWidget* parent = nullptr);
  ~VyxSlitDialog() override;

  void CancelPressed() override;
  void ConfirmPressed() override;
  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  virtual void RetranslateUi();
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Clears the "slit" table, then reports "clear".
  virtual void ClearPressed();
  void UpdateSlitData(QList<QVariant> table_slit_data);
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

Q_SIGNALS:
  void SlitParameterChanged(QString parameter_id, QVariant parameter);
};

/// Statistics of the pixels in a rectangle.
class VyxStatisticDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxStatisticDialog(QWidget* parent = nullptr);
  ~VyxStatisticDialog() override;

  void CancelPressed() override;
  void ConfirmPressed() override;
  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  virtual void RetranslateUi();
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Reports "apply_cuts" as true.
  virtual void ApplyCuts();
  // Reports "default_rect" as true.
  virtual void SetDefaultRect();
  // Sends the kept x1, y1, x2 and y2 as one "coords" list.
  virtual void UpdateCoords();
  void UpdateStatisticData(QList<QVariant> table_statistic_data);
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

Q_SIGNALS:
  void StatisticParameterChanged(QString parameter_id, QVariant parameter);
};

/// Pixel values around a position as a table.
class VyxTabularRegionDialog : public VyxDialog {
  Q_OBJECT

public:
  explicit VyxTabularRegionDialog(QWidget* parent = nullptr);
  ~VyxTabularRegionDialog() override;

  void CancelPressed() override;
  void ConfirmPressed() override;
  void CreateDialog() override;
  QString GetDialogName() override;
  void QuitPressed() override;
  virtual void RetranslateUi();
  void SetChangedParameter(QString param_id, QVariant parameter) override;
  void SetInitialParameter(QString parameter_id, QVariant parameter) override;
  // Sets the column names of the "region" table.
  void UpdateRowColData(QList<QVariant> table_rowcol_data);
  void UpdateStatisticData(QList<QVariant> table_statistic_data);
  // Shows the pixel values in the "region" table.
  void UpdateTableData(QList<QVariant> table_data);

Q_SIGNALS:
  void TabularRegionParameterChanged(QString parameter_id, QVariant parameter);
};
