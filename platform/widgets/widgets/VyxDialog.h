#pragma once

// Base of the viewer's dialogs. A dialog builds its layout in CreateDialog, takes its starting values
// through SetInitialParameter, reflects later changes through SetChangedParameter, and reports what the user
// changed with its signals; the image widget connects them to its DialogParameterChanged slots.

#include <QBoxLayout>
#include <QDialog>
#include <QLayout>
#include <QMap>
#include <QMetaMethod>
#include <QString>
#include <QVariant>

class VyxDialog : public QDialog {
  Q_OBJECT

public:
  explicit VyxDialog(QWidget* parent = nullptr);
  ~VyxDialog() override;

  /// Builds the dialog's widgets and layout (once).
  virtual void CreateDialog() = 0;
  /// The name of the dialog, as the image widget's dialog map knows it.
  virtual QString GetDialogName() = 0;
  virtual void SetInitialParameter(QString parameter_id, QVariant parameter) = 0;

  /// Appends a row of the chosen buttons (Confirm, Quit, Cancel) to `layout`.
  virtual void AddDefaultButtonsToLayout(QBoxLayout* layout, bool show_confirm_button, bool show_quit_button,
                                         bool show_cancel_button);
  virtual void CancelPressed();
  virtual void ConfirmPressed();
  virtual void QuitPressed();
  /// The dialog's top layout, created on first use and owned by the dialog.
  virtual QLayout* GetMainLayout();
  virtual void SetChangedParameter(QString param_id, QVariant parameter);

  // Qt connections made on the dialog's behalf (the three-argument form connects to the dialog itself). They
  // hide QObject::connect inside the class: the library's own code calls QObject::connect explicitly.
  void connect(const QObject* sender, const QMetaMethod& signal, const QObject* receiver,
               const QMetaMethod& method);
  void connect(const QObject* sender, const char* signal, const QObject* receiver, const char* member);
  void connect(const QObject* sender, const char* signal, const char* member);

  QLayout* main_layout;

Q_SIGNALS:
  /// The user changed a parameter of the dialog named `dialog_name`.
  void ParameterChanged(QString dialog_name, QString parameter_id, QVariant parameter);
  /// The dialog was closed with Quit or Cancel.
  void DialogClosed(QString dialog_name);

private:
  friend class VyxDialogAccess;
  // The parameters as last given or changed, by id.
  QMap<QString, QVariant> parameters_;
};
