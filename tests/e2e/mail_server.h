#pragma once
// A real mail server for the tests: Debian's exim, run in the foreground by
// the test on a loopback port of its own, with its configuration, spool,
// logs and a maildir in a scratch directory (nothing of the system's exim
// is used), stopped by its PID. STARTTLS with a certificate made for the
// run, and a login (PLAIN and LOGIN) offered over TLS only, when asked for.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_process.h"

namespace mirvak::test {

inline constexpr const char* kEximBin = "/usr/sbin/exim4";

// One delivered message: its headers (unfolded, by lower-case name, first
// of each) and its MIME parts by content type (the whole body under "" for
// a message of one part).
struct Mail {
  std::string raw;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> parts;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }

  static Mail parse(std::string raw) {
    Mail m;
    m.raw = raw;
    std::string text;
    for (char ch : raw)
      if (ch != '\r') text += ch;
    const size_t split = text.find("\n\n");
    const std::string head = text.substr(0, split);
    const std::string body = split == std::string::npos ? "" : text.substr(split + 2);
    std::vector<std::string> lines;
    std::istringstream in(head);
    for (std::string line; std::getline(in, line);) {
      if (!lines.empty() && (line.starts_with(" ") || line.starts_with("\t"))) lines.back() += " " + line.substr(1);
      else lines.push_back(line);
    }
    for (const auto& l : lines) {
      const size_t colon = l.find(':');
      if (colon == std::string::npos) continue;
      std::string name = l.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = l.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      m.headers.emplace(name, value);
    }
    const std::string type = m.header("content-type");
    const size_t b = type.find("boundary=\"");
    if (b == std::string::npos) {
      m.parts[""] = body;
      return m;
    }
    const std::string boundary = "--" + type.substr(b + 10, type.find('"', b + 10) - (b + 10));
    size_t at = body.find(boundary);
    while (at != std::string::npos) {
      const size_t start = at + boundary.size();
      if (body.compare(start, 2, "--") == 0) break;
      const size_t next = body.find(boundary, start);
      const std::string part = body.substr(start + 1, next == std::string::npos ? next : next - start - 1);
      const size_t blank = part.find("\n\n");
      const std::string partHead = part.substr(0, blank);
      const size_t ct = partHead.find("Content-Type: ");
      std::string partType = ct == std::string::npos ? "" : partHead.substr(ct + 14);
      partType = partType.substr(0, partType.find_first_of(";\n"));
      m.parts[partType] = blank == std::string::npos ? "" : part.substr(blank + 2);
      at = next;
    }
    return m;
  }
};

class MailServer {
 public:
  struct Options {
    bool tls = true;
    // A login is required to send; offered over TLS only unless loginInClear.
    std::string user{};
    std::string password{};
    bool loginInClear = false;
  };

  explicit MailServer(Options o) : o_(std::move(o)), port_(freePort()) {
    const std::string d = proc_.dir();
    // exim drops to an unprivileged user for its logs, spool and deliveries.
    std::filesystem::permissions(d, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_exec);
    for (const char* sub : {"log", "spool", "Maildir"}) {
      std::filesystem::create_directories(d + "/" + sub);
      if (::chown((d + "/" + sub).c_str(), kNobody, kNogroup) != 0) return;  // waitReady() says it failed
    }
    if (o_.tls) {
      const std::string cmd =
          "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -addext "
          "subjectAltName=DNS:localhost,IP:127.0.0.1 -days 2 -keyout " +
          d + "/key.pem -out " + d + "/cert.pem >" + d + "/openssl.log 2>&1";
      if (std::system(cmd.c_str()) != 0) return;
      ::chmod((d + "/key.pem").c_str(), 0644);
    }
    std::ofstream(d + "/exim.conf") << config();
    proc_.start({kEximBin, "-bdf", "-C", d + "/exim.conf"});
  }

  uint16_t port() const { return port_; }
  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  // The certificate it presents: the one authority a client must trust.
  std::string certificate() const { return proc_.dir() + "/cert.pem"; }

  // True once it takes connections (10 s at most).
  bool waitReady() { return proc_.running() && waitListening(port_); }

  // The messages delivered so far, oldest first.
  std::vector<Mail> mails() const {
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(proc_.dir() + "/Maildir/new", ec))
      files.emplace_back(e.last_write_time(), e.path().string());
    std::sort(files.begin(), files.end());
    std::vector<Mail> out;
    for (const auto& [_, path] : files) {
      std::ifstream in(path);
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back(Mail::parse(ss.str()));
    }
    return out;
  }

  // Waits until at least n messages were delivered.
  std::vector<Mail> waitFor(size_t n, std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    auto got = mails();
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = mails();
    }
    return got;
  }

  // Its main log and what it printed.
  std::string log() const {
    std::ifstream in(proc_.dir() + "/log/mainlog");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str() + proc_.output();
  }

 private:
  static constexpr uid_t kNobody = 65534;
  static constexpr gid_t kNogroup = 65534;

  std::string config() const {
    const std::string d = proc_.dir();
    std::string c;
    c += "exim_user = nobody\nexim_group = nogroup\nkeep_environment =\n";
    c += "primary_hostname = localhost\nqualify_domain = localhost\n";
    c += "spool_directory = " + d + "/spool\nlog_file_path = " + d + "/log/%slog\n";
    c += "pid_file_path = " + d + "/exim.pid\n";
    c += "daemon_smtp_ports = " + std::to_string(port_) + "\nlocal_interfaces = 127.0.0.1\n";
    c += "host_lookup =\nrfc1413_hosts =\n";
    if (o_.tls) {
      c += "tls_advertise_hosts = *\ntls_certificate = " + d + "/cert.pem\ntls_privatekey = " + d + "/key.pem\n";
    } else {
      c += "tls_advertise_hosts =\n";
    }
    const bool login = !o_.user.empty();
    if (login)
      c += o_.loginInClear ? "auth_advertise_hosts = *\n" : "auth_advertise_hosts = ${if eq{$tls_in_cipher}{}{}{*}}\n";
    c += "acl_smtp_rcpt = check_rcpt\n\nbegin acl\ncheck_rcpt:\n";
    c += login ? "  accept authenticated = *\n  deny message = authentication required\n" : "  accept\n";
    c += "\nbegin routers\neveryone:\n  driver = accept\n  transport = to_maildir\n";
    c += "\nbegin transports\nto_maildir:\n  driver = appendfile\n  directory = " + d + "/Maildir\n";
    c += "  maildir_format\n  create_directory\n  user = nobody\n  group = nogroup\n  mode = 0644\n";
    if (login) {
      const std::string check = "{eq{$auth2}{" + o_.user + "}}{eq{$auth3}{" + o_.password + "}}";
      const std::string checkLogin = "{eq{$auth1}{" + o_.user + "}}{eq{$auth2}{" + o_.password + "}}";
      c += "\nbegin authenticators\nplain:\n  driver = plaintext\n  public_name = PLAIN\n  server_prompts = :\n";
      c += "  server_condition = ${if and {" + check + "}}\n  server_set_id = $auth2\n";
      c += "login:\n  driver = plaintext\n  public_name = LOGIN\n  server_prompts = Username:: : Password::\n";
      c += "  server_condition = ${if and {" + checkLogin + "}}\n  server_set_id = $auth1\n";
    }
    return c;
  }

  Options o_;
  ChildProcess proc_{"mirvak-exim-"};
  uint16_t port_;
};

}  // namespace mirvak::test
