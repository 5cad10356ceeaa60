#pragma once
// Outbound HTTP over libcurl (the push server, the identity provider).
//
// An HttpClient owns one curl handle and keeps its connections alive between
// requests; it serves one thread at a time, so each thread that talks to
// peers owns one (HttpClient::local() gives the calling thread its own).
// Every request has an overall time-out and honours a stop token: stopping
// it aborts a request in flight at once. Nothing here logs, and failure
// texts name only the method and the peer's scheme, host and port: never
// the path or query, a header or a body.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace mirvak {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  HttpHeaderList headers;  // as received, in order, of the final answer
  std::string body;
  // First value of a header, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A request that got no complete answer. The peer's HTTP status, whatever
// it is, is an answer, not a failure.
struct HttpFailure : Failure {
  enum class Kind { transport, timeout, canceled, tooLarge };
  HttpFailure(Kind k, const std::string& msg) : Failure(msg), kind(k) {}
  Kind kind;
};

class HttpClient {
 public:
  struct Options {
    size_t maxResponseBytes = 4 << 20;  // a larger answer fails (tooLarge)
    std::chrono::milliseconds connectTimeout{10000};
  };

  HttpClient();
  explicit HttpClient(Options opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The calling thread's own client.
  static HttpClient& local();

  HttpResponse get(const std::string& url, const HttpHeaderList& headers, std::chrono::milliseconds timeout,
                   std::stop_token stop = {});
  HttpResponse post(const std::string& url, const HttpHeaderList& headers, std::string_view body,
                    std::chrono::milliseconds timeout, std::stop_token stop = {});
  // Any method; a body is sent when one is given.
  HttpResponse request(std::string_view method, const std::string& url, const HttpHeaderList& headers,
                       std::optional<std::string_view> body, std::chrono::milliseconds timeout,
                       std::stop_token stop = {});

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace mirvak
