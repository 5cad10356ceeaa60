// mirvak watch: the open queue, refreshed every few seconds. On a terminal
// it is a full-screen view with a selection and action keys; otherwise it
// prints the queue again at every refresh.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "cli/commands.h"
#include "cli/error.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "core/strings.h"
#include "core/time.h"

namespace mirvak::cli {

namespace {

using Clock = std::chrono::steady_clock;

int64_t idOf(const json::value& v) {
  if (!v.is_object()) return 0;
  auto* id = v.as_object().if_contains("id");
  return id && id->is_int64() ? id->as_int64() : 0;
}

std::string clock(int64_t unix) { return rfc3339(unix).substr(11, 8) + " UTC"; }

// The shell's convention for a program ended by a signal: 130 after Ctrl-C, as SIGINT is 2.
int stopStatus() { return stopSignal() ? 128 + stopSignal() : kOK; }

struct Options {
  int64_t teamID = 0;
  int64_t intervalSeconds = 5;
  int64_t count = 0;  // refreshes before leaving; 0: until stopped
};

// Prints the queue, sleeps and repeats until the count is reached or a stop signal arrives. Errors
// other than an unreachable server end the loop and go to the caller.
int plainWatch(SignedIn& s, const Options& o) {
  for (int64_t n = 1;; ++n) {
    try {
      json::array list = fetchIncidents(s.api, {""}, o.teamID);
      const int64_t now = nowUnix();
      std::cout << "-- " << clock(now) << ": " << list.size() << " open incident" << (list.size() == 1 ? "" : "s")
                << " --\n";
      std::vector<Row> rows;
      for (const auto& inc : list) rows.push_back(incidentRow(inc.as_object(), now));
      if (!rows.empty())
        for (const auto& l : renderTable(stdoutStyle(), incidentHeader(), rows)) std::cout << l << "\n";
      std::cout << std::flush;
    } catch (const CliError& e) {
      // A passing outage is reported and the next refresh tries again.
      if (e.code != kUnreachable) throw;
      std::cerr << "mirvak: " << e.what() << std::endl;
    }
    if (o.count && n >= o.count) return kOK;
    const auto until = Clock::now() + std::chrono::seconds(o.intervalSeconds);
    // poll() without descriptors is a sleep that a signal cuts short. The deadline is fixed
    // beforehand, so an early wake-up sleeps just for the remainder.
    while (!stopSignal() && Clock::now() < until)
      ::poll(nullptr, 0,
             static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
    if (stopSignal()) return stopStatus();
  }
}

// The full-screen view. run() is its one loop: it waits for a key or the next refresh, changes the
// list, the selection or the message, and draws again from those fields. Requests run in the same
// loop, so a slow one holds up the keys until it returns.
class Screen {
 public:
  Screen(SignedIn& s, const Options& o) : s_(s), o_(o) {}

  int run() {
    // Declared first so that its destructor gives the terminal back on each way out of run(), an
    // exception passing through included.
    FullScreen fs;
    refresh();
    draw();
    int64_t pendingResolve = 0;
    auto next = Clock::now() + std::chrono::seconds(o_.intervalSeconds);
    int64_t refreshes = 1;
    while (!stopSignal()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      char ch = 0;
      // The wait is capped at a second, so a signal that lands just before the poll is still
      // noticed soon after.
      const Key k = left > 0 ? readKey(static_cast<int>(std::min<int64_t>(left, 1000)), ch) : Key::none;
      if (stopSignal()) break;
      if (k == Key::none) {
        // Timed refreshes count towards --count, as the first one did, and set the next deadline;
        // those after g or an action do neither.
        if (Clock::now() >= next) {
          if (o_.count && refreshes >= o_.count) return kOK;
          refresh();
          ++refreshes;
          next = Clock::now() + std::chrono::seconds(o_.intervalSeconds);
          draw();
        } else if (FullScreen::takeRedraw()) {
          draw();
        }
        continue;
      }
      // This key answers the question put by r. Anything but y cancels and is used up, so q here
      // does not quit. The id was stored with the question, so a refresh that moved the selection
      // in between cannot change which incident is resolved.
      if (pendingResolve) {
        const int64_t id = pendingResolve;
        pendingResolve = 0;
        if (k == Key::other && (ch == 'y' || ch == 'Y')) {
          act([&] { return "Resolved " + label(resolve(s_.api, id, "")) + "."; });
        } else {
          message_ = "Not resolved.";
        }
        draw();
        continue;
      }
      // 0 on an empty list, which disables a, u and r below.
      const int64_t sel = selectedID();
      if (k == Key::escape || (k == Key::other && (ch == 'q' || ch == 'Q'))) return kOK;
      if (k == Key::up || (k == Key::other && ch == 'k')) move(-1);
      if (k == Key::down || (k == Key::other && ch == 'j')) move(+1);
      if (k == Key::other && (ch == 'g' || ch == ' ')) {
        message_.clear();
        refresh();
      }
      if (k == Key::other && sel && ch == 'a') {
        act([&] {
          json::object inc = acknowledge(s_.api, sel);
          const std::string by = text(inc, "acknowledged_by");
          // The answer names who acknowledged; when that is somebody else, the message says so
          // instead of claiming the action. Without a known user name on either side the
          // comparison is skipped.
          if (!by.empty() && !s_.creds.username.empty() && by != s_.creds.username)
            return label(inc) + " was already acknowledged by " + by + ".";
          return "Acknowledged " + label(inc) + ".";
        });
      }
      if (k == Key::other && sel && ch == 'u') {
        act([&] {
          s_.api.call("DELETE", "/api/incidents/" + std::to_string(sel) + "/acknowledge");
          return "Cleared the acknowledgement of #" + std::to_string(sel) + ".";
        });
      }
      if (k == Key::other && sel && ch == 'r') {
        pendingResolve = sel;
        message_ = "Resolve #" + std::to_string(sel) + "? Resolving is final. Press y to confirm.";
      }
      draw();
    }
    return stopStatus();
  }

 private:
  static std::string label(const json::object& inc) {
    auto* id = inc.if_contains("id");
    return "#" + std::to_string(id && id->is_int64() ? id->as_int64() : 0) + " " + text(inc, "title");
  }

  // Runs one action, keeps its text or its error for the footer, and refreshes so that the list
  // shows the outcome. A lost sign-in is passed on and ends the view.
  template <class F>
  void act(F f) {
    try {
      message_ = f();
      error_ = false;
    } catch (const CliError& e) {
      if (e.code == kSignedOut) throw;
      message_ = printable(e.what());
      error_ = true;
    }
    refresh();
  }

  // On failure list_ and updated_ keep their last good values, so the old queue stays visible with
  // its time while the footer shows the error.
  void refresh() {
    try {
      list_ = fetchIncidents(s_.api, {""}, o_.teamID);
      updated_ = nowUnix();
      fetchError_.clear();
    } catch (const CliError& e) {
      if (e.code == kSignedOut) throw;
      fetchError_ = printable(e.what());
    }
    // The selection follows its incident; when that is gone, the row where
    // it was.
    auto it = std::find_if(list_.begin(), list_.end(), [&](const json::value& v) { return idOf(v) == selected_; });
    if (it != list_.end()) {
      index_ = static_cast<size_t>(it - list_.begin());
    } else if (!list_.empty()) {
      // With the last of five rows selected and that incident gone, index 4 becomes 3. In the
      // middle the index stays, and the incident that followed moves under it.
      index_ = std::min(index_, list_.size() - 1);
    } else {
      index_ = 0;
    }
    selected_ = list_.empty() ? 0 : idOf(list_[index_]);
  }

  int64_t selectedID() const { return list_.empty() ? 0 : idOf(list_[index_]); }

  void move(int by) {
    if (list_.empty()) return;
    const int64_t i = static_cast<int64_t>(index_) + by;
    index_ = static_cast<size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(list_.size()) - 1));
    selected_ = idOf(list_[index_]);
  }

