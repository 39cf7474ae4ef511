/*
 * Gives the base dialog its default behaviour: an optional button row whose buttons call the
 * virtual handlers, Cancel and Quit emitting DialogClosed before rejecting, a main layout created
 * on first request, and a parameter map filled by SetChangedParameter. The connect overloads
 * forward to QObject::connect.
 */
#include "VyxDialog.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

// main_layout stays null until GetMainLayout is first called.
VyxDialog::VyxDialog(QWidget* parent) : QDialog(parent), main_layout(nullptr) {}

VyxDialog::~VyxDialog() = default;

void VyxDialog::AddDefaultButtonsToLayout(QBoxLayout* layout, bool show_confirm_button, bool show_quit_button,
                                          bool show_cancel_button) {
  // A null layout adds no buttons.
  if (layout == nullptr) {
    return;
  }
  auto* row = new QHBoxLayout;
  // The stretch pushes the buttons to the right of the row.
  row->addStretch();
  // The buttons call the virtual methods, so that a subclass's reimplementation runs.
  if (show_confirm_button) {
    auto* button = new QPushButton(tr("Confirm"), this);
    button->setObjectName("confirm_button");
    QObject::connect(button, &QPushButton::clicked, this, [this] { ConfirmPressed(); });
    row->addWidget(button);
  }
  if (show_quit_button) {
    auto* button = new QPushButton(tr("Quit"), this);
    button->setObjectName("quit_button");
    QObject::connect(button, &QPushButton::clicked, this, [this] { QuitPressed(); });
    row->addWidget(button);
  }
  if (show_cancel_button) {
    auto* button = new QPushButton(tr("Cancel"), this);
    button->setObjectName("cancel_button");
    QObject::connect(button, &QPushButton::clicked, this, [this] { CancelPressed(); });
    row->addWidget(button);
  }
  layout->addLayout(row);
}

void VyxDialog::CancelPressed() {
  // DialogClosed is emitted before reject, so listeners hear of the close while the dialog is
  // still open. ConfirmPressed emits nothing.
  emit DialogClosed(GetDialogName());
  reject();
}

void VyxDialog::ConfirmPressed() { accept(); }

void VyxDialog::QuitPressed() {
  emit DialogClosed(GetDialogName());
  reject();
}

QLayout* VyxDialog::GetMainLayout() {
  if (main_layout == nullptr) {
    // A layout already set on the dialog is reused. Otherwise a new QVBoxLayout with this dialog
    // as parent becomes its layout.
    main_layout = layout() != nullptr ? layout() : new QVBoxLayout(this);
  }
  return main_layout;
}

// Overwrites any earlier value for the id; no editor is updated here.
void VyxDialog::SetChangedParameter(QString param_id, QVariant parameter) { parameters_.insert(param_id, parameter); }

void VyxDialog::connect(const QObject* sender, const QMetaMethod& signal, const QObject* receiver,
                        const QMetaMethod& method) {
  QObject::connect(sender, signal, receiver, method);
}

void VyxDialog::connect(const QObject* sender, const char* signal, const QObject* receiver, const char* member) {
  QObject::connect(sender, signal, receiver, member);
}

void VyxDialog::connect(const QObject* sender, const char* signal, const char* member) {
  // The three-argument form uses this dialog as the receiver.
  QObject::connect(sender, signal, this, member);
}
