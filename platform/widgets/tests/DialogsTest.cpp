// The factory makes every dialog by id; dialogs build their form, keep their parameters, report the user's
// changes with their signals, and reach a subclass's reimplementation from their buttons.

#include "QtTestApp.h"

#include "DialogAccess.h"
#include "VyxDialogFactory.h"
#include "VyxDialogs.h"
#include "VyxOverlayTypes.h"

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>

#include <memory>

namespace {

using Dialogs = QtTest;

// Signals a class declares itself, beyond those of its base.
int OwnSignals(const QMetaObject* meta) {
  int count = 0;
  // methodOffset skips the methods inherited from base classes, so only signals the class declares
  // itself are counted.
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    count += meta->method(i).methodType() == QMetaMethod::Signal ? 1 : 0;
  }
  return count;
}

TEST_F(Dialogs, TheFactoryMakesEveryDialogByIdAndNothingForAnUnknownOne) {
  // Pairs each factory id with the class the factory must produce for it.
  const std::pair<const char*, const char*> ids[] = {
      {"AboutViewer", "VyxAboutViewerDialog"}, {"Bias", "VyxBiasDialog"},
      {"BinaryTable", "VyxBinaryTableDialog"}, {"Colourmap", "VyxColourmapDialog"},
      {"CutValues", "VyxCutValuesDialog"},     {"DataStream", "VyxDataStreamDialog"},
      {"Distance", "VyxDistanceDialog"},       {"FITSHeader", "VyxFITSHeaderDialog"},
      {"GraphicalElements", "VyxGraphicalElementsDialog"},
      {"GraphicsControl", "VyxGraphicsControlDialog"},
      {"HDU", "VyxHDUDialog"},                 {"Magnification", "VyxMagnificationDialog"},
      {"MetadataSample", "VyxMetadataSampleDialog"},
      {"PVCM", "VyxPVCMDialog"},               {"PickObject", "VyxPickObjectDialog"},
      {"ReferenceLine", "VyxReferenceLineDialog"},
      {"ScaleRotateCut", "VyxScaleRotateCutDialog"},
      {"Slit", "VyxSlitDialog"},               {"Statistic", "VyxStatisticDialog"},
      {"TabularRegion", "VyxTabularRegionDialog"},
  };
  for (const auto& [id, class_name] : ids) {
    SCOPED_TRACE(id);
    // The factory returns a dialog with no parent, so this test owns it and unique_ptr deletes it.
    std::unique_ptr<VyxDialog> dialog(VyxDialogFactory::CreateDialog(id));
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(dialog->metaObject()->className(), class_name);
    EXPECT_EQ(dialog->parent(), nullptr);
    EXPECT_FALSE(dialog->GetDialogName().isEmpty());
    dialog->CreateDialog();
    // Building the form twice must work and still leave GetMainLayout as the dialog's layout.
    dialog->CreateDialog();
    ASSERT_NE(dialog->layout(), nullptr);
    EXPECT_EQ(dialog->GetMainLayout(), dialog->layout());
    EXPECT_GT(dialog->layout()->count(), 0);
    // Only these two dialogs declare no signals of their own; every other dialog must declare at
    // least one.
    const bool silent = std::string(id) == "AboutViewer" || std::string(id) == "MetadataSample";
    EXPECT_EQ(OwnSignals(dialog->metaObject()) > 0, !silent);
  }
  // Ids match exactly: an empty id, wrong case, the class name and a trailing blank all give null.
  for (const char* unknown : {"", "bias", "VyxBiasDialog", "Bias "}) {
    EXPECT_EQ(VyxDialogFactory::CreateDialog(unknown), nullptr) << unknown;
  }
  // The base dialog declares exactly two signals of its own.
  EXPECT_EQ(OwnSignals(&VyxDialog::staticMetaObject), 2);
  VyxDialogFactory factory;
  // The factory's meta-object is QObject's, so the factory adds no signals or slots.
  EXPECT_EQ(factory.metaObject(), &QObject::staticMetaObject);
}