  // Builds the whole frame as one string and writes it at the end. Lines are overwritten in place
  // and cleared to their end, because blanking the screen first would flicker.
  void draw() {
    auto [cols, rows] = FullScreen::size();
    const size_t width = static_cast<size_t>(std::max(cols, 20));
    Style colour;
    colour.color = stdoutStyle().color;
    colour.width = width;
    Style plain = colour;
    plain.color = false;

    std::vector<std::string> lines;
    std::string title = "mirvak watch  " + s_.api.server() + "  " + std::to_string(list_.size()) + " open";
    if (updated_) title += "  updated " + clock(updated_);
    lines.push_back(paint(colour, fit(title, width), Tone::bold));
    lines.push_back("");

    const int64_t now = nowUnix();
    std::vector<Row> table;
    for (const auto& inc : list_) table.push_back(incidentRow(inc.as_object(), now));
    if (table.empty()) {
      lines.push_back(paint(colour, "No open incidents.", Tone::green));
    } else {
      auto painted = renderTable(colour, incidentHeader(), table);
      // The selected row needs the text without colours, because the reset after a coloured cell
      // would also end the reverse video. Both tables have the header at 0, hence i + 1 below.
      auto bare = renderTable(plain, incidentHeader(), table);
      lines.push_back(painted[0]);
      // Rows that fit between the header and the two footer lines, scrolled
      // so that the selection stays in view.
      const size_t room = static_cast<size_t>(std::max(rows - 6, 1));
      // With 24 terminal rows, room is 18: index 17 still starts at row 0, while index 20 starts
      // at 3 and shows rows 3 to 20.
      const size_t first = index_ >= room ? index_ - room + 1 : 0;
      for (size_t i = first; i < table.size() && i < first + room; ++i) {
        if (i == index_) {
          std::string l = bare[i + 1];
          const size_t w = displayWidth(l);
          if (w < width) l += std::string(width - w, ' ');
          lines.push_back(colour.color ? "\x1b[7m" + l + "\x1b[0m" : "> " + l);
        } else {
          lines.push_back(colour.color ? painted[i + 1] : "  " + bare[i + 1]);
        }
      }
    }

    std::string out = "\x1b[H";
    for (const auto& l : lines) out += l + "\x1b[K\r\n";
    out += "\x1b[J";
    // Footer on the last two rows.
    std::string status = fetchError_.empty() ? message_ : fetchError_;
    const bool bad = !fetchError_.empty() || error_;
    out += "\x1b[" + std::to_string(std::max(rows - 1, 1)) + ";1H" +
           paint(colour, fit(status, width), bad ? Tone::red : Tone::none) + "\x1b[K";
    out += "\x1b[" + std::to_string(rows) + ";1H" +
           paint(colour, fit("up/down select  a acknowledge  u unacknowledge  r resolve  g refresh  q quit", width),
                 Tone::dim) +
           "\x1b[K";
    writeOut(out);
  }

