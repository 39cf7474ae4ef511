/*
 * Reads an overlay text file into graphical elements and holds them in an ElementList, with show
 * and hide calls that pick elements by element or object name. LoadOverlayFile splits each trimmed
 * line on blanks. A "widget" line decides whether the element lines after it apply to this widget.
 * Any other line goes to ParseElement, which checks the kind's number count, reads the key=value
 * properties, the numbers and any trailing text, then calls MakeElement to build the shape. Parsed
 * elements collect in a local list and replace the held ones only once the whole file has parsed;
 * the first error returns at once and leaves the held elements untouched.
 */
#include "VyxFileBasedOverlay.h"

#include "ElementList.h"
#include "VyxGraphicalElementShapes.h"

#include <QColor>
#include <QFile>
#include <QRegularExpression>
#include <QTextStream>

#include <cmath>
#include <memory>

namespace {

// One entry per element kind: its keyword in the file and how many numbers follow its properties.
struct Kind {
  const char* name;
  int numbers;
};

// NumbersOf searches this table. A kind missing here is rejected before MakeElement is reached,
// and MakeElement builds a pick marker for any kind it has not matched earlier.
constexpr Kind kKinds[] = {{"cross", 3},   {"ellipse", 4}, {"line", 4},       {"rectangle", 4},
                           {"compass", 4}, {"slit", 4},    {"pickmarker", 4}, {"text", 2}};

// Linear, case-sensitive search, so "Cross" is unknown. The -1 for an unknown kind is what
// ParseElement reports as an error.
int NumbersOf(const QString& kind) {
  for (const Kind& k : kKinds) {
    if (kind == QLatin1String(k.name)) {
      return k.numbers;
    }
  }
  return -1;
}

// `v` must hold as many numbers as the kind needs, up to four; ParseElement ensures this through
// NumbersOf before calling.
VyxGraphicalElement* MakeElement(const QString& kind, const VyxGraphicalElementProperties& properties,
                                 const QString& object, const QString& name, const double* v, const QString& text) {
  if (kind == "cross") {
    return new VyxGraphicalElementCross(properties, v[0], v[1], v[2], object, name);
  }
  if (kind == "ellipse") {
    return new VyxGraphicalElementEllipse(properties, v[0], v[1], v[2], v[3], object, name);
  }
  if (kind == "line") {
    return new VyxGraphicalElementLine(properties, v[0], v[1], v[2], v[3], object, name);
  }
  if (kind == "rectangle") {
    return new VyxGraphicalElementRectangle(properties, v[0], v[1], v[2], v[3], object, name);
  }
  if (kind == "text") {
    return new VyxGraphicalElementText(properties, v[0], v[1], text, object, name);
  }
  VyxGraphicalElement* element = nullptr;
  if (kind == "compass") {
    element = new VyxGraphicalElementCompass(properties, v[0], v[1], v[2], v[3]);
  } else if (kind == "slit") {
    element = new VyxGraphicalElementSlit(properties, v[0], v[1], v[2], v[3]);
  } else {
    // Only "pickmarker" can reach this branch, because ParseElement has already rejected kinds
    // that are not in kKinds.
    element = new VyxGraphicalElementPickMarker(properties, v[0], v[1], v[2], v[3]);
  }
  // These kinds take no names in their constructors.
  element->object_name = object;
  element->element_name = name;
  return element;
}

// Reads one element line; returns the element or null with `error` set.
VyxGraphicalElement* ParseElement(const QStringList& fields, QString* error) {
  // fields is never empty here, because LoadOverlayFile skips empty lines and splitting a
  // non-empty trimmed line yields at least one field.
  const QString kind = fields.at(0);
  const int numbers = NumbersOf(kind);
  if (numbers < 0) {
    *error = QString("unknown kind \"%1\"").arg(kind);
    return nullptr;
  }
  // Fields 1 and 2 are the object and element names, so properties start at index 3.
  if (fields.size() < 3) {
    *error = QString("%1 needs an object and an element name").arg(kind);
    return nullptr;
  }
  VyxGraphicalElementProperties properties;
  qsizetype at = 3;
  // Properties are the fields containing '=' that directly follow the names. The first field
  // without '=' ends them, so a key placed after a number is read as a number and fails. A
  // repeated key is allowed, and the later value wins.
  for (; at < fields.size() && fields.at(at).contains('='); ++at) {
    const QString key = fields.at(at).section('=', 0, 0);
    // Everything after the first '=' is the value, so "tag=a=b" gives key "tag" and value "a=b".
    const QString value = fields.at(at).section('=', 1);
    if (key == "colour") {
      const QColor colour = QColor::fromString(value);
      // QColor::fromString accepts colour names and #rrggbb forms. Anything it cannot read is an
      // error rather than a default colour.
      if (!colour.isValid()) {
        *error = QString("invalid colour \"%1\"").arg(value);
        return nullptr;
      }
      properties.line_colour = colour;
    } else if (key == "width") {
      bool ok = false;
      const int width = value.toInt(&ok);
      // The width must parse as a whole number of at least zero, so "3.5" and "-1" are both
      // errors.
      if (!ok || width < 0) {
        *error = QString("invalid width \"%1\"").arg(value);
        return nullptr;
      }
      properties.line_width_px = width;
    } else if (key == "tag") {
      properties.tag = value;
    } else {
      *error = QString("unknown key \"%1\"").arg(key);
      return nullptr;
    }
  }
  // Slots the kind does not use stay zero: cross reads three numbers and text reads two.
  double v[4] = {0, 0, 0, 0};
  for (int i = 0; i < numbers; ++i, ++at) {
    bool ok = false;
    // When the fields run out, ok stays false. For example, "line o e 1 2 3" fails with "line
    // needs 4 numbers". Values that parse but are not finite are rejected as well.
    v[i] = at < fields.size() ? fields.at(at).toDouble(&ok) : 0.0;
    if (!ok || !std::isfinite(v[i])) {
      *error = QString("%1 needs %2 numbers").arg(kind).arg(numbers);
      return nullptr;
    }
  }
  // The remaining fields are joined with single spaces, so runs of blanks inside a text collapse:
  // "text o e 1 2 hi   there" gives "hi there".
  const QString text = fields.mid(at).join(' ');
  // A text element must have trailing text, and every other kind must have none, so an extra
  // number after a rectangle's four is reported as unexpected.
  if (kind == "text" ? text.isEmpty() : !text.isEmpty()) {
    *error = kind == "text" ? QString("text without text") : QString("unexpected \"%1\"").arg(text);
    return nullptr;
  }
  return MakeElement(kind, properties, fields.at(1), fields.at(2), v, text);
}

// Sets the show flag on each matching element and leaves the others as they are.
void ShowWhere(const vyx_rendering::ElementList& elements, bool show,
               const std::function<bool(VyxGraphicalElement*)>& match) {
  for (VyxGraphicalElement* element : elements.Elements()) {
    if (match(element)) {
      element->SetShowFlag(show);
    }
  }
}

}  // namespace

