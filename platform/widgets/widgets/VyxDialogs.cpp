/*
 * Defines the viewer's dialogs on top of VyxDialog. Each CreateDialog builds its widgets once,
 * guarded by a dynamic property, usually through BuildForm, which turns a list of fields into
 * editors that report through a Reporter. A Reporter first stores a changed value in the dialog's
 * kept parameters and then emits VyxDialog::ParameterChanged and the dialog's own signal. Values
 * pushed in from outside go through ShowListParameter, which updates the editor and, for list
 * values, the table with the parameter's name. Macros generate the members that are the same in
 * every dialog. Some slots, such as OpenSingle and UpdateCutValues, read values stored earlier, so
 * those values must be set before the slot runs.
 */
#include "VyxDialogs.h"

#include "DialogAccess.h"
#include "VyxOverlayTypes.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>

using vyx_dialogs::Editor;

namespace {

using Reporter = std::function<void(QString, QVariant)>;

// One form row: the parameter id, which also names its editor, the untranslated label and the kind
// of editor to create.
struct Field {
  const char* id;
  const char* label;
  // Picks the editor type that vyx_dialogs::AddEditor creates for this row.
  Editor editor;
};

// Bit flags, so they can be OR-ed together: kConfirm | kQuit | kCancel is 7 and asks for all three
// default buttons, while 0 asks for none.
enum Buttons { kConfirm = 1, kQuit = 2, kCancel = 4 };

// Keeps a parameter the user changed and reports it with VyxDialog::ParameterChanged and, where the dialog
// has one, its own signal.
template <typename Dialog>
Reporter MakeReporter(Dialog* dialog, void (Dialog::*own_signal)(QString, QVariant)) {
  // The lambda captures the raw dialog pointer, so it must not outlive the dialog. Each reporter
  // here is owned by the dialog's own widgets or connections.
  return [dialog, own_signal](QString parameter_id, QVariant parameter) {
    // The value is stored before either signal is emitted, so anything that reads the kept
    // parameters during the emit already sees the new value.
    VyxDialogAccess::Parameters(*dialog).insert(parameter_id, parameter);
    emit dialog->ParameterChanged(dialog->GetDialogName(), parameter_id, parameter);
    // Callers such as the FITS header search pass their own lambda and no signal. This check lets
    // a reporter exist without a dialog-specific signal.
    if (own_signal != nullptr) {
      emit(dialog->*own_signal)(parameter_id, parameter);
    }
  };
}

// True the first time: a dialog builds its form once.
bool FirstBuild(VyxDialog* dialog) {
  // The flag lives as a dynamic property on the dialog object, so CreateDialog can be called
  // again, for example from ClearAndPrepare, without adding a second set of widgets.
  if (dialog->property("vyx_built").toBool()) {
    return false;
  }
  dialog->setProperty("vyx_built", true);
  return true;
}

// Returns null if the main layout is not a QVBoxLayout. Callers that pass this straight to
// AddDefaultButtonsToLayout depend on the main layout being vertical.
QVBoxLayout* MainBox(VyxDialog* dialog) { return qobject_cast<QVBoxLayout*>(dialog->GetMainLayout()); }

// The form of `fields`, then the chosen default buttons.
void BuildForm(VyxDialog* dialog, std::initializer_list<Field> fields, const Reporter& report, int buttons) {
  // The layout is named "form" so that the dialog can look it up with findChild later.
  auto* form = new QFormLayout;
  form->setObjectName("form");
  // Rows appear in the order given in the list. Each label passes through QObject::tr when the
  // form is built.
  for (const Field& field : fields) {
    vyx_dialogs::AddEditor(dialog, form, field.id, QObject::tr(field.label), field.editor, report);
  }
  QLayout* main = dialog->GetMainLayout();
  // If the main layout is not a box layout, neither the form nor the buttons are added.
  if (auto* box = qobject_cast<QBoxLayout*>(main)) {
    box->addLayout(form);
    // Passing 0 lets a dialog add extra rows first and then place the default buttons below them
    // itself, as PVCM and PickObject do.
    if (buttons != 0) {
      dialog->AddDefaultButtonsToLayout(box, (buttons & kConfirm) != 0, (buttons & kQuit) != 0,
                                        (buttons & kCancel) != 0);
    }
  }
}

// A parameter that was never set gives an empty list.
QList<QVariant> KeptList(VyxDialog* dialog, const QString& parameter_id) {
  return VyxDialogAccess::Parameters(*dialog).value(parameter_id).toList();
}

// A parameter that was never set, or that does not convert, gives 0.0, so UpdateCutValues reports
// 0 for a cut nobody set.
double Kept(VyxDialog* dialog, const QString& parameter_id) {
  return VyxDialogAccess::Parameters(*dialog).value(parameter_id).toDouble();
}

// A parameter given as a list is shown in the dialog's table of that name (when there is one).
void ShowListParameter(VyxDialog* dialog, const QString& parameter_id, const QVariant& parameter) {
  // The editor is updated first. The table is filled only if a QTableWidget child carries exactly
  // the parameter id as its object name, for example "statistics".
  vyx_dialogs::ShowParameter(dialog, parameter_id, parameter);
  if (auto* table = dialog->findChild<QTableWidget*>(parameter_id)) {
    vyx_dialogs::FillTable(table, parameter.toList());
  }
}

void RefreshEditors(VyxDialog* dialog) {
  // Because auto drops the reference, this is a copy of the kept map, so the loop is not disturbed
  // if showing a parameter changes the kept map.
  const auto kept = VyxDialogAccess::Parameters(*dialog);
  for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
    ShowListParameter(dialog, it.key(), it.value());
  }
}

}  // namespace

