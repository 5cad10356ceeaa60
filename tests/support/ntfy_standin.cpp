/*
 * Plays a push server on a local port: it records the requests it gets and answers them from a
 * script. handle runs on the server's threads while the test queues answers and reads records, so
 * mu_ guards the scripts, the record and the stopping flag, and cv_ wakes both waitFor and hanging
 * handlers. An answer must be queued before the request it is meant for arrives; publications and
 * clears return copies.
 */
#include "support/ntfy_standin.h"

#include <algorithm>

#include "support/test_server.h"

namespace mirvak::test {

NtfyStandin::NtfyStandin() {
  ServerOptions opts;
  opts.handlerThreads = 8;
  server_ = std::make_unique<TestServer>([this](Request& r, Response& w) { handle(r, w); }, opts);
}

NtfyStandin::~NtfyStandin() {
  {
    // The flag is set and announced before the server goes, since handlers hanging on cv_ leave
    // their wait only once stopping_ is true.
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.reset();
}

std::string NtfyStandin::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
uint16_t NtfyStandin::port() const { return server_->port(); }

void NtfyStandin::answerNext(int status, int times) {
  std::lock_guard g(mu_);
  for (int i = 0; i < times; ++i) script_.push_back(status);
}

// A negative status in the script marks a request that is recorded but then left hanging; its
// answered field becomes 0.
void NtfyStandin::hangNext(int times) { answerNext(-1, times); }

void NtfyStandin::answerTopic(const std::string& topic, int status, int times) {
  std::lock_guard g(mu_);
  for (int i = 0; i < times; ++i) topicScript_.emplace_back(topic, status);
}

namespace {

// Empty segments are skipped: "/a//b/" gives "a" and "b".
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < path.size()) {
    if (path[from] == '/') {
      ++from;
      continue;
    }
    const size_t end = std::min(path.find('/', from), path.size());
    out.emplace_back(path.substr(from, end - from));
    from = end;
  }
  return out;
}

std::string field(const json::value& v, const char* name) {
  const json::value* f = v.is_object() ? v.as_object().if_contains(name) : nullptr;
  return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

}  // namespace

std::string NtfyStandin::Publication::topic() const {
  // A topic in the JSON body wins over the first path segment.
  if (std::string t = field(json, "topic"); !t.empty()) return t;
  const auto seg = segments(path);
  return seg.empty() ? std::string() : seg.front();
}

bool NtfyStandin::Publication::isClear() const {
  const auto seg = segments(path);
  return method == "PUT" && seg.size() == 3 && seg[2] == "clear";
}

std::string NtfyStandin::Publication::sequenceID() const {
  // isClear has checked that there are exactly three segments, so index 1 exists.
  if (isClear()) return segments(path)[1];
  if (std::string id = field(json, "sequence_id"); !id.empty()) return id;
  return std::string(headers.get("X-Sequence-ID"));
}

std::vector<NtfyStandin::Clear> NtfyStandin::clears() const {
  std::vector<Clear> out;
  for (const auto& p : publications())
    if (p.isClear()) out.push_back({p.topic(), p.sequenceID()});
  return out;
}

std::vector<NtfyStandin::Publication> NtfyStandin::publications() const {
  std::lock_guard g(mu_);
  return got_;
}

size_t NtfyStandin::count() const {
  std::lock_guard g(mu_);
  return got_.size();
}

bool NtfyStandin::waitFor(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, timeout, [&] { return got_.size() >= n; });
}

void NtfyStandin::handle(Request& r, Response& w) {
  Publication p;
  p.at = std::chrono::steady_clock::now();
  p.method = r.method;
  p.path = r.path;
  p.headers = r.headers;
  p.body = r.body;
  json::error_code ec;
  p.json = json::parse(r.body, ec);
  // A body that is no JSON is still recorded, with a null json; topic() then falls back to the
  // path.
  if (ec) p.json = nullptr;

  // As a real server does, a message over its limit is refused.
  const json::value* message = p.json.is_object() ? p.json.as_object().if_contains("message") : nullptr;
  const bool tooLong = message && message->is_string() && message->as_string().size() > kMessageLimit;

  std::unique_lock g(mu_);
  int status = tooLong ? 413 : 200;
  const std::string topic = p.topic();
  // The oldest entry for this topic is used first, then the general script, then the default; a
  // scripted status also replaces the 413. Each entry serves one request.
  auto scripted =
      std::find_if(topicScript_.begin(), topicScript_.end(), [&](const auto& t) { return t.first == topic; });
  if (scripted != topicScript_.end()) {
    status = scripted->second;
    topicScript_.erase(scripted);
  } else if (!script_.empty()) {
    status = script_.front();
    script_.erase(script_.begin());
  }
  p.answered = status < 0 ? 0 : status;
  // Recorded before any answer is written, so waitFor counts hanging requests too.
  got_.push_back(std::move(p));
  cv_.notify_all();
  if (status < 0) {
    // Hang until the stand-in stops: longer than any client waits.
    cv_.wait(g, [&] { return stopping_; });
    return;
  }
  // The answer is written without the lock, so other handlers and readers need not wait for it.
  g.unlock();
  w.headers.set("Content-Type", "application/json");
  w.write(status, "{\"id\":\"standin\"}\n");
}

}  // namespace mirvak::test
