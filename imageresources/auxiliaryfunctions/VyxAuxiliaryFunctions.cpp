/*
 * Registers the display value types with Qt's meta-type system under fixed names, so signals and
 * QVariant can resolve each name to its type; a repeated call keeps the same ids.
 */
#include "vyx/VyxAuxiliaryFunctions.h"

#include "vyx/VyxDisplayTypes.h"

#include <QImage>
#include <QList>
#include <QMetaType>
#include <QString>

namespace vyx {

void vyxRegisterMetaTypes() {
  qRegisterMetaType<ConnectionStatus>("ConnectionStatus");
  qRegisterMetaType<QImage*>("QImage*const");
  qRegisterMetaType<QList<unsigned int>>("QVector<QRgb>");
  qRegisterMetaType<QList<QString>>("QList<QString>");
  qRegisterMetaType<vyx::colorMap_t>("vyx::colorMap_t");
  qRegisterMetaType<vyx::colorMapARGB_t>("vyx::colorMapARGB_t");
}

}  // namespace vyx
