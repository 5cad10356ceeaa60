/*
 * Sends one ntfy message over HTTP and turns anything but a 2xx answer into a Failure. publish
 * builds the headers and body and hands them to a transport; the one made here wraps the core
 * client and translates its time-outs into PublishTimeout.
 */
#include "paging/publish.h"

#include "core/http_client.h"
#include "http/wire.h"

namespace mirvak::paging {

namespace {

// The core client, one per thread; the answer's body is not needed.
class ClientTransport : public ntfyTransport {
 public:
  explicit ClientTransport(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  HttpAnswer send(std::string_view method, const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                  std::stop_token st) override {
    try {
      const HttpResponse r = HttpClient::local().request(method, url, headers, body, timeout_, st);
      const int code = static_cast<int>(r.status);
      std::string text = std::to_string(code);
      // A code without a known reason phrase is shown as the bare number.
      if (auto reason = reasonPhrase(code); !reason.empty()) text += " " + std::string(reason);
      return {code, text};
    } catch (const HttpFailure& e) {
      // Other kinds of HttpFailure pass through unchanged, so a caller can tell a time-out by its
      // type.
      if (e.kind == HttpFailure::Kind::timeout) throw PublishTimeout(e.what());
      throw;
    }
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<ntfyTransport> httpTransport(std::chrono::milliseconds timeout) {
  return std::make_shared<ClientTransport>(timeout);
}

void publish(ntfyTransport& transport, const NotifyConfig& nc, const ntfyMessage& msg, std::stop_token st) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (!nc.Token.empty()) headers.emplace_back("Authorization", "Bearer " + nc.Token);
  const HttpAnswer a = transport.post(std::string(withoutTrailingSlash(nc.BaseURL)), headers, msg.encode(), st);
  // Redirect answers such as 302 count as failures too.
  if (a.status < 200 || a.status > 299) throw Failure("ntfy returned " + a.statusText);
}

}  // namespace mirvak::paging