// The members every dialog has in the same form.
#define VYX_DIALOG_BASICS(Class, Name)                                              \
  Class::Class(QWidget* parent) : VyxDialog(parent) { setWindowTitle(GetDialogName()); } \
  Class::~Class() = default;                                                         \
  QString Class::GetDialogName() { return tr(Name); }                                \
  void Class::SetInitialParameter(QString parameter_id, QVariant parameter) {        \
    ShowListParameter(this, parameter_id, parameter);                                \
  }
// The dialog's changed values are shown the same way as its initial ones; these macros only
// forward calls to shared code.
#define VYX_DIALOG_CHANGED(Class)                                             \
  void Class::SetChangedParameter(QString param_id, QVariant parameter) {     \
    ShowListParameter(this, param_id, parameter);                             \
  }
// Each override forwards to VyxDialog unchanged. The macros only supply definitions for the
// overrides declared in the header.
#define VYX_DIALOG_QUIT(Class) \
  void Class::QuitPressed() { VyxDialog::QuitPressed(); }
// RetranslateUi resets only the window title, from GetDialogName, which is translated again with
// tr.
#define VYX_DIALOG_FULL(Class)                                      \
  VYX_DIALOG_CHANGED(Class)                                         \
  VYX_DIALOG_QUIT(Class)                                            \
  void Class::CancelPressed() { VyxDialog::CancelPressed(); }       \
  void Class::ConfirmPressed() { VyxDialog::ConfirmPressed(); }     \
  void Class::RetranslateUi() { setWindowTitle(GetDialogName()); }
// These event overrides pass every event straight to VyxDialog and do nothing else.
#define VYX_DIALOG_EVENTS(Class)                                                \
  void Class::changeEvent(QEvent* event) { VyxDialog::changeEvent(event); }    \
  void Class::closeEvent(QCloseEvent* event) { VyxDialog::closeEvent(event); } \
  void Class::focusInEvent(QFocusEvent* event) { VyxDialog::focusInEvent(event); }

// ---------------------------------------------------------------- about

VYX_DIALOG_BASICS(VyxAboutViewerDialog, "About the viewer")

void VyxAboutViewerDialog::CreateDialog() {
  // The "version" row is a plain label and the reporter is null, because this dialog sends no
  // parameters back.
  if (FirstBuild(this)) {
    BuildForm(this, {{"version", "Version", Editor::Label}}, nullptr, kConfirm);
  }
}

// ---------------------------------------------------------------- bias

VYX_DIALOG_BASICS(VyxBiasDialog, "Bias images")
VYX_DIALOG_FULL(VyxBiasDialog)

void VyxBiasDialog::CreateDialog() {
  // Bias rows report through BiasParameterChanged. The "files" table is added after the buttons,
  // so it sits below them.
  if (FirstBuild(this)) {
    BuildForm(this, {{"bias_slot", "Slot", Editor::Integer}, {"bias_enabled", "Subtract", Editor::Flag}},
              MakeReporter(this, &VyxBiasDialog::BiasParameterChanged), kConfirm | kQuit | kCancel);
    vyx_dialogs::Table(this, "files");
  }
}

// Splits a list joined with ';' and drops empty pieces: "a.fits;;b.fits;" becomes ["a.fits",
// "b.fits"], which goes through the same path as a "files" parameter.
void VyxBiasDialog::UpdateFileList(QString all_values_string) {
  QList<QVariant> files;
  for (const QString& file : all_values_string.split(';', Qt::SkipEmptyParts)) {
    files.append(file);
  }
  ShowListParameter(this, "files", files);
}

// ---------------------------------------------------------------- binary tables

VYX_DIALOG_BASICS(VyxBinaryTableDialog, "Binary tables")
VYX_DIALOG_FULL(VyxBinaryTableDialog)

void VyxBinaryTableDialog::CreateDialog() {
  // One tab per table is added later by ClearAndPrepare; only the empty tab widget and a Quit
  // button are built here.
  if (FirstBuild(this)) {
    auto* tabs = new QTabWidget(this);
    tabs->setObjectName("tables");
    GetMainLayout()->addWidget(tabs);
    AddDefaultButtonsToLayout(MainBox(this), false, true, false);
  }
}

// Deleting the page widget removes it from the QTabWidget, so count() drops by one on each pass
// and the loop ends.
void VyxBinaryTableDialog::Clear() {
  if (auto* tabs = findChild<QTabWidget*>("tables")) {
    while (tabs->count() > 0) {
      delete tabs->widget(0);
    }
  }
}

