#pragma once
// The terminal the client runs in: a secret typed without echo, and the
// full-screen mode of watch, always given back as it was found (on return,
// exception, Ctrl-C, SIGTERM, SIGHUP; suspended and resumed with Ctrl-Z).
#include <optional>
#include <string>

namespace mirvak::cli {

// Reads one line typed on the terminal with echo off, after the prompt (on
// standard error). When standard input is not a terminal, reads its first
// line without a prompt.
std::optional<std::string> readSecret(const std::string& prompt);

// The signal that asked the program to stop, 0 while none did.
int stopSignal();
// Catches SIGINT, SIGTERM and SIGHUP so that the loops can end cleanly.
void catchStopSignals();

// Raw keys, alternate screen, hidden cursor while alive.
class FullScreen {
 public:
  FullScreen();
  ~FullScreen();
  FullScreen(const FullScreen&) = delete;
  FullScreen& operator=(const FullScreen&) = delete;

  // Columns and rows.
  static std::pair<int, int> size();
  // A resize or a return from suspension asked for a full redraw.
  static bool takeRedraw();
};

enum class Key { none, up, down, enter, escape, other };
// Waits up to timeoutMs for a key (or a signal); ch holds the character of
// Key::other.
Key readKey(int timeoutMs, char& ch);

}  // namespace mirvak::cli