TEST_F(Dialogs, ParametersAreKeptShownAndOnlyTheUsersChangesReported) {
  VyxCutValuesDialog dialog;
  QSignalSpy common(&dialog, &VyxDialog::ParameterChanged);
  QSignalSpy own(&dialog, &VyxCutValuesDialog::CutValuesParameterChanged);
  // Set before the form exists, and still shown in the "low" spin box once the form is built.
  dialog.SetInitialParameter("low", 1.5);
  dialog.CreateDialog();
  // Setting a parameter in code updates the stored value and the widget but emits nothing, as the
  // zero count below checks.
  dialog.SetChangedParameter("high", 9.0);
  // A name with no widget is still kept.
  dialog.SetChangedParameter("other", "kept");
  auto& kept = VyxDialogAccess::Parameters(dialog);
  EXPECT_EQ(kept.value("low"), QVariant(1.5));
  EXPECT_EQ(kept.value("high"), QVariant(9.0));
  EXPECT_EQ(kept.value("other"), QVariant("kept"));
  auto* high = dialog.findChild<QDoubleSpinBox*>("high");
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(dialog.findChild<QDoubleSpinBox*>("low")->value(), 1.5);
  EXPECT_EQ(high->value(), 9.0);
  EXPECT_EQ(common.count(), 0);

  high->setValue(12.25);
  // The signals fire on editingFinished, emitted by hand here in place of a user ending an edit.
  emit high->editingFinished();
  ASSERT_EQ(common.count(), 1);
  // The common signal carries the dialog name, the parameter name and the value; the dialog's own
  // signal drops the dialog name.
  EXPECT_EQ(common.at(0), QVariantList({dialog.GetDialogName(), "high", 12.25}));
  ASSERT_EQ(own.count(), 1);
  EXPECT_EQ(own.at(0), QVariantList({"high", 12.25}));
  // The stored value follows the user's edit.
  EXPECT_EQ(kept.value("high"), QVariant(12.25));
}

// A subclass's reimplementations, as a Python subclass's would be.
class CountingBias : public VyxBiasDialog {
public:
  int quits = 0;
  int confirms = 0;
  // Counting instead of closing shows that the buttons call through the virtual methods.
  void QuitPressed() override { ++quits; }
  void ConfirmPressed() override { ++confirms; }
};

TEST_F(Dialogs, ButtonsCallTheDialogsReimplementations) {
  CountingBias dialog;
  dialog.CreateDialog();
  auto* quit = dialog.findChild<QPushButton*>("quit_button");
  auto* confirm = dialog.findChild<QPushButton*>("confirm_button");
  ASSERT_NE(quit, nullptr);
  ASSERT_NE(confirm, nullptr);
  // One quit and two confirms must give counts of exactly 1 and 2.
  quit->click();
  confirm->click();
  confirm->click();
  EXPECT_EQ(dialog.quits, 1);
  EXPECT_EQ(dialog.confirms, 2);

  VyxBiasDialog plain;
  QSignalSpy closed(&plain, &VyxDialog::DialogClosed);
  plain.CreateDialog();
  // Cancel on the base dialog emits DialogClosed once and leaves the result Rejected.
  plain.findChild<QPushButton*>("cancel_button")->click();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(plain.result(), QDialog::Rejected);
}