void VyxBinaryTableDialog::ClearAndPrepare(QVariant parameter) {
  // CreateDialog runs first so that the "tables" widget exists even if nothing built the dialog
  // before; FirstBuild keeps this from building twice.
  CreateDialog();
  Clear();
  auto* tabs = findChild<QTabWidget*>("tables");
  // The parameter is the number of tables, and negative values count as 0. With 3, this makes tabs
  // "Table 1" to "Table 3" at indices 0 to 2.
  const int count = std::max(0, parameter.toInt());
  for (int i = 0; i < count; ++i) {
    tabs->addTab(new QTableWidget(tabs), tr("Table %1").arg(i + 1));
  }
}

namespace {

// table_number is the 0-based tab index. An index out of range makes QTabWidget::widget return
// null, so the Update methods then do nothing.
QTableWidget* BinaryTable(VyxBinaryTableDialog* dialog, int table_number) {
  auto* tabs = dialog->findChild<QTabWidget*>("tables");
  return tabs != nullptr ? qobject_cast<QTableWidget*>(tabs->widget(table_number)) : nullptr;
}

}  // namespace

void VyxBinaryTableDialog::UpdateRowColData(int table_number, QList<QVariant> col_names) {
  if (QTableWidget* table = BinaryTable(this, table_number)) {
    vyx_dialogs::SetColumnNames(table, col_names);
  }
}

void VyxBinaryTableDialog::UpdateTableData(int table_number, QList<QVariant> table_data) {
  if (QTableWidget* table = BinaryTable(this, table_number)) {
    vyx_dialogs::FillTable(table, table_data);
  }
}

// ---------------------------------------------------------------- colour map

VYX_DIALOG_BASICS(VyxColourmapDialog, "Colour map")

void VyxColourmapDialog::CancelPressed() { VyxDialog::CancelPressed(); }

void VyxColourmapDialog::CreateDialog() {
  // Confirm and Cancel but no Quit. Only CancelPressed is overridden here; confirming goes to
  // VyxDialog's own handler.
  if (FirstBuild(this)) {
    BuildForm(this,
              {{"colourmap", "Colour map", Editor::Text},
               {"scaling", "Scaling", Editor::Text},
               {"invert", "Inverted", Editor::Flag}},
              MakeReporter(this, &VyxColourmapDialog::ColourmapParameterChanged), kConfirm | kCancel);
  }
}

// ---------------------------------------------------------------- cut values

VYX_DIALOG_BASICS(VyxCutValuesDialog, "Cut values")
VYX_DIALOG_CHANGED(VyxCutValuesDialog)
VYX_DIALOG_QUIT(VyxCutValuesDialog)

void VyxCutValuesDialog::CreateDialog() {
  if (FirstBuild(this)) {
    // The low and high cuts are stored and reported as soon as they are edited; there is no
    // Confirm step.
    BuildForm(this, {{"low", "Low", Editor::Number}, {"high", "High", Editor::Number}},
              MakeReporter(this, &VyxCutValuesDialog::CutValuesParameterChanged), kQuit);
  }
}

// ---------------------------------------------------------------- data stream

VYX_DIALOG_BASICS(VyxDataStreamDialog, "Data stream")
VYX_DIALOG_CHANGED(VyxDataStreamDialog)
VYX_DIALOG_QUIT(VyxDataStreamDialog)

void VyxDataStreamDialog::CreateDialog() {
  if (FirstBuild(this)) {
    BuildForm(this, {{"data_stream", "Data stream", Editor::Text}},
              MakeReporter(this, &VyxDataStreamDialog::DataStreamParameterChanged), kQuit);
  }
}

void VyxDataStreamDialog::AttachDataStream(QString data_stream_id) {
  // The same reporter path as an edit, so "attach" and "detach" also become kept parameters that
  // hold the last stream id sent.
  MakeReporter(this, &VyxDataStreamDialog::DataStreamParameterChanged)("attach", data_stream_id);
}

void VyxDataStreamDialog::DetachDataStream(QString data_stream_id) {
  MakeReporter(this, &VyxDataStreamDialog::DataStreamParameterChanged)("detach", data_stream_id);
}

// ---------------------------------------------------------------- distance

VYX_DIALOG_BASICS(VyxDistanceDialog, "Distance")
VYX_DIALOG_FULL(VyxDistanceDialog)
VYX_DIALOG_EVENTS(VyxDistanceDialog)

void VyxDistanceDialog::CreateDialog() {
  if (FirstBuild(this)) {
    // No form is built: the table is filled only through the "distance" parameter or
    // UpdateDistanceData.
    vyx_dialogs::Table(this, "distance");
    AddDefaultButtonsToLayout(MainBox(this), false, true, false);
  }
}

void VyxDistanceDialog::UpdateDistanceData(QList<QVariant> table_distance_data) {
  ShowListParameter(this, "distance", table_distance_data);
}

// ---------------------------------------------------------------- FITS header

VYX_DIALOG_BASICS(VyxFITSHeaderDialog, "FITS header")
VYX_DIALOG_CHANGED(VyxFITSHeaderDialog)
VYX_DIALOG_QUIT(VyxFITSHeaderDialog)