// The header only forward-declares ElementList, so the list is created here, where its type is
// complete.
VyxFileBasedOverlay::VyxFileBasedOverlay() : elements_(std::make_unique<vyx_rendering::ElementList>()) {}

// Defaulted here rather than in the header so that unique_ptr can delete the complete ElementList.
VyxFileBasedOverlay::~VyxFileBasedOverlay() = default;

void VyxFileBasedOverlay::AddGraphicalElement(VyxGraphicalElement* element) { elements_->Add(element); }
// Returns a copy of the pointer list; the elements stay owned by this overlay.
QList<VyxGraphicalElement*> VyxFileBasedOverlay::GetListOfGraphicalElements() { return elements_->Elements(); }

void VyxFileBasedOverlay::HideOverlay() { ShowWhere(*elements_, false, [](VyxGraphicalElement*) { return true; }); }
void VyxFileBasedOverlay::ShowOverlay() { ShowWhere(*elements_, true, [](VyxGraphicalElement*) { return true; }); }

void VyxFileBasedOverlay::HideOverlayByElement(QString element_name) {
  // Element names are not required to be unique, so every element with this name is hidden.
  ShowWhere(*elements_, false, [&](VyxGraphicalElement* e) { return e->GetElementName() == element_name; });
}

void VyxFileBasedOverlay::ShowOverlayByElement(QString element_name) {
  ShowWhere(*elements_, true, [&](VyxGraphicalElement* e) { return e->GetElementName() == element_name; });
}

void VyxFileBasedOverlay::HideOverlayByObject(QString object_name) {
  ShowWhere(*elements_, false, [&](VyxGraphicalElement* e) { return e->GetObjectName() == object_name; });
}

void VyxFileBasedOverlay::ShowOverlayByObject(QString object_name) {
  ShowWhere(*elements_, true, [&](VyxGraphicalElement* e) { return e->GetObjectName() == object_name; });
}

bool VyxFileBasedOverlay::LoadOverlayFile(QString overlay_file, std::string image_widget_name, QString& error_msg) {
  QFile file(overlay_file);
  // Text mode converts line endings before readLine.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    error_msg = QString("%1: cannot open: %2").arg(overlay_file, file.errorString());
    return false;
  }
  const QString widget_name = QString::fromStdString(image_widget_name);
  // Static, so the pattern is compiled once and shared by all calls.
  static const QRegularExpression blanks("\\s+");
  // Owns the parsed elements until they are moved in below. On an early return it goes out of
  // scope with them.
  vyx_rendering::ElementList loaded;
  QTextStream in(&file);
  // Lines before the first "widget" line apply to every widget.
  bool applies = true;
  // Counts every line read, including blank and comment lines, so the number in an error message
  // matches the line in the file.
  for (int line_number = 1; !in.atEnd(); ++line_number) {
    const QString line = in.readLine().trimmed();
    if (line.isEmpty() || line.startsWith('#')) {
      continue;
    }
    const QStringList fields = line.split(blanks);
    QString error;
    // Because "widget" is checked first, no element kind can be named "widget".
    if (fields.at(0) == "widget") {
      if (fields.size() != 2) {
        error = "widget needs one name";
      } else {
        // "*" matches any widget. Another widget's name turns off the following element lines
        // until the next "widget" line.
        applies = fields.at(1) == "*" || fields.at(1) == widget_name;
      }
    } else if (VyxGraphicalElement* element = ParseElement(fields, &error)) {
      // Lines for other widgets are still checked, so that a broken file fails for every widget.
      if (applies) {
        loaded.Add(element);
      } else {
        delete element;
      }
    }
    // Checked once for both branches: a bad "widget" line and a failed ParseElement both leave
    // error set.
    if (!error.isEmpty()) {
      // Produces, for example, "ov.txt:7: line needs 4 numbers".
      error_msg = QString("%1:%2: %3").arg(overlay_file).arg(line_number).arg(error);
      return false;
    }
  }
  // Clear deletes the elements held before, and it has to come first because TakeAll needs an
  // empty target. TakeAll then moves the loaded elements in their file order.
  elements_->Clear();
  elements_->TakeAll(loaded);
  error_msg.clear();
  return true;
}

// Deletes the elements, not just the pointers to them.
void VyxFileBasedOverlay::RemoveGraphicalElements() { elements_->Clear(); }
