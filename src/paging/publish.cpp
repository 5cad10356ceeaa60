#include "paging/publish.h"

#include <curl/curl.h>

#include <mutex>

namespace mirvak::paging {

namespace {

// A plain libcurl exchange per request: the body of the answer is never read.
class curlTransport : public ntfyTransport {
 public:
  explicit curlTransport(std::chrono::milliseconds timeout) : timeout_(timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  httpAnswer post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body, std::stop_token st) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw Failure("http client: cannot create a handle");
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hl(list, curl_slist_free_all);
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
      std::string_view line(data, size * n);
      if (line.substr(0, 5) == "HTTP/") {
        auto sp = line.find(' ');
        std::string text(sp == std::string_view::npos ? "" : line.substr(sp + 1));
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        *static_cast<std::string*>(out) = text;
      }
      return size * n;
    });
    std::string statusLine;
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &statusLine);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION,
                     +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                       return static_cast<std::stop_token*>(p)->stop_requested() ? 1 : 0;
                     });
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw PublishTimeout(curl_easy_strerror(rc));
    if (rc != CURLE_OK) throw Failure(curl_easy_strerror(rc));
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    return {static_cast<int>(code), statusLine.empty() ? std::to_string(code) : statusLine};
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<ntfyTransport> httpTransport(std::chrono::milliseconds timeout) {
  return std::make_shared<curlTransport>(timeout);
}

void publish(ntfyTransport& transport, const NotifyConfig& nc, const ntfyMessage& msg, std::stop_token st) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (!nc.Token.empty()) headers.emplace_back("Authorization", "Bearer " + nc.Token);
  const httpAnswer a = transport.post(std::string(withoutTrailingSlash(nc.BaseURL)), headers, msg.encode(), st);
  if (a.status < 200 || a.status > 299) throw Failure("ntfy returned " + a.statusText);
}

}  // namespace mirvak::paging