namespace {

// The header lines of the current unit; the parameter "headers" holds one list of lines per unit.
QListWidget* CurrentHeader(VyxFITSHeaderDialog* dialog) {
  // Returns null until CreateDialog has built the "headers" tabs, and also if the current page is
  // not a QListWidget.
  auto* tabs = dialog->findChild<QTabWidget*>("headers");
  return tabs != nullptr ? qobject_cast<QListWidget*>(tabs->currentWidget()) : nullptr;
}

}  // namespace

void VyxFITSHeaderDialog::CreateDialog() {
  // An early return keeps the tabs from being rebuilt. Header text is read only on this first
  // call, so "headers" must already be kept when CreateDialog runs.
  if (!FirstBuild(this)) {
    return;
  }
  auto* tabs = new QTabWidget(this);
  tabs->setObjectName("headers");
  const QList<QVariant> units = KeptList(this, "headers");
  // Unit 0 is titled "Primary", and unit n is titled "Extension n", so tab n shows element n of
  // the "headers" list.
  for (int unit = 0; unit < units.size(); ++unit) {
    auto* lines = new QListWidget(tabs);
    lines->addItems(units.at(unit).toStringList());
    tabs->addTab(lines, unit == 0 ? tr("Primary") : tr("Extension %1").arg(unit));
  }
  // Switching tabs runs the search again on the newly shown unit.
  QObject::connect(tabs, &QTabWidget::currentChanged, this, [this](int index) { CurrentTabChanged(index); });
  GetMainLayout()->addWidget(tabs);
  // The search field uses its own lambda instead of MakeReporter, so typing does not emit
  // ParameterChanged. SearchTextChanged stores the text under "search".
  BuildForm(this, {{"search", "Search", Editor::Text}},
            [this](QString, QVariant text) { SearchTextChanged(text.toString()); }, kQuit);
}

// Stores the new index as "current_tab", then highlights the stored search text in that tab's
// lines.
void VyxFITSHeaderDialog::CurrentTabChanged(int index) {
  VyxDialogAccess::Parameters(*this).insert("current_tab", index);
  SearchTextChanged(VyxDialogAccess::Parameters(*this).value("search").toString());
}

void VyxFITSHeaderDialog::NavigateToHighlight(bool direction) {
  QListWidget* lines = CurrentHeader(this);
  const QString text = VyxDialogAccess::Parameters(*this).value("search").toString();
  // With no tabs, no search text or no lines, the current row is left as it is.
  if (lines == nullptr || text.isEmpty() || lines->count() == 0) {
    return;
  }
  // Forward (true) or backward from the current line to the next line holding the text, wrapping round.
  const int count = lines->count();
  const int step = direction ? 1 : -1;
  for (int i = 1; i <= count; ++i) {
    // C++ % can give a negative result, so count is added before a second %. With 5 lines, going
    // back from row 0 gives (-1 % 5 + 5) % 5 = 4, which wraps to the last line.
    const int row = ((lines->currentRow() + step * i) % count + count) % count;
    // Rows are tried from one step away up to count steps away, so the current row is checked last
    // and is kept only if it is the sole match.
    if (lines->item(row)->text().contains(text, Qt::CaseInsensitive)) {
      lines->setCurrentRow(row);
      return;
    }
  }
}

void VyxFITSHeaderDialog::SearchTextChanged(QString text) {
  VyxDialogAccess::Parameters(*this).insert("search", text);
  QListWidget* lines = CurrentHeader(this);
  if (lines == nullptr) {
    return;
  }
  for (int row = 0; row < lines->count(); ++row) {
    QListWidgetItem* line = lines->item(row);
    // An empty text matches nothing, which clears every highlight. The match ignores case.
    const bool match = !text.isEmpty() && line->text().contains(text, Qt::CaseInsensitive);
    line->setBackground(match ? QBrush(Qt::yellow) : QBrush());
  }
  // The row is reset to -1 so that the forward search starts at row 0: ((-1 + 1) % n + n) % n = 0,
  // which selects the first match from the top.
  lines->setCurrentRow(-1);
  NavigateToHighlight(true);
}

// ---------------------------------------------------------------- graphical elements

VYX_DIALOG_BASICS(VyxGraphicalElementsDialog, "Graphical elements")
VYX_DIALOG_CHANGED(VyxGraphicalElementsDialog)
VYX_DIALOG_QUIT(VyxGraphicalElementsDialog)
VYX_DIALOG_EVENTS(VyxGraphicalElementsDialog)

void VyxGraphicalElementsDialog::CreateDialog() {
  if (FirstBuild(this)) {
    // The tool buttons go at the top, then the style form, then Quit. The Add methods are virtual,
    // so a subclass can change each part.
    QVBoxLayout* box = MainBox(this);
    AddToolButtonsToLayout(box);
    AddPropertyControlElements(box);
    AddButtonsToLayout(box);
  }
}

void VyxGraphicalElementsDialog::AddButtonsToLayout(QVBoxLayout* i_vertical_layout) {
  AddDefaultButtonsToLayout(i_vertical_layout, false, true, false);
}