  // write() may take just a part of the frame, so the loop goes on from done. An interrupting
  // signal means another try; other errors drop the rest of the frame.
  static void writeOut(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  SignedIn& s_;
  Options o_;
  json::array list_;
  size_t index_ = 0;
  int64_t selected_ = 0;
  int64_t updated_ = 0;
  std::string message_;
  bool error_ = false;
  std::string fetchError_;
};

// --count takes 0 as well, the same as leaving it out. usage() must not return, since n is read
// right after it.
int64_t positive(const Args& a, const std::string& flag, int64_t def, int64_t max) {
  auto v = a.value(flag);
  if (!v) return def;
  auto n = parseInt64(*v);
  if (!n || *n < (flag == "--count" ? 0 : 1) || *n > max)
    usage("mirvak watch: " + flag + " takes a whole number from 1 to " + std::to_string(max));
  return *n;
}

}  // namespace

int cmdWatch(const Argv& argv) {
  Args a = parseArgs("watch", argv, {"--team", "--interval", "--count"}, {}, 0, 0);
  Options o;
  o.intervalSeconds = positive(a, "--interval", 5, 3600);
  o.count = positive(a, "--count", 0, 1000000);
  SignedIn s = signedIn();
  // Resolved once: every refresh then asks for that team only.
  if (auto team = a.value("--team")) o.teamID = teamNamed(s.api, *team);
  catchStopSignals();
  // Keys need a terminal on standard input and the view needs one on standard output, so a pipe on
  // either side selects the plain output.
  if (!::isatty(STDOUT_FILENO) || !::isatty(STDIN_FILENO)) return plainWatch(s, o);
  return Screen(s, o).run();
}

}  // namespace mirvak::cli
