#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace mirvak::cli {

namespace {

volatile std::sig_atomic_t gStop = 0;
volatile std::sig_atomic_t gRedraw = 0;

// The full-screen state, readable from signal handlers.
termios gSaved{};
volatile std::sig_atomic_t gActive = 0;

constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l";
constexpr char kLeave[] = "\x1b[?25h\x1b[?1049l";

void writeAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe: tcsetattr and write only.
void restoreTerminal() {
  if (!gActive) return;
  writeAll(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved);
  gActive = 0;
}

void enterRaw() {
  termios raw = gSaved;
  raw.c_lflag &= ~(ICANON | ECHO);
  raw.c_iflag &= ~(IXON | ICRNL);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
  writeAll(STDOUT_FILENO, kEnter, sizeof kEnter - 1);
  gActive = 1;
}

void onStop(int sig) {
  gStop = sig;
  // The loop restores the terminal on its way out; a second signal means
  // the loop is stuck, so leave the terminal usable and go at once.
  static volatile std::sig_atomic_t seen = 0;
  const bool again = seen != 0;
  seen = 1;
  if (again) {
    restoreTerminal();
    ::_exit(128 + sig);
  }
}

void onSuspend(int) {
  const int saved = errno;
  const bool wasActive = gActive;
  restoreTerminal();
  gActive = wasActive ? 2 : 0;  // 2: to be re-entered on continue
  ::signal(SIGTSTP, SIG_DFL);
  ::raise(SIGTSTP);
  errno = saved;
}

void onContinue(int) {
  const int saved = errno;
  struct sigaction sa {};
  sa.sa_handler = onSuspend;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTSTP, &sa, nullptr);
  if (gActive == 2) enterRaw();
  gRedraw = 1;
  errno = saved;
}

void onResize(int) { gRedraw = 1; }

void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a signal wakes poll() and sleeps
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

std::optional<std::string> readSecret(const std::string& prompt) {
  if (!::isatty(STDIN_FILENO)) {
    // Piped in (a script, a password manager): no prompt, no terminal modes.
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  writeAll(STDERR_FILENO, prompt.data(), prompt.size());
  termios old{};
  const bool isTerm = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (isTerm) {
    termios quiet = old;
    quiet.c_lflag &= ~ECHO;
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool got = false;
  char c;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) {
      if (gStop) break;
      continue;
    }
    if (n <= 0) break;
    got = true;
    if (c == '\n' || c == '\r') break;
    line += c;
  }
  // Echo comes back even when Ctrl-C ended the typing.
  if (isTerm) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  if (!got || gStop) return std::nullopt;
  return line;
}

int stopSignal() { return gStop; }

void catchStopSignals() {
  install(SIGINT, onStop);
  install(SIGTERM, onStop);
  install(SIGHUP, onStop);
}

FullScreen::FullScreen() {
  ::tcgetattr(STDIN_FILENO, &gSaved);
  catchStopSignals();
  install(SIGTSTP, onSuspend);
  install(SIGCONT, onContinue);
  install(SIGWINCH, onResize);
  enterRaw();
}

FullScreen::~FullScreen() {
  restoreTerminal();
  ::signal(SIGTSTP, SIG_DFL);
  ::signal(SIGCONT, SIG_DFL);
  ::signal(SIGWINCH, SIG_DFL);
}

std::pair<int, int> FullScreen::size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return {80, 24};
  return {ws.ws_col, ws.ws_row};
}

bool FullScreen::takeRedraw() {
  if (!gRedraw) return false;
  gRedraw = 0;
  return true;
}

Key readKey(int timeoutMs, char& ch) {
  // Keys typed (or pasted) quickly arrive together: what one read brings is
  // handed out one key at a time.
  static std::string pending;
  if (pending.empty()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return Key::none;
    char buf[64];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return Key::none;
    pending.assign(buf, static_cast<size_t>(n));
  }
  const char first = pending[0];
  if (first == '\x1b') {
    if (pending.size() >= 3 && (pending[1] == '[' || pending[1] == 'O')) {
      const char final = pending[2];
      pending.erase(0, 3);
      return final == 'A' ? Key::up : final == 'B' ? Key::down : Key::none;
    }
    pending.erase(0, 1);
    return Key::escape;
  }
  pending.erase(0, 1);
  if (first == '\r' || first == '\n') return Key::enter;
  ch = first;
  return Key::other;
}

}  // namespace mirvak::cli
