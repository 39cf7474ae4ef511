/*
 * Builds the form editors and tables that VyxDialog subclasses share. Parameter values live in the
 * dialog's map, reached through VyxDialogAccess. Each editor's object name is its parameter id,
 * which is how ShowParameter finds it. AddEditor reports only user edits through `changed`, while
 * ShowParameter stores a value and writes it into the editor with signals blocked. Tables are
 * created in the main layout on first request, and their column count only grows.
 */
#include "DialogAccess.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTableWidget>

#include <limits>

namespace vyx_dialogs {

void AddEditor(VyxDialog* dialog, QFormLayout* form, const QString& parameter_id, const QString& label,
               Editor editor, const std::function<void(QString, QVariant)>& changed) {
  QWidget* widget = nullptr;
  switch (editor) {
    case Editor::Text: {
      auto* edit = new QLineEdit(dialog);
      // Each editor is a child of the dialog, and the dialog is the connection context, so the
      // callbacks end with the dialog.
      QObject::connect(edit, &QLineEdit::editingFinished, dialog,
                       [edit, parameter_id, changed] { changed(parameter_id, edit->text()); });
      widget = edit;
      break;
    }
    case Editor::Number: {
      auto* spin = new QDoubleSpinBox(dialog);
      // The full double range with six decimals keeps stored values from being clamped.
      spin->setRange(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
      spin->setDecimals(6);
      QObject::connect(spin, &QDoubleSpinBox::editingFinished, dialog,
                       [spin, parameter_id, changed] { changed(parameter_id, spin->value()); });
      widget = spin;
      break;
    }
    case Editor::Integer: {
      auto* spin = new QSpinBox(dialog);
      spin->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
      QObject::connect(spin, &QSpinBox::editingFinished, dialog,
                       [spin, parameter_id, changed] { changed(parameter_id, spin->value()); });
      widget = spin;
      break;
    }
    case Editor::Flag: {
      auto* box = new QCheckBox(dialog);
      QObject::connect(box, &QCheckBox::clicked, dialog,
                       [parameter_id, changed](bool checked) { changed(parameter_id, checked); });
      widget = box;
      break;
    }
    // A label has no signal; it only displays its value.
    case Editor::Label:
      widget = new QLabel(dialog);
      break;
  }
  widget->setObjectName(parameter_id);
  form->addRow(label, widget);
  const auto& kept = VyxDialogAccess::Parameters(*dialog);
  // A value kept before the editor existed is shown as soon as the editor is added.
  if (kept.contains(parameter_id)) {
    ShowParameter(dialog, parameter_id, kept.value(parameter_id));
  }
}

void ShowParameter(VyxDialog* dialog, const QString& parameter_id, const QVariant& value) {
  VyxDialogAccess::Parameters(*dialog).insert(parameter_id, value);
  // With no editor of that id, findChild returns null, every cast below fails, and only the map is
  // updated.
  QWidget* widget = dialog->findChild<QWidget*>(parameter_id);
  // Editors are filled without their signals: only a user's change is reported.
  const QSignalBlocker blocker(widget);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    edit->setText(value.toString());
  } else if (auto* spin = qobject_cast<QDoubleSpinBox*>(widget)) {
    spin->setValue(value.toDouble());
  } else if (auto* ispin = qobject_cast<QSpinBox*>(widget)) {
    ispin->setValue(value.toInt());
  } else if (auto* box = qobject_cast<QCheckBox*>(widget)) {
    box->setChecked(value.toBool());
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setText(value.toString());
  }
}

QTableWidget* Table(VyxDialog* dialog, const QString& name) {
  // Repeated calls with the same name return the same table. A new one is read-only, stretches its
  // last column and is appended to the main layout.
  auto* table = dialog->findChild<QTableWidget*>(name);
  if (table == nullptr) {
    table = new QTableWidget(dialog);
    table->setObjectName(name);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setStretchLastSection(true);
    dialog->GetMainLayout()->addWidget(table);
  }
  return table;
}

void FillTable(QTableWidget* table, const QList<QVariant>& rows) {
  // clearContents leaves the header labels in place, and the row count is set to one row per
  // entry.
  table->clearContents();
  table->setRowCount(int(rows.size()));
  for (int row = 0; row < rows.size(); ++row) {
    const QVariant& entry = rows.at(row);
    // Lists and string lists become several cells, anything else one cell. For example, {"a",
    // ["b", "c"]} gives one cell in row 0, two cells in row 1, and two columns.
    const QVariantList cells = entry.typeId() == QMetaType::QVariantList || entry.typeId() == QMetaType::QStringList
                                   ? entry.toList()
                                   : QVariantList{entry};
    // Columns are only added, never removed, so wider rows from earlier fills keep their columns.
    if (cells.size() > table->columnCount()) {
      table->setColumnCount(int(cells.size()));
    }
    for (int column = 0; column < cells.size(); ++column) {
      table->setItem(row, column, new QTableWidgetItem(cells.at(column).toString()));
    }
  }
}

void SetColumnNames(QTableWidget* table, const QList<QVariant>& names) {
  QStringList labels;
  for (const QVariant& name : names) {
    labels.append(name.toString());
  }
  // Labels widen the table in the same grow-only way before they are set.
  if (labels.size() > table->columnCount()) {
    table->setColumnCount(int(labels.size()));
  }
  table->setHorizontalHeaderLabels(labels);
}

}  // namespace vyx_dialogs