void VyxGraphicalElementsDialog::AddPropertyControlElements(QVBoxLayout* i_vertical_layout) {
  if (i_vertical_layout == nullptr) {
    return;
  }
  auto* form = new QFormLayout;
  // The rows appear in the order of these calls, not in alphabetical order.
  AddFormLayoutRowTag(form);
  AddFormLayoutRowLineColor(form);
  AddFormLayoutRowLineStyle(form);
  AddFormLayoutRowThickness(form);
  AddFormLayoutRowFillColor(form);
  AddFormLayoutRowFont(form);
  AddFormLayoutRowRotation(form);
  AddFormLayoutRowTreshold(form);
  i_vertical_layout->addLayout(form);
}

void VyxGraphicalElementsDialog::AddToolButtonsToLayout(QVBoxLayout* i_vertical_layout) {
  if (i_vertical_layout == nullptr) {
    return;
  }
  auto* row = new QHBoxLayout;
  const Reporter report = MakeReporter(this, &VyxGraphicalElementsDialog::GraphicalElementsParameterChanged);
  // Each button reports "draw_mode" with its own name and is called "draw_" plus that name, for
  // example "draw_ellipse".
  for (const char* mode : {"select", "rectangle", "ellipse", "line", "cross", "text", "compass"}) {
    auto* button = new QPushButton(tr(mode), this);
    button->setObjectName(QString("draw_") + mode);
    QObject::connect(button, &QPushButton::clicked, this, [report, mode] { report("draw_mode", QString(mode)); });
    row->addWidget(button);
  }
  i_vertical_layout->addLayout(row);
}

namespace {

// Skips a null form. Each row gets its own reporter bound to GraphicalElementsParameterChanged.
void AddRow(VyxGraphicalElementsDialog* dialog, QFormLayout* form, const char* id, const char* label, Editor editor) {
  if (form != nullptr) {
    vyx_dialogs::AddEditor(dialog, form, id, QObject::tr(label), editor,
                           MakeReporter(dialog, &VyxGraphicalElementsDialog::GraphicalElementsParameterChanged));
  }
}

}  // namespace

void VyxGraphicalElementsDialog::AddFormLayoutRowFillColor(QFormLayout* i_form_layout) {
  AddRow(this, i_form_layout, "fill_colour", "Fill colour", Editor::Text);
}
void VyxGraphicalElementsDialog::AddFormLayoutRowFont(QFormLayout* i_form_layout) {
  AddRow(this, i_form_layout, "font", "Font", Editor::Text);
}
void VyxGraphicalElementsDialog::AddFormLayoutRowLineColor(QFormLayout* i_form_layout) {
  AddRow(this, i_form_layout, "line_colour", "Line colour", Editor::Text);
}
void VyxGraphicalElementsDialog::AddFormLayoutRowLineStyle(QFormLayout* i_form_layout) {
  AddRow(this, i_form_layout, "line_style", "Line style", Editor::Integer);
}
void VyxGraphicalElementsDialog::AddFormLayoutRowRotation(QFormLayout* i_form_layout) {
  AddRow(this, i_form_layout, "rotation", "Rotation", Editor::Number);
}
void VyxGraphicalElementsDialog::AddFormLayoutRowTag(QFormLayout* i_form_layout) {
  AddRow(this, i_form_layout, "tag", "Tag", Editor::Text);
}
void VyxGraphicalElementsDialog::AddFormLayoutRowThickness(QFormLayout* i_form_layout) {
  AddRow(this, i_form_layout, "thickness", "Thickness", Editor::Integer);
}
void VyxGraphicalElementsDialog::AddFormLayoutRowTreshold(QFormLayout* i_form_layout) {
  AddRow(this, i_form_layout, "threshold", "Scale threshold", Editor::Number);
}

// ---------------------------------------------------------------- graphics control

VYX_DIALOG_BASICS(VyxGraphicsControlDialog, "Graphics control")
VYX_DIALOG_CHANGED(VyxGraphicsControlDialog)
VYX_DIALOG_QUIT(VyxGraphicsControlDialog)

void VyxGraphicsControlDialog::CreateDialog() {
  if (FirstBuild(this)) {
    // The group of check boxes is added to the main layout before BuildForm, so it sits above the
    // tag field and the Quit button.
    AddElementsToGroupBox();
    BuildForm(this, {{"tag", "Tag", Editor::Text}},
              MakeReporter(this, &VyxGraphicsControlDialog::GraphicsControlParameterChanged), kQuit);
  }
}

void VyxGraphicsControlDialog::AddElementsToGroupBox() {
  auto* group = new QGroupBox(tr("Shown kinds"), this);
  auto* box = new QVBoxLayout(group);
  const Reporter report = MakeReporter(this, &VyxGraphicsControlDialog::GraphicsControlParameterChanged);
  const std::pair<VyxOverlayType, const char*> kinds[] = {
      {VYX_OVERLAY_ALL, "All"},       {VYX_OVERLAY_ELLIPSE, "Ellipses"}, {VYX_OVERLAY_RECTANGLE, "Rectangles"},
      {VYX_OVERLAY_CROSS, "Crosses"}, {VYX_OVERLAY_TEXT, "Texts"},       {VYX_OVERLAY_LINE, "Lines"},
      {VYX_OVERLAY_COMPASS, "Compass"}};
  for (const auto& [kind, label] : kinds) {
    // Boxes start checked, which assumes every kind is shown when the dialog opens; nothing here
    // reads a kept value to set them.
    auto* check = new QCheckBox(tr(label), group);
    check->setObjectName(QString("show_type_%1").arg(int(kind)));
    check->setChecked(true);
    // In C++17 a structured binding cannot be captured directly, so kind is copied into a new
    // capture. A click reports "show_type" as [kind as int, checked].
    QObject::connect(check, &QCheckBox::clicked, this, [report, kind = kind](bool shown) {
      report("show_type", QVariantList{int(kind), shown});
    });
    box->addWidget(check);
  }
  GetMainLayout()->addWidget(group);
}

