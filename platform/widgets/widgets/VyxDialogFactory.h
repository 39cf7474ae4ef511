#pragma once

// Makes the viewer's dialogs by id. Ids are the dialog class names without "Vyx" and "Dialog": "AboutViewer",
// "Bias", "BinaryTable", "Colourmap", "CutValues", "DataStream", "Distance", "FITSHeader",
// "GraphicalElements", "GraphicsControl", "HDU", "Magnification", "MetadataSample", "PVCM", "PickObject",
// "ReferenceLine", "ScaleRotateCut", "Slit", "Statistic", "TabularRegion".

#include "VyxDialog.h"

#include <QObject>
#include <QString>

// No Q_OBJECT: the factory has no signals, slots or properties of its own.
class VyxDialogFactory : public QObject {
public:
  VyxDialogFactory();
  ~VyxDialogFactory() override;

  /// A new dialog without parent (the caller owns it), or null for an unknown id.
  static VyxDialog* CreateDialog(QString dialog_id);
};
