#include "core/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace mirvak {

namespace {

void globalInit() {
  // A call that throws does not set the flag, so after a failed initialisation the next client
  // constructed tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    // Never cleaned up: the handles of every thread may live until exit.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0) throw Failure("http client: curl initialisation failed");
  });
}

// Folds ASCII letters only, whatever the locale. The sizes are compared first because std::equal
// reads as many characters of b as a has.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are dropped only at the back, where curl's header lines carry them.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The parts of a URL that may appear in a failure text, and the parts that
// must not (path, query and credentials can carry topics and tokens).
struct UrlParts {
  std::string origin;                 // "http://127.0.0.1:8080"
  std::vector<std::string> private_;  // texts that must not be echoed
};

std::optional<UrlParts> splitUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart p) -> std::string {
    // curl allocates the text, so it is copied and then freed with curl_free; a part the URL lacks
    // comes back as an empty string.
    char* s = nullptr;
    if (curl_url_get(u.get(), p, &s, 0) != CURLUE_OK || !s) return {};
    std::string out(s);
    curl_free(s);
    return out;
  };
  UrlParts parts;
  parts.origin = part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST);
  if (std::string port = part(CURLUPART_PORT); !port.empty()) parts.origin += ":" + port;
  for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    if (std::string s = part(p); !s.empty()) parts.private_.push_back(std::move(s));
  }
  // The bare "/" is skipped: it holds nothing private and would match any failure text with a
  // slash in it.
  if (std::string path = part(CURLUPART_PATH); path.size() > 1) parts.private_.push_back(std::move(path));
  return parts;
}

// Handed to curl as the user pointer of the callbacks, so it and the response it points to must
// outlive the transfer.
struct Transfer {
  HttpResponse* resp;
  size_t maxBytes;
  bool tooLarge = false;
  std::stop_token stop;
};

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // The limit is inclusive, and a chunk that would pass it is dropped whole: with maxBytes 10 and
  // 8 bytes held, 2 more are accepted and 3 abort. The flag lets request tell this abort from
  // other write errors.
  if (t->resp->body.size() + len > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->resp->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line = trim(std::string_view(data, len));
  // A status line starts an answer; an interim one (100 Continue) is
  // followed by the final answer, whose headers are the ones kept.
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->resp->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

// Also called while the transfer is idle, so a stopped token ends even a
// request whose peer sends nothing.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which request
  // reports as canceled.
  return static_cast<Transfer*>(ud)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  Options opts;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options opts) : impl_(new Impl{opts}) {
  globalInit();
  impl_->easy = curl_easy_init();
  impl_->multi = curl_multi_init();
  // No destructor runs for an object whose constructor throws, so whichever handle was created is
  // released by hand.
  if (!impl_->easy || !impl_->multi) {
    if (impl_->easy) curl_easy_cleanup(impl_->easy);
    if (impl_->multi) curl_multi_cleanup(impl_->multi);
    delete impl_;
    throw Failure("http client: out of memory");
  }
}

HttpClient::~HttpClient() {
  curl_multi_cleanup(impl_->multi);
  curl_easy_cleanup(impl_->easy);
  delete impl_;
}

HttpClient& HttpClient::local() {
  // Built with the default options on the thread's first call and destroyed when the thread ends.
  thread_local HttpClient client;
  return client;
}

HttpResponse HttpClient::get(const std::string& url, const HttpHeaderList& headers, std::chrono::milliseconds timeout,
                             std::stop_token stop) {
  return request("GET", url, headers, std::nullopt, timeout, std::move(stop));
}

HttpResponse HttpClient::post(const std::string& url, const HttpHeaderList& headers, std::string_view body,
                              std::chrono::milliseconds timeout, std::stop_token stop) {
  // An empty view still counts as a body here, so a length of 0 is set.
  return request("POST", url, headers, body, timeout, std::move(stop));
}

HttpResponse HttpClient::request(std::string_view method, const std::string& url, const HttpHeaderList& headers,
                                 std::optional<std::string_view> body, std::chrono::milliseconds timeout,
                                 std::stop_token stop) {
  using Kind = HttpFailure::Kind;
  const std::string verb(method);
  std::optional<UrlParts> parts = splitUrl(url);
  if (!parts) throw HttpFailure(Kind::transport, verb + ": invalid URL");
  auto fail = [&](Kind k, std::string_view why) {
    return HttpFailure(k, fmt::format("{} {}: {}", verb, parts->origin, why));
  };
  if (stop.stop_requested()) throw fail(Kind::canceled, "canceled");

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw fail(Kind::transport, "out of memory");
    (void)list.release();
    list.reset(next);
  };
  for (const auto& [name, value] : headers) {
    // A line break would start a header of the caller's value's choosing.
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
      throw fail(Kind::transport, "invalid header");
    }
    // "Name;" is curl's spelling of a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Without this curl waits for "100 Continue" before sending larger bodies.
  append("Expect:");

  HttpResponse resp;
  Transfer t{&resp, impl_->opts.maxResponseBytes, false, stop};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = impl_->easy;
  curl_easy_reset(h);  // keeps the live connections
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, std::min(timeout, impl_->opts.connectTimeout).count())));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (method == "GET" && !body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !body) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (body || method == "POST") {
      std::string_view b = body.value_or(std::string_view{});
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      // Never a null pointer: curl would then read the body from stdin.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.data() ? b.data() : "");
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }

  // The multi interface lets a stop from another thread interrupt the wait
  // for the socket at once; the progress callback then aborts the transfer.
  CURLM* m = impl_->multi;
  if (curl_multi_add_handle(m, h) != CURLM_OK) throw fail(Kind::transport, "cannot start request");
  struct Detach {
    CURLM* m;
    CURL* h;
    ~Detach() {
      curl_multi_remove_handle(m, h);
      // The header list and the error buffer end with this call.
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    }
  } detach{m, h};
  std::stop_callback interrupt(stop, [m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      throw fail(Kind::transport, curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (stop.stop_requested()) throw fail(Kind::canceled, "canceled");
    if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      throw fail(Kind::transport, curl_multi_strerror(mc));
    }
  }

  switch (result) {
    case CURLE_OK:
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      throw fail(Kind::canceled, "canceled");
    case CURLE_OPERATION_TIMEDOUT:
      throw fail(Kind::timeout, fmt::format("timed out after {}ms", timeout.count()));
    case CURLE_WRITE_ERROR:
      if (t.tooLarge) throw fail(Kind::tooLarge, fmt::format("answer larger than {} bytes", t.maxBytes));
      [[fallthrough]];
    default: {
      // curl's own text is more precise, unless it echoes part of the URL.
      std::string why = trim(errbuf).empty() ? curl_easy_strerror(result) : std::string(trim(errbuf));
      for (const std::string& secret : parts->private_) {
        if (why.find(secret) != std::string::npos) why = curl_easy_strerror(result);
      }
      throw fail(Kind::transport, why);
    }
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = status;
  return resp;
}

}  // namespace mirvak