// ---------------------------------------------------------------- units of a FITS file

VYX_DIALOG_BASICS(VyxHDUDialog, "FITS units")
VYX_DIALOG_FULL(VyxHDUDialog)

void VyxHDUDialog::CreateDialog() {
  if (!FirstBuild(this)) {
    return;
  }
  QTableWidget* table = vyx_dialogs::Table(this, "units");
  // Clicking a cell only records its row as "selected_unit"; nothing is reported until Open is
  // pressed.
  QObject::connect(table, &QTableWidget::cellClicked, this,
                   [this](int row, int column) { TableItemClicked(row, column); });
  auto* row = new QHBoxLayout;
  auto* single = new QPushButton(tr("Open"), this);
  auto* all = new QPushButton(tr("All as one"), this);
  QObject::connect(single, &QPushButton::clicked, this, [this] { OpenSingle(); });
  QObject::connect(all, &QPushButton::clicked, this, [this] { AllAsOne(); });
  row->addWidget(single);
  row->addWidget(all);
  MainBox(this)->addLayout(row);
  // Only the Cancel default button is added, since Open and "All as one" close the dialog
  // themselves.
  AddDefaultButtonsToLayout(MainBox(this), false, false, true);
}

void VyxHDUDialog::AllAsOne() {
  // The report is sent before accept(), so the choice has gone out before the dialog closes as
  // accepted.
  MakeReporter(this, &VyxHDUDialog::HDUParameterChanged)("open_all_as_one", true);
  accept();
}

void VyxHDUDialog::OpenSingle() {
  // If no row was clicked, unit 0 is opened.
  const QVariant unit = VyxDialogAccess::Parameters(*this).value("selected_unit", 0);
  MakeReporter(this, &VyxHDUDialog::HDUParameterChanged)("open_single", unit);
  accept();
}

void VyxHDUDialog::TableItemClicked(int selected_row, int) {
  VyxDialogAccess::Parameters(*this).insert("selected_unit", selected_row);
}

void VyxHDUDialog::UpdateTableData(QList<QVariant> table_data) { ShowListParameter(this, "units", table_data); }

// ---------------------------------------------------------------- magnification

VYX_DIALOG_BASICS(VyxMagnificationDialog, "Magnification")
VYX_DIALOG_CHANGED(VyxMagnificationDialog)
VYX_DIALOG_QUIT(VyxMagnificationDialog)

void VyxMagnificationDialog::CreateDialog() {
  if (FirstBuild(this)) {
    BuildForm(this, {{"magnification_factor", "Factor", Editor::Text}},
              MakeReporter(this, &VyxMagnificationDialog::MagnificationParameterChanged), kQuit);
  }
}

// Shows every kept parameter in its editor again, through ShowListParameter for each one.
void VyxMagnificationDialog::Initialize() { RefreshEditors(this); }

// ---------------------------------------------------------------- sample metadata

VYX_DIALOG_BASICS(VyxMetadataSampleDialog, "Sample metadata")
VYX_DIALOG_CHANGED(VyxMetadataSampleDialog)

void VyxMetadataSampleDialog::CreateDialog() {
  if (FirstBuild(this)) {
    // The table is filled from the "metadata" kept at first build. Later changes arrive through
    // SetChangedParameter, which fills the same table by name.
    vyx_dialogs::FillTable(vyx_dialogs::Table(this, "metadata"), KeptList(this, "metadata"));
    AddDefaultButtonsToLayout(MainBox(this), false, true, false);
  }
}

// ---------------------------------------------------------------- cut values with presets

VYX_DIALOG_BASICS(VyxPVCMDialog, "Cut values and presets")
VYX_DIALOG_CHANGED(VyxPVCMDialog)
VYX_DIALOG_QUIT(VyxPVCMDialog)

void VyxPVCMDialog::CreateDialog() {
  if (!FirstBuild(this)) {
    return;
  }
  // No default buttons yet, so that the preset row can go between the form and the Quit button.
  BuildForm(this, {{"low", "Low", Editor::Number}, {"high", "High", Editor::Number}},
            MakeReporter(this, &VyxPVCMDialog::PVCMParameterChanged), 0);
  auto* row = new QHBoxLayout;
  // Six buttons labelled "Auto 0" to "Auto 5". The lambda calls the virtual AutoSetPressedN, so
  // overrides in subclasses are used; the default case covers preset 5.
  for (int preset = 0; preset < 6; ++preset) {
    auto* button = new QPushButton(tr("Auto %1").arg(preset), this);
    QObject::connect(button, &QPushButton::clicked, this, [this, preset] {
      switch (preset) {
        case 0: AutoSetPressed0(); break;
        case 1: AutoSetPressed1(); break;
        case 2: AutoSetPressed2(); break;
        case 3: AutoSetPressed3(); break;
        case 4: AutoSetPressed4(); break;
        default: AutoSetPressed5(); break;
      }
    });
    row->addWidget(button);
  }
  MainBox(this)->addLayout(row);
  AddDefaultButtonsToLayout(MainBox(this), false, true, false);
}

