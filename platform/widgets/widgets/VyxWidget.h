#pragma once

// Base of the viewer's dock widgets.

#include <QDockWidget>
#include <QLayout>
#include <QMetaMethod>

class VyxWidget : public QDockWidget {
  Q_OBJECT

public:
  explicit VyxWidget(QWidget* parent = nullptr);
  ~VyxWidget() override;

  /// Puts `child_layout` into a new widget that becomes the dock's content; returns that widget (a child of
  /// the dock).
  QWidget* AddParentWidget(QLayout* child_layout);

  // As VyxDialog::connect; the library's own code calls QObject::connect explicitly.
  void connect(const QObject* sender, const QMetaMethod& signal, const QObject* receiver,
               const QMetaMethod& method);
  void connect(const QObject* sender, const char* signal, const QObject* receiver, const char* member);
  void connect(const QObject* sender, const char* signal, const char* member);
};
