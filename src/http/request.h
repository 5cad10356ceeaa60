#pragma once
// Our own request and response types: handlers never see the HTTP library.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak {

namespace identity {
struct Caller;
}

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // First value of the field, or "" when absent.
  std::string_view get(std::string_view name) const;
  std::optional<std::string_view> find(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every value of the field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;    // raw request target as sent ("/api/x?y=1")
  std::string path;      // percent-decoded path
  std::string rawQuery;  // after "?", undecoded
  Headers headers;
  std::string body;
  // The body was longer than the server reads (8 MiB): whatever decodes it fails.
  bool bodyTooLarge = false;
  std::string remoteAddr;  // "ip:port" of the peer ("[::1]:5000" for IPv6)
  bool tls = false;
  // Stopped when the client goes away or the server gives up on the request.
  std::stop_token cancel;

  // Filled by routing.
  std::string pattern;  // the matched route pattern, "" when none
  std::vector<std::pair<std::string, std::string>> params;

  // Set by the authentication guard (AuthMiddleware) of the routes that need a caller.
  std::shared_ptr<const identity::Caller> caller;

  // Parameter values, decoded. A value holding a NUL character throws
  // ApiError 400 "<name> must not contain NUL characters", which the route
  // boundary answers: read them inside a route.
  std::string_view param(std::string_view name) const;
  // First value of a query parameter, "" when absent.
  std::string query(std::string_view name) const;
  std::vector<std::string> queryAll(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
};

struct Response {
  int status = 0;  // 0 until a handler sets one; sent as 200
  Headers headers;
  std::string body;

  // Sets status and body and leaves headers as they are.
  void write(int code, std::string data) {
    status = code;
    body = std::move(data);
  }
  int statusOr200() const { return status == 0 ? 200 : status; }
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

namespace db {
class Pool;
}
// How most routes' handlers are made: from the database pool alone. A
// header declares a run of them at once,
//   PoolHandler handleListChecks, handleDeleteCheck;
// each defined as Handler handleListChecks(std::shared_ptr<db::Pool> pool).
using PoolHandler = Handler(std::shared_ptr<db::Pool> pool);

}  // namespace mirvak
