#pragma once
// Collects the server's log lines while alive (the logger is process-wide,
// so one capture at a time).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace mirvak::test {

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard g(mu());
    store().clear();
    setLogSink(&sink);
  }
  ~LogCapture() { setLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines as written: date and time prefix, message, line break.
  std::vector<std::string> lines() const {
    std::lock_guard g(mu());
    return store();
  }
  // The messages alone: "2026/12/15 06:03:24 " and the line break removed.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (std::string_view l : lines()) {
      if (l.size() >= 20) l.remove_prefix(20);
      if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
      out.emplace_back(l);
    }
    return out;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }
  static void sink(std::string_view line) {
    std::lock_guard g(mu());
    store().emplace_back(line);
  }
};

}  // namespace mirvak::test
