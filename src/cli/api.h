#pragma once
// The server's JSON API as the client sees it: one request at a time, the
// credential attached, every failure turned into a CliError with one clear
// line (and its exit status).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/credentials.h"
#include "core/http_client.h"
#include "core/json.h"

namespace mirvak::cli {

// The base URL as typed ("https://pager.example.com/", "pager.example.com:8080"):
// a scheme is added when missing (https), trailing slashes go. Refuses what
// is not an http(s) URL without path, query or credentials.
std::string normalizeServerURL(std::string_view typed);

class Api {
 public:
  explicit Api(std::string server, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Sign requests with a session (Cookie) or a key (Bearer).
  void useCredentials(const Credentials& c);
  const std::string& server() const { return server_; }

  // The raw answer; only a failure to get one throws (kUnreachable).
  HttpResponse send(std::string_view method, const std::string& path,
                    const std::optional<json::value>& body = std::nullopt);
  // send, then: 2xx gives the JSON body (null when empty); 401 throws
  // kSignedOut ("run mirvak login again"); any other status throws
  // kRefused with the server's own message.
  json::value call(std::string_view method, const std::string& path,
                   const std::optional<json::value>& body = std::nullopt);
  // The same reading of an answer already received with send (when its
  // headers matter too).
  json::value read(const HttpResponse& res) const;

 private:
  std::string server_;
  std::chrono::milliseconds timeout_;
  HttpHeaderList auth_;
  std::unique_ptr<HttpClient> http_;
};

// The "error" text of an answer, or "" when it has none.
std::string errorText(const HttpResponse& res);
// The value of a cookie set by the answer, if any.
std::optional<std::string> setCookieValue(const HttpResponse& res, std::string_view name);

}  // namespace mirvak::cli
