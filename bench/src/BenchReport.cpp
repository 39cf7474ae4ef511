/*
 * Shows each figure of a run on standard error as it is added, and later writes all of them as a
 * fixed-width table on standard output and as a JSON document. Both outputs list the notes first,
 * then the figures in the order they were added. Json quotes and escapes strings, Number writes
 * machine-readable numbers, and Shown rounds values for people.
 */
#include "BenchReport.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vyx::bench {

namespace {

// Wraps the text in quotes and escapes quote, backslash, newline and the other control bytes below
// 0x20; bytes from 0x80 up pass through unchanged.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string Number(double value) {
  // JSON has no NaN or infinity, so a rate divided by zero seconds, for example, is written as
  // null.
  if (!std::isfinite(value)) {
    return "null";
  }
  char text[32];
  // Six significant digits: 1234567.8 is written as 1.23457e+06.
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string Shown(double value) {
  char text[32];
  // Fewer decimals for larger values: 250.4 shows as "250", 12.34 as "12.3", 3.14159 as "3.14";
  // negative values take the two-decimal form.
  std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : "%.2f", value);
  return text;
}

}  // namespace

void Report::Add(Figure figure) {
  // A non-empty status replaces the value and its unit entirely.
  std::string value = figure.status.empty() ? Shown(figure.value) + " " + figure.unit : figure.status;
  if (figure.status.empty() && figure.per_second > 0) {
    value += " (" + Shown(figure.per_second) + " samples/s)";
  }
  std::fprintf(stderr, "bench: %s / %s: %s\n", figure.group.c_str(), figure.name.c_str(), value.c_str());
  all.push_back(std::move(figure));
}

void Report::Note(const std::string& key, const std::string& value) { notes.emplace_back(key, value); }

void Report::PrintTable() const {
  for (const auto& [key, value] : notes) {
    std::printf("%s: %s\n", key.c_str(), value.c_str());
  }
  std::printf("\n%-10s | %-44s | %-34s | %-46s | %s\n", "group", "figure", "value", "reference", "ratio");
  std::printf("%s\n", std::string(150, '-').c_str());
  for (const Figure& f : all) {
    std::string value = f.status.empty() ? Shown(f.value) + " " + f.unit : f.status;
    if (f.status.empty() && f.per_second > 0) {
      value += " (" + Shown(f.per_second) + "/s)";
    }
    std::string reference = f.reference;
    if (f.reference_value > 0) {
      reference += " " + Shown(f.reference_value) + " " + f.reference_unit;
    }
    // Ratio is 0 when there is no reference or the figure was not measured, shown as "-".
    const std::string ratio = f.Ratio() > 0 ? Shown(f.Ratio()) : "-";
    std::printf("%-10s | %-44s | %-34s | %-46s | %s\n", f.group.c_str(), f.name.c_str(), value.c_str(),
                reference.c_str(), ratio.c_str());
  }
  std::fflush(stdout);
}

bool Report::WriteJson(const std::string& path) const {
  std::ostringstream out;
  out << "{\n  \"notes\": {";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    out << (i ? ",\n" : "\n") << "    " << Json(notes[i].first) << ": " << Json(notes[i].second);
  }
  out << "\n  },\n  \"figures\": [";
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Figure& f = all[i];
    const bool measured = f.status.empty();
    out << (i ? ",\n" : "\n") << "    {\"group\": " << Json(f.group) << ", \"figure\": " << Json(f.name)
        << ", \"value\": " << (measured ? Number(f.value) : "null") << ", \"unit\": " << Json(f.unit)
        << ", \"samples_per_second\": " << (measured && f.per_second > 0 ? Number(f.per_second) : "null")
        << ", \"reference\": " << Json(f.reference)
        << ", \"reference_value\": " << (f.reference_value > 0 ? Number(f.reference_value) : "null")
        << ", \"reference_unit\": " << Json(f.reference_unit)
        << ", \"ratio\": " << (f.Ratio() > 0 ? Number(f.Ratio()) : "null") << ", \"status\": "
        << Json(measured ? "measured" : f.status) << "}";
  }
  out << "\n  ]\n}\n";
  std::ofstream file(path);
  file << out.str();
  // False when the file could not be opened or the write failed.
  return static_cast<bool>(file);
}

}  // namespace vyx::bench
