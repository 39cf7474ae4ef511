#pragma once

#include <string>
#include <vector>

namespace vyx::bench {

/// One measured figure beside the reference it is judged against. ratio is value / reference_value, for
/// rates and for costs alike: a rate's ratio below 1 is the share of the reference reached, a cost's ratio
/// above 1 is how many times the reference it takes.
struct Figure {
  std::string group;  // "local", "latency", "round trip", "import", "breakdown", "reference"
  std::string name;
  double value = 0;
  std::string unit;
  double per_second = 0;  // samples per second where the figure is a throughput, else 0
  std::string reference;
  double reference_value = 0;
  std::string reference_unit;
  std::string status;  // empty when measured, else why not ("n/a (not built)", ...)
  double Ratio() const { return reference_value > 0 && status.empty() ? value / reference_value : 0; }

  static Figure Measured(std::string group, std::string name, double value, std::string unit,
                         std::string reference = {}, double reference_value = 0, std::string reference_unit = {}) {
    Figure f;
    f.group = std::move(group);
    f.name = std::move(name);
    f.value = value;
    f.unit = std::move(unit);
    f.reference = std::move(reference);
    f.reference_value = reference_value;
    f.reference_unit = std::move(reference_unit);
    return f;
  }
  static Figure Missing(std::string group, std::string name, std::string unit, std::string status) {
    Figure f = Measured(std::move(group), std::move(name), 0, std::move(unit));
    f.status = std::move(status);
    return f;
  }
};

/// The figures of one run, printed as a table and written as JSON. Not thread-safe.
class Report {
public:
  /// Keeps the figure for the table and the file, and shows it on standard error at once (a long run shows
  /// its progress).
  void Add(Figure figure);
  void Note(const std::string& key, const std::string& value);
  void PrintTable() const;
  bool WriteJson(const std::string& path) const;
  const std::vector<Figure>& figures() const { return all; }

private:
  std::vector<Figure> all;
  std::vector<std::pair<std::string, std::string>> notes;
};

}  // namespace vyx::bench
