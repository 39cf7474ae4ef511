#pragma once

// What the dialogs share beyond VyxDialog's public surface (internal to the widget library and its tests).

#include "VyxDialog.h"

#include <QFormLayout>
#include <QString>
#include <QVariant>

#include <functional>

class QTableWidget;

class VyxDialogAccess {
public:
  /// The parameters a dialog keeps, by id.
  static QMap<QString, QVariant>& Parameters(VyxDialog& dialog) { return dialog.parameters_; }
};

namespace vyx_dialogs {

/// Kinds of editor a dialog's form shows for a parameter.
enum class Editor { Text, Number, Integer, Flag, Label };

/// Adds a labelled editor of `parameter_id` to `form` (object name = the id). The editor shows the kept
/// value and reports a user's change to `changed`.
void AddEditor(VyxDialog* dialog, QFormLayout* form, const QString& parameter_id, const QString& label,
               Editor editor, const std::function<void(QString, QVariant)>& changed);
/// Keeps the value and shows it in the editor of that id, if the dialog has one (without reporting it).
void ShowParameter(VyxDialog* dialog, const QString& parameter_id, const QVariant& value);
/// The dialog's table of that name, created in the main layout on first use.
QTableWidget* Table(VyxDialog* dialog, const QString& name);
/// Fills a table: each item of `rows` a row (a list gives one cell per entry, anything else one cell).
void FillTable(QTableWidget* table, const QList<QVariant>& rows);
void SetColumnNames(QTableWidget* table, const QList<QVariant>& names);

}  // namespace vyx_dialogs
