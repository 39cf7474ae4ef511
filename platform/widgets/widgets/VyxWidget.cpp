/*
 * Base of the viewer's dock widgets: AddParentWidget wraps a layout in a new content widget that
 * becomes the dock's content, and the connect overloads forward to QObject::connect.
 */
#include "VyxWidget.h"

VyxWidget::VyxWidget(QWidget* parent) : QDockWidget(parent) {}

VyxWidget::~VyxWidget() = default;

QWidget* VyxWidget::AddParentWidget(QLayout* child_layout) {
  auto* content = new QWidget(this);
  // A null layout still gives the dock an empty content widget.
  if (child_layout != nullptr) {
    content->setLayout(child_layout);
  }
  setWidget(content);
  return content;
}

void VyxWidget::connect(const QObject* sender, const QMetaMethod& signal, const QObject* receiver,
                        const QMetaMethod& method) {
  QObject::connect(sender, signal, receiver, method);
}

void VyxWidget::connect(const QObject* sender, const char* signal, const QObject* receiver, const char* member) {
  QObject::connect(sender, signal, receiver, member);
}

void VyxWidget::connect(const QObject* sender, const char* signal, const char* member) {
  // The receiver is this widget, so member must name one of its slots.
  QObject::connect(sender, signal, this, member);
}
