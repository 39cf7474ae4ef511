/*
 * Collects "--name value" pairs and bare "--flag" switches from argv into one map, which the
 * getters read, converting numbers with atoi.
 */
#pragma once

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vyx::e2e {

/// "--name value" and "--flag" arguments of the test programs.
class Args {
public:
  Args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      std::string name = argv[i];
      if (name.rfind("--", 0) != 0) {
        continue;
      }
      name = name.substr(2);
      // The next word becomes the value unless it also starts with "--", so "--a --b" gives both
      // names an empty value; a repeated name keeps its last value.
      if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
        values[name] = argv[++i];
      } else {
        values[name] = "";
      }
    }
  }

  bool Has(const std::string& name) const { return values.count(name) > 0; }
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    const auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  int GetInt(const std::string& name, int fallback) const {
    return Has(name) ? std::atoi(Get(name).c_str()) : fallback;
  }
  std::vector<int> GetInts(const std::string& name) const {
    std::vector<int> result;
    std::stringstream list(Get(name));
    // A missing name gives an empty list; "1,,3" gives 1, 0, 3, since atoi of an empty item is 0.
    for (std::string item; std::getline(list, item, ',');) {
      result.push_back(std::atoi(item.c_str()));
    }
    return result;
  }

private:
  std::map<std::string, std::string> values;
};

}  // namespace vyx::e2e