void VyxPVCMDialog::RetranslateUi() { setWindowTitle(GetDialogName()); }

namespace {

// Sends the mode as its int value under "cut_mode" and also keeps it as a parameter.
void ReportCutMode(VyxPVCMDialog* dialog, PvcmParameters mode) {
  MakeReporter(dialog, &VyxPVCMDialog::PVCMParameterChanged)("cut_mode", int(mode));
}

}  // namespace

void VyxPVCMDialog::AutoSetPressed0() { ReportCutMode(this, AUTO_0); }
void VyxPVCMDialog::AutoSetPressed1() { ReportCutMode(this, AUTO_1); }
void VyxPVCMDialog::AutoSetPressed2() { ReportCutMode(this, AUTO_2); }
void VyxPVCMDialog::AutoSetPressed3() { ReportCutMode(this, AUTO_3); }
void VyxPVCMDialog::AutoSetPressed4() { ReportCutMode(this, AUTO_4); }
void VyxPVCMDialog::AutoSetPressed5() { ReportCutMode(this, AUTO_5); }

void VyxPVCMDialog::MedianFilterPressed() {
  MakeReporter(this, &VyxPVCMDialog::PVCMParameterChanged)("median_filter", true);
}

// Reset reports the MIN_MAX mode through the same "cut_mode" path as the presets.
void VyxPVCMDialog::ResetPressed() { ReportCutMode(this, MIN_MAX); }

void VyxPVCMDialog::UpdateCutValues() {
  // Reports [low, high] from the kept values, for example [0.0, 0.0] if neither was ever set.
  MakeReporter(this, &VyxPVCMDialog::PVCMParameterChanged)("cut_values",
                                                           QVariantList{Kept(this, "low"), Kept(this, "high")});
}

void VyxPVCMDialog::paintEvent(QPaintEvent* event) { VyxDialog::paintEvent(event); }

// ---------------------------------------------------------------- picked object

VYX_DIALOG_BASICS(VyxPickObjectDialog, "Picked object")
VYX_DIALOG_CHANGED(VyxPickObjectDialog)

void VyxPickObjectDialog::CreateDialog() {
  if (FirstBuild(this)) {
    // The box size editor reports through PickObjectParameterChanged, the statistics table goes
    // below it, and Quit comes last.
    BuildForm(this, {{"square_size", "Box size", Editor::Integer}},
              MakeReporter(this, &VyxPickObjectDialog::PickObjectParameterChanged), 0);
    vyx_dialogs::Table(this, "statistics");
    AddDefaultButtonsToLayout(MainBox(this), false, true, false);
    // Called last because the spin box it looks up by the "square_size" name exists only after
    // BuildForm.
    UpdateSliderSquareMaxSize();
  }
}

// Shows an empty list, which clears the statistics editor and table through the normal parameter
// path.
void VyxPickObjectDialog::ClearStatisticsValues() { ShowListParameter(this, "statistics", QList<QVariant>()); }
void VyxPickObjectDialog::Initialize() { RefreshEditors(this); }

void VyxPickObjectDialog::UpdateSliderSquareMaxSize() {
  const QVariant maximum = VyxDialogAccess::Parameters(*this).value("max_square_size");
  auto* size = findChild<QSpinBox*>("square_size");
  if (size != nullptr && maximum.isValid()) {
    // The range is set only when "max_square_size" is kept, and its maximum is never below 1, so a
    // kept 0 gives a range of 1 to 1.
    size->setRange(1, std::max(1, maximum.toInt()));
  }
}

void VyxPickObjectDialog::closeEvent(QCloseEvent* event) {
  // DialogClosed is emitted before the base handler, while the dialog is still fully open.
  emit DialogClosed(GetDialogName());
  VyxDialog::closeEvent(event);
}

// ---------------------------------------------------------------- reference line

VYX_DIALOG_BASICS(VyxReferenceLineDialog, "Reference line")
VYX_DIALOG_CHANGED(VyxReferenceLineDialog)
VYX_DIALOG_QUIT(VyxReferenceLineDialog)
VYX_DIALOG_EVENTS(VyxReferenceLineDialog)

void VyxReferenceLineDialog::CreateDialog() {
  if (FirstBuild(this)) {
    BuildForm(this, {{"interpolation", "Interpolation", Editor::Text}},
              [this](QString, QVariant text) { InterpolationChanged(text.toString()); }, 0);
    vyx_dialogs::Table(this, "intensity_values");
    AddDefaultButtonsToLayout(MainBox(this), false, true, false);
  }
}

void VyxReferenceLineDialog::RetranslateUi() { setWindowTitle(GetDialogName()); }

void VyxReferenceLineDialog::AutoPressed() {
  MakeReporter(this, &VyxReferenceLineDialog::ReferenceLineParameterChanged)("auto", true);
}

