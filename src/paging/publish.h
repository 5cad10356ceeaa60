#pragma once
// One publication to ntfy: the message posted as JSON to the server's base
// address (the topic travels in the body), with the access token as a
// bearer credential when one is configured. The HTTP exchange goes through
// ntfyTransport, so the notifier does not depend on how requests are sent.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "paging/render.h"

namespace mirvak::paging {

// The exchange ran out of time: the server took the request and never answered.
struct PublishTimeout : Failure {
  using Failure::Failure;
};

struct HttpAnswer {
  int status = 0;
  std::string statusText;  // "404 Not Found"
};

class ntfyTransport {
 public:
  virtual ~ntfyTransport() = default;
  // Sends body to url with method; throws PublishTimeout when the time-out
  // passed and another Failure when the exchange failed otherwise. Never
  // logs headers or the body.
  virtual HttpAnswer send(std::string_view method, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                          std::stop_token st) = 0;
  HttpAnswer post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body, std::stop_token st) {
    return send("POST", url, headers, body, st);
  }
};

// The transport the server uses: one request at a time, an overall time-out.
inline constexpr std::chrono::seconds kPublishTimeout{10};
std::shared_ptr<ntfyTransport> httpTransport(std::chrono::milliseconds timeout = kPublishTimeout);

// Publishes msg; throws Failure ("ntfy returned 500 Internal Server Error"
// for an answer outside 2xx).
void publish(ntfyTransport& transport, const NotifyConfig& nc, const ntfyMessage& msg, std::stop_token st);

}  // namespace mirvak::paging
