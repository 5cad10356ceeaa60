/*
 * Turns the configured listen text into a host and a numeric port: the text is split at its port
 * colon, then the port is read as a number or looked up as a TCP service name. Both steps return
 * their message, which the entry point prefixes and throws. The host is checked for stray colons
 * and brackets but not resolved.
 */
#include "http/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>

#include <optional>

namespace mirvak {

namespace {

// Splits "host:port", "[v6]:port" and ":port"; the message on failure.
std::optional<std::string> splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  auto addrErr = [&](std::string_view why) {
    return std::string("address ") + std::string(hp) + ": " + std::string(why);
  };
  // An unbracketed "::1" splits here into host ":" and port "1", and the colon left in the host
  // then gets it refused.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return addrErr("missing port in address");
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    // In "[::1]:80" the bracket is at 4 and the last colon at 5; "[::1]:80:90" has its last colon
    // at 8 and is refused.
    if (end + 1 != colon) {
      if (hp[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = std::string(hp.substr(1, end - 1));
    if (host.find_first_of("[]") != std::string::npos) return addrErr("unexpected '[' in address");
  } else {
    host = std::string(hp.substr(0, colon));
    if (host.find(':') != std::string::npos) return addrErr("too many colons in address");
    if (host.find_first_of("[]") != std::string::npos) return addrErr("unexpected '[' in address");
  }
  port = std::string(hp.substr(colon + 1));
  return std::nullopt;
}

std::optional<std::string> parsePort(const std::string& port, uint16_t& out) {
  if (port.empty()) {
    out = 0;
    return std::nullopt;
  }
  bool digits = true;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // The length test comes first, so stoul never overflows and throws; it also refuses "000080".
    if (port.size() > 5 || std::stoul(port) > 65535) return "address " + port + ": invalid port";
    out = static_cast<uint16_t>(std::stoul(port));
    return std::nullopt;
  }
  struct servent se {};
  struct servent* res = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &res) != 0 || res == nullptr) {
    return "address tcp/" + port + ": unknown port";
  }
  // The services database gives the port in network byte order.
  out = ntohs(static_cast<uint16_t>(res->s_port));
  return std::nullopt;
}

}  // namespace

ListenAddress parseListenAddress(std::string_view addr) {
  ListenAddress out;
  std::string portText;
  if (auto err = splitHostPort(addr, out.host, portText)) throw ListenError("listen tcp: " + *err);
  if (auto err = parsePort(portText, out.port)) throw ListenError("listen tcp: " + *err);
  return out;
}

}  // namespace mirvak