void VyxReferenceLineDialog::InterpolationChanged(QString text) {
  MakeReporter(this, &VyxReferenceLineDialog::ReferenceLineParameterChanged)("interpolation", text);
}

void VyxReferenceLineDialog::UpdateIntensityValues() {
  // Shows the kept "intensity_values" list again in the table of that name. An empty list is shown
  // if none was kept.
  ShowListParameter(this, "intensity_values", KeptList(this, "intensity_values"));
}

bool VyxReferenceLineDialog::eventFilter(QObject* obj, QEvent* event) { return VyxDialog::eventFilter(obj, event); }

// ---------------------------------------------------------------- scale, rotation and cuts

VYX_DIALOG_BASICS(VyxScaleRotateCutDialog, "Scale, rotation and cut values")
VYX_DIALOG_CHANGED(VyxScaleRotateCutDialog)
VYX_DIALOG_QUIT(VyxScaleRotateCutDialog)

void VyxScaleRotateCutDialog::CreateDialog() {
  if (FirstBuild(this)) {
    BuildForm(this,
              {{"scale", "Scale", Editor::Text},
               {"rotation", "Rotation", Editor::Integer},
               {"low", "Low", Editor::Number},
               {"high", "High", Editor::Number}},
              MakeReporter(this, &VyxScaleRotateCutDialog::ScaleRotateCutValuesParameterChanged), kQuit);
  }
}

// ---------------------------------------------------------------- slit

VYX_DIALOG_BASICS(VyxSlitDialog, "Slit")
VYX_DIALOG_FULL(VyxSlitDialog)
VYX_DIALOG_EVENTS(VyxSlitDialog)

void VyxSlitDialog::CreateDialog() {
  if (FirstBuild(this)) {
    vyx_dialogs::Table(this, "slit");
    AddDefaultButtonsToLayout(MainBox(this), false, true, false);
  }
}

void VyxSlitDialog::ClearPressed() {
  // The table is emptied on screen first, and then "clear" is reported so the image side can drop
  // its slit data.
  ShowListParameter(this, "slit", QList<QVariant>());
  MakeReporter(this, &VyxSlitDialog::SlitParameterChanged)("clear", true);
}

void VyxSlitDialog::UpdateSlitData(QList<QVariant> table_slit_data) {
  ShowListParameter(this, "slit", table_slit_data);
}

// ---------------------------------------------------------------- statistics

VYX_DIALOG_BASICS(VyxStatisticDialog, "Statistics")
VYX_DIALOG_FULL(VyxStatisticDialog)
VYX_DIALOG_EVENTS(VyxStatisticDialog)

void VyxStatisticDialog::CreateDialog() {
  if (FirstBuild(this)) {
    BuildForm(this,
              {{"x1", "x1", Editor::Number},
               {"y1", "y1", Editor::Number},
               {"x2", "x2", Editor::Number},
               {"y2", "y2", Editor::Number}},
              MakeReporter(this, &VyxStatisticDialog::StatisticParameterChanged), 0);
    vyx_dialogs::Table(this, "statistics");
    AddDefaultButtonsToLayout(MainBox(this), false, true, false);
  }
}

void VyxStatisticDialog::ApplyCuts() {
  MakeReporter(this, &VyxStatisticDialog::StatisticParameterChanged)("apply_cuts", true);
}

void VyxStatisticDialog::SetDefaultRect() {
  MakeReporter(this, &VyxStatisticDialog::StatisticParameterChanged)("default_rect", true);
}

void VyxStatisticDialog::UpdateCoords() {
  // Sends the four corners in the order x1, y1, x2, y2. Any corner never set is sent as 0.0.
  MakeReporter(this, &VyxStatisticDialog::StatisticParameterChanged)(
      "coords", QVariantList{Kept(this, "x1"), Kept(this, "y1"), Kept(this, "x2"), Kept(this, "y2")});
}

void VyxStatisticDialog::UpdateStatisticData(QList<QVariant> table_statistic_data) {
  ShowListParameter(this, "statistics", table_statistic_data);
}

// ---------------------------------------------------------------- tabular region

VYX_DIALOG_BASICS(VyxTabularRegionDialog, "Pixel table")
VYX_DIALOG_FULL(VyxTabularRegionDialog)

void VyxTabularRegionDialog::CreateDialog() {
  if (FirstBuild(this)) {
    // There are two tables: "region" for pixel values and "statistics" for their summary, filled
    // by UpdateTableData and UpdateStatisticData.
    vyx_dialogs::Table(this, "region");
    vyx_dialogs::Table(this, "statistics");
    AddDefaultButtonsToLayout(MainBox(this), false, true, false);
  }
}

void VyxTabularRegionDialog::UpdateRowColData(QList<QVariant> table_rowcol_data) {
  // Sets only the region table's column names from the list; its cells are left unchanged.
  vyx_dialogs::SetColumnNames(vyx_dialogs::Table(this, "region"), table_rowcol_data);
}

void VyxTabularRegionDialog::UpdateStatisticData(QList<QVariant> table_statistic_data) {
  ShowListParameter(this, "statistics", table_statistic_data);
}

void VyxTabularRegionDialog::UpdateTableData(QList<QVariant> table_data) {
  ShowListParameter(this, "region", table_data);
}
