/*
 * Creates a viewer dialog from its text id. A fixed table pairs each id with a function that makes
 * a new dialog of one class, and CreateDialog searches that table in order for an id equal to the
 * one given. The dialogs are made with no parent and have not been built yet; the caller calls
 * CreateDialog on the result to build the form. Nothing is kept between calls, so the factory
 * object itself holds no state.
 */
#include "VyxDialogFactory.h"

#include "VyxDialogs.h"

#include <functional>
#include <utility>

namespace {

// Instantiated once per dialog class so that every table entry can share the same plain
// function-pointer type, Maker.
template <typename Dialog>
VyxDialog* Make() {
  // Uses the default constructor argument, so the dialog has no parent and the caller owns it.
  return new Dialog;
}

using Maker = VyxDialog* (*)();

// Id strings must match the ones callers pass; entries are searched in this order, so if an id
// appeared twice, only its first entry would ever be used.
constexpr std::pair<const char*, Maker> kDialogs[] = {
    {"AboutViewer", &Make<VyxAboutViewerDialog>},
    {"Bias", &Make<VyxBiasDialog>},
    {"BinaryTable", &Make<VyxBinaryTableDialog>},
    {"Colourmap", &Make<VyxColourmapDialog>},
    {"CutValues", &Make<VyxCutValuesDialog>},
    {"DataStream", &Make<VyxDataStreamDialog>},
    {"Distance", &Make<VyxDistanceDialog>},
    {"FITSHeader", &Make<VyxFITSHeaderDialog>},
    {"GraphicalElements", &Make<VyxGraphicalElementsDialog>},
    {"GraphicsControl", &Make<VyxGraphicsControlDialog>},
    {"HDU", &Make<VyxHDUDialog>},
    {"Magnification", &Make<VyxMagnificationDialog>},
    {"MetadataSample", &Make<VyxMetadataSampleDialog>},
    {"PVCM", &Make<VyxPVCMDialog>},
    {"PickObject", &Make<VyxPickObjectDialog>},
    {"ReferenceLine", &Make<VyxReferenceLineDialog>},
    {"ScaleRotateCut", &Make<VyxScaleRotateCutDialog>},
    {"Slit", &Make<VyxSlitDialog>},
    {"Statistic", &Make<VyxStatisticDialog>},
    {"TabularRegion", &Make<VyxTabularRegionDialog>},
};

}  // namespace

VyxDialogFactory::VyxDialogFactory() = default;

VyxDialogFactory::~VyxDialogFactory() = default;

// Linear search over the table; QString compared with QLatin1String is case sensitive, so "bias"
// does not find "Bias".
VyxDialog* VyxDialogFactory::CreateDialog(QString dialog_id) {
  for (const auto& [id, make] : kDialogs) {
    if (dialog_id == QLatin1String(id)) {
      return make();
    }
  }
  // Reached for an empty or unknown id; callers must check for null before using the result.
  return nullptr;
}