TEST_F(Dialogs, ActionsReportWhatTheyStandFor) {
  VyxPVCMDialog pvcm;
  QSignalSpy presets(&pvcm, &VyxPVCMDialog::PVCMParameterChanged);
  // Each preset reports its cut mode, and UpdateCutValues sends the stored low and high as a list.
  // The two SetChangedParameter calls add nothing, so the total is 3.
  pvcm.AutoSetPressed3();
  pvcm.ResetPressed();
  pvcm.SetChangedParameter("low", 2.0);
  pvcm.SetChangedParameter("high", 5.0);
  pvcm.UpdateCutValues();
  ASSERT_EQ(presets.count(), 3);
  EXPECT_EQ(presets.at(0), QVariantList({"cut_mode", int(AUTO_3)}));
  EXPECT_EQ(presets.at(1), QVariantList({"cut_mode", int(MIN_MAX)}));
  EXPECT_EQ(presets.at(2), QVariantList({"cut_values", QVariantList{2.0, 5.0}}));

  VyxHDUDialog hdu;
  QSignalSpy opened(&hdu, &VyxHDUDialog::HDUParameterChanged);
  hdu.CreateDialog();
  hdu.UpdateTableData({QVariantList{"PRIMARY", "image"}, QVariantList{"SCI", "image"}});
  // Clicking row 1 and then OpenSingle reports that row index, 1.
  hdu.TableItemClicked(1, 0);
  hdu.OpenSingle();
  ASSERT_EQ(opened.count(), 1);
  EXPECT_EQ(opened.at(0), QVariantList({"open_single", 1}));

  VyxDataStreamDialog stream;
  QSignalSpy attached(&stream, &VyxDataStreamDialog::DataStreamParameterChanged);
  stream.AttachDataStream("cam1");
  stream.DetachDataStream("cam1");
  // Attach and detach emit one signal each, so the detach is the second.
  EXPECT_EQ(attached.at(1), QVariantList({"detach", "cam1"}));
}

TEST_F(Dialogs, TablesShowTheDataGiven) {
  VyxStatisticDialog statistics;
  statistics.CreateDialog();
  // A row may be a pair or a lone value: "note" lands in column 0 of row 2, and 1.5 is shown as
  // "1.5".
  statistics.UpdateStatisticData({QVariantList{"mean", 1.5}, QVariantList{"max", 7}, "note"});
  auto* table = statistics.findChild<QTableWidget*>("statistics");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->rowCount(), 3);
  EXPECT_EQ(table->item(0, 1)->text(), "1.5");
  EXPECT_EQ(table->item(2, 0)->text(), "note");
  // An empty list clears every row.
  statistics.UpdateStatisticData({});
  EXPECT_EQ(table->rowCount(), 0);

  VyxBinaryTableDialog binary;
  // Two tabs exist before any data arrives, so index 1 is the second table.
  binary.ClearAndPrepare(2);
  binary.UpdateRowColData(1, {"RA", "DEC"});
  binary.UpdateTableData(1, QVariantList{QVariant(QVariantList{10.5, -3.25})});  // one row
  // A table index past the prepared tabs changes nothing, so the count stays 2.
  binary.UpdateTableData(5, QVariantList{QVariant(QVariantList{1})});  // no such table: ignored
  auto* tabs = binary.findChild<QTabWidget*>("tables");
  ASSERT_EQ(tabs->count(), 2);
  auto* second = qobject_cast<QTableWidget*>(tabs->widget(1));
  EXPECT_EQ(second->horizontalHeaderItem(1)->text(), "DEC");
  EXPECT_EQ(second->item(0, 1)->text(), "-3.25");
  // Clear removes the tabs themselves.
  binary.Clear();
  EXPECT_EQ(tabs->count(), 0);
}

TEST_F(Dialogs, HeaderSearchHighlightsAndWalksTheMatches) {
  VyxFITSHeaderDialog header;
  // The headers arrive as a QStringList wrapped in a QVariantList.
  header.SetInitialParameter("headers", QVariantList{QStringList{"SIMPLE = T", "OBJECT = 'M31'", "EXPTIME = 2",
                                                                 "COMMENT object"}});
  header.CreateDialog();
  auto* lines = header.findChild<QListWidget*>();
  ASSERT_NE(lines, nullptr);
  // The search ignores case: "object" matches row 1 ("OBJECT") and row 3 ("COMMENT object"), and
  // the first match becomes current.
  header.SearchTextChanged("object");
  EXPECT_EQ(lines->currentRow(), 1);
  // Navigation wraps around: forward from row 3 goes back to row 1, and backward from row 1 goes
  // to row 3.
  header.NavigateToHighlight(true);
  EXPECT_EQ(lines->currentRow(), 3);
  header.NavigateToHighlight(true);
  EXPECT_EQ(lines->currentRow(), 1);
  header.NavigateToHighlight(false);
  EXPECT_EQ(lines->currentRow(), 3);
  // A non-matching row keeps the default brush.
  EXPECT_EQ(lines->item(0)->background(), QBrush());
}

}  // namespace
