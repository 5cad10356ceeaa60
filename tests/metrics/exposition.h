#pragma once
// Reading the text exposition back: samples by name and labels.
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace mirvak::test {

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Every sample line of the text (comments skipped). Label values are
// unescaped for \\, \" and \n.
inline std::vector<Sample> parseExposition(const std::string& text) {
  std::vector<Sample> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    Sample s;
    size_t i = line.find_first_of("{ ");
    s.name = line.substr(0, i);
    if (i != std::string::npos && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        std::string key = line.substr(i, eq - i);
        i = eq + 2;  // past ="
        std::string value;
        for (; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
        }
        ++i;  // closing quote
        if (i < line.size() && line[i] == ',') ++i;
        s.labels[key] = value;
      }
      ++i;  // }
    }
    std::string rest = line.substr(i);
    s.value = std::stod(rest);
    out.push_back(std::move(s));
  }
  return out;
}

// The value of the one sample with this name whose labels include want; NaN
// when there is none.
inline double sampleValue(const std::vector<Sample>& samples, const std::string& name,
                          const std::map<std::string, std::string>& want = {}) {
  for (const auto& s : samples) {
    if (s.name != name) continue;
    bool all = true;
    for (const auto& [k, v] : want) {
      auto it = s.labels.find(k);
      if (it == s.labels.end() || it->second != v) all = false;
    }
    if (all) return s.value;
  }
  return std::nan("");
}

}  // namespace mirvak::test
