/*
 * Finds, reads, writes and deletes the JSON file that holds the sign-in. The path is worked out
 * from the environment on each call, so loading, saving and removing meet at the same file only
 * while XDG_CONFIG_HOME and HOME stay unchanged. A save fills a sibling temporary file and renames
 * it over the real one; a load accepts only a file with a server and a single kind of secret.
 */
#include "cli/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/error.h"
#include "core/json.h"

namespace mirvak::cli {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

[[noreturn]] void fileError(const std::string& what, const std::string& path) {
  throw CliError(kRefused, what + " " + path + ": " + std::strerror(errno));
}

// Creates the directory when missing and makes sure nobody else can look
// into it.
void ensurePrivateDir(const std::string& dir) {
  // Only the immediate parent is created: for /home/u/.config/mirvak, a missing /home/u is an
  // error. A parent that exists keeps its mode.
  const auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string parent = dir.substr(0, slash);
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) {
      if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) fileError("cannot create", parent);
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fileError("cannot create", dir);
  // mkdir leaves the mode of an existing directory alone, so it is set here each time.
  if (::chmod(dir.c_str(), 0700) != 0) fileError("cannot protect", dir);
}

}  // namespace

std::string configDir() {
  std::string base = env("XDG_CONFIG_HOME");
  // A relative value is to be ignored, as if unset.
  if (base.empty() || base[0] != '/') {
    const std::string home = env("HOME");
    if (home.empty() || home[0] != '/')
      throw CliError(kRefused, "cannot find the configuration directory: set HOME or XDG_CONFIG_HOME");
    base = home + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/mirvak";
}

std::string credentialsPath() { return configDir() + "/credentials.json"; }

std::optional<Credentials> loadCredentials() {
  const std::string path = credentialsPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file counts as having no credentials; a permission error, for one, is
    // reported with kRefused.
    if (errno == ENOENT) return std::nullopt;
    fileError("cannot read", path);
  }
  std::ifstream in(path);
  if (!in) fileError("cannot read", path);
  std::stringstream ss;
  ss << in.rdbuf();
  Credentials c;
  try {
    json::value v = json::parse(ss.str());
    JsonIn f(v);
    f.field("server", c.server);
    f.field("username", c.username);
    f.field("session", c.session);
    f.field("api_key", c.apiKey);
  } catch (const std::exception&) {
    throw CliError(kSignedOut, path + " is damaged: run mirvak login again");
  }
  // Equal emptiness means both secrets are present or both are missing. A session with no key
  // compares false with true and passes; two empty strings compare equal and are rejected.
  if (c.server.empty() || c.session.empty() == c.apiKey.empty())
    throw CliError(kSignedOut, path + " is damaged: run mirvak login again");
  return c;
}

void saveCredentials(const Credentials& c) {
  const std::string dir = configDir();
  ensurePrivateDir(dir);
  json::object o{{"server", c.server}, {"username", c.username}};
  if (!c.session.empty()) o["session"] = c.session;
  if (!c.apiKey.empty()) o["api_key"] = c.apiKey;
  const std::string text = json::serialize(o) + "\n";

  const std::string path = credentialsPath();
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL: never write into a file (or through a link) someone else put there.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fileError("cannot write", tmp);
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked: if 120 of 200 are accepted, done becomes 120 and the
    // next call sends the last 80.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      fileError("cannot write", tmp);
    }
    done += static_cast<size_t>(n);
  }
  // The umask can narrow the mode given to open, so fchmod sets exactly 0600. fsync comes before
  // the rename so that the real name never points to contents still waiting to reach the disk.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fileError("cannot write", tmp);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    fileError("cannot write", path);
  }
}

bool removeCredentials() {
  const std::string path = credentialsPath();
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  fileError("cannot remove", path);
}

}  // namespace mirvak::cli
