/*
 * Sorts a command's arguments into words, flags and valued options in one pass from left to right,
 * and reads incident numbers; bad input leaves through usage(), which throws kUsage, so a returned
 * Args has already passed the checks.
 */
#include "cli/args.h"

#include "cli/error.h"
#include "core/strings.h"

namespace mirvak::cli {

std::optional<std::string> Args::value(const std::string& flag) const {
  auto it = values.find(flag);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

Args parseArgs(const std::string& command, const std::vector<std::string>& argv, const std::set<std::string>& withValue,
               const std::set<std::string>& withoutValue, int minWords, int maxWords) {
  Args a;
  bool onlyWords = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    // A lone "-" and anything parseInt64 accepts count as words, so "-5" is not taken for an
    // unknown option.
    if (onlyWords || w.size() < 2 || w[0] != '-' || parseInt64(w)) {
      a.words.push_back(w);
      continue;
    }
    if (w == "--") {
      onlyWords = true;
      continue;
    }
    std::string name = w, val;
    bool inlineValue = false;
    if (auto eq = w.find('='); eq != std::string::npos) {
      name = w.substr(0, eq);
      val = w.substr(eq + 1);
      inlineValue = true;
    }
    if (withValue.count(name)) {
      if (!inlineValue) {
        if (i + 1 >= argv.size()) usage("mirvak " + command + ": " + name + " needs a value");
        // Takes the next argument whatever it looks like: "--note --all" stores "--all" as the
        // note.
        val = argv[++i];
      }
      a.values[name] = val;
    } else if (withoutValue.count(name) && !inlineValue) {
      a.flags.insert(name);
    } else {
      // Also reached by a valueless flag given a value, such as "--json=1".
      usage("mirvak " + command + ": unknown option " + name + " (see mirvak --help)");
    }
  }
  const int n = static_cast<int>(a.words.size());
  if (n < minWords) usage("mirvak " + command + ": missing arguments (see mirvak --help)");
  if (maxWords >= 0 && n > maxWords) usage("mirvak " + command + ": too many arguments (see mirvak --help)");
  return a;
}

int64_t incidentID(const std::string& word) {
  std::string_view w = word;
  if (!w.empty() && w[0] == '#') w.remove_prefix(1);
  auto id = parseInt64(w);
  // A leading sign is refused too: "#12" gives 12, "#+12" fails.
  if (!id || *id <= 0 || w[0] == '+' || w[0] == '-') usage("not an incident number: " + word);
  return *id;
}

}  // namespace mirvak::cli
