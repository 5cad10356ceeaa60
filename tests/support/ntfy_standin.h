#pragma once
// A stand-in for the ntfy push server, run by the test itself on a loopback
// port (in-process, over the real HTTP server): it records every request it
// gets (path, headers, body) and answers 200 (413 to a message of more than
// 4,096 bytes, as ntfy does), or a chosen status for the next N requests, or
// hangs the next N requests past the client's time-out (until the stand-in
// is stopped), or a chosen status for the requests to one topic. It keeps
// what the push server keys on: a publication's sequence id ("sequence_id"
// in JSON, or the X-Sequence-ID header) and each clear
// (PUT /<topic>/<sequence id>/clear).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "http/request.h"

namespace mirvak::test {

class TestServer;

class NtfyStandin {
 public:
  struct Publication {
    std::string method;
    std::string path;
    Headers headers;
    std::string body;
    json::value json;                          // null when the body is not JSON
    int answered = 0;                          // the status given; 0 for a hung request
    std::chrono::steady_clock::time_point at;  // when it arrived

    std::string topic() const;       // the JSON "topic", else the path's first segment
    std::string sequenceID() const;  // empty when it carries none
    bool isClear() const;            // a PUT of /<topic>/<sequence id>/clear
  };
  struct Clear {
    std::string topic;
    std::string sequenceID;
  };

  static constexpr size_t kMessageLimit = 4096;  // bytes

  NtfyStandin();
  ~NtfyStandin();  // releases hung requests, then stops the server
  NtfyStandin(const NtfyStandin&) = delete;
  NtfyStandin& operator=(const NtfyStandin&) = delete;

  // "http://127.0.0.1:<port>" (no trailing slash).
  std::string url() const;
  uint16_t port() const;

  // The next `times` requests are answered with status.
  void answerNext(int status, int times = 1);
  // The next `times` requests get no answer until the stand-in stops.
  void hangNext(int times = 1);
  // The next `times` requests to topic are answered with status, whatever
  // order the requests come in (the scripted statuses above apply to the others).
  void answerTopic(const std::string& topic, int status, int times = 1);

  std::vector<Publication> publications() const;
  // The clears received, oldest first.
  std::vector<Clear> clears() const;
  size_t count() const;
  // Waits until at least n requests arrived; false when timeout passed first.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void handle(Request& r, Response& w);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Publication> got_;
  std::vector<int> script_;  // statuses for the next requests; -1 hangs
  std::vector<std::pair<std::string, int>> topicScript_;
  bool stopping_ = false;
  std::unique_ptr<TestServer> server_;
};

}  // namespace mirvak::test
