#pragma once
// Where the client keeps what signs it in: one file in the user's
// configuration directory ($XDG_CONFIG_HOME/mirvak/, else ~/.config/mirvak/),
// readable by the user alone.
#include <optional>
#include <string>

namespace mirvak::cli {

struct Credentials {
  std::string server;    // base URL, no trailing slash
  std::string username;  // for messages only
  // Exactly one of the two: a browser-style session from device login, or a
  // personal API key.
  std::string session;
  std::string apiKey;
};

// The directory and the file, whether or not they exist. Throws CliError
// when neither XDG_CONFIG_HOME nor HOME gives an absolute path.
std::string configDir();
std::string credentialsPath();

// nullopt when there is no file; a file that cannot be read or makes no
// sense throws CliError.
std::optional<Credentials> loadCredentials();
// Writes the file (mode 0600, directory 0700) in one step: a crash leaves
// either the old file or the new one.
void saveCredentials(const Credentials& c);
// true when a file was there.
bool removeCredentials();

}  // namespace mirvak::cli
