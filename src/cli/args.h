#pragma once
// The command line of one command: flags (with or without a value, as
// "--flag value" or "--flag=value") and the positional words.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mirvak::cli {

struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;

  bool has(const std::string& flag) const { return flags.count(flag) > 0; }
  std::optional<std::string> value(const std::string& flag) const;
};

// Refuses (kUsage) unknown flags, a missing value, or a word count outside
// [minWords, maxWords] (maxWords < 0: no upper bound).
Args parseArgs(const std::string& command, const std::vector<std::string>& argv, const std::set<std::string>& withValue,
               const std::set<std::string>& withoutValue, int minWords, int maxWords);

// A positive incident number; refuses anything else (kUsage).
int64_t incidentID(const std::string& word);

}  // namespace mirvak::cli
