// mirvak: the terminal client of a mirvak server.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/error.h"
#include "cli/output.h"

namespace {

// Printed to standard output when help is asked for and to standard error when no command is
// given. It is plain text, so a command added to the map in main or a changed exit status has to
// be edited here by hand as well.
constexpr const char* kHelp = R"(mirvak - work incidents of a mirvak server from the terminal

Usage:
  mirvak login [URL] [--api-key] [--no-qr]
                          sign in (device login in the browser on servers with
                          single sign-on, otherwise a personal API key, read
                          without echo or from standard input); URL defaults
                          to the server signed in to before
  mirvak logout           sign out and forget the credentials
  mirvak incidents [--team NAME] [--status S] [--all] [--json]
                          open incidents (snoozed ones too); S is triggered,
                          acknowledged or resolved; --all adds resolved ones
  mirvak show ID [--json] one incident with its alerts and timeline
  mirvak ack ID           acknowledge
  mirvak unack ID         clear the acknowledgement
  mirvak resolve ID [--note TEXT]
                          resolve, with what fixed it
  mirvak snooze ID DURATION
                          snooze for a duration such as 30m, 2h or 1h30m
  mirvak note ID TEXT...  add a note
  mirvak oncall [--json]  who is on call now in each of your teams, until
                          when, and who is next
  mirvak shifts [--team NAME] [--json]
                          the shifts of the next two weeks
  mirvak watch [--team NAME] [--interval SECONDS] [--count N]
                          the open queue, refreshed every 5 seconds: full
                          screen on a terminal (up/down select, a acknowledge,
                          u unacknowledge, r resolve, g refresh, q quit),
                          plain output otherwise; --count N stops after N
                          refreshes
  mirvak --help | --version

Credentials are kept in $XDG_CONFIG_HOME/mirvak/credentials.json (else
~/.config/mirvak/), readable by you alone. Colours only on a terminal and
never when NO_COLOR is set.

Exit status:
  0    success
  1    the server refused or failed the request (its message is shown)
  2    wrong command line
  3    not signed in, or the sign-in has expired: run mirvak login again
  4    the server could not be reached
  5    device login refused in the browser, or its code expired
  128+N  stopped by signal N (130 for Ctrl-C)
)";

}  // namespace

int main(int argc, char** argv) {
  using namespace mirvak::cli;
  // A closed pipe (mirvak incidents | head) ends the program quietly.
  std::signal(SIGPIPE, SIG_DFL);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Running without a command is a usage error, so the help goes to standard error and a program
  // reading the output gets nothing.
  if (args.empty()) {
    std::cerr << kHelp;
    return kUsage;
  }
  // Copied out before the erase below shifts the arguments; the command then receives what follows
  // its own name.
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kHelp;
    return kOK;
  }
  if (command == "--version") {
    std::cout << "mirvak " << MIRVAK_VERSION << "\n";
    return kOK;
  }
  // Maps the word typed to the function that runs it. They share one signature: the remaining
  // arguments go in and the exit status comes back.
  static const std::map<std::string, Command*> commands = {
      {"login", cmdLogin}, {"logout", cmdLogout}, {"incidents", cmdIncidents}, {"show", cmdShow},
      {"ack", cmdAck},     {"unack", cmdUnack},   {"resolve", cmdResolve},     {"snooze", cmdSnooze},
      {"note", cmdNote},   {"oncall", cmdOncall}, {"shifts", cmdShifts},       {"watch", cmdWatch},
  };
  auto it = commands.find(command);
  if (it == commands.end()) {
    std::cerr << "mirvak: unknown command " << printable(command) << " (see mirvak --help)\n";
    return kUsage;
  }
  // Help wins wherever it stands, before the command runs: mirvak ack 12 --help prints the help
  // and acknowledges nothing. It also means that a note cannot have -h as an argument of its own.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return kOK;
    }
  }
  try {
    const int code = it->second(args);
    std::cout.flush();
    return code;
  } catch (const CliError& e) {
    // What the command printed before it failed goes out first, so the message follows it when
    // both streams share a terminal.
    std::cout.flush();
    std::cerr << "mirvak: " << printable(e.what()) << "\n";
    // The status travels inside the exception, so code deep in a command can pick it without
    // handing it back through its callers.
    return e.code;
  } catch (const std::exception& e) {
    std::cerr << "mirvak: " << printable(e.what()) << "\n";
    // An exception that carries no status of its own ends as kRefused.
    return kRefused;
  }
}
