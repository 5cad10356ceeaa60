// The HTTP/1.1 server on Asio and Beast's request parser.
//
// I/O threads own the sockets, one per core by default, each with an io
// context of its own (nothing shared between them on the way of a request,
// as with one process per core); the acceptor hands new connections to them
// in turn. Handlers that block (on the database, on an outside service) run
// on a pool of their lane; those that never wait run on the connection's I/O
// thread, without a hop. Each connection is a small state machine on the
// one thread of its io context:
//
//   Idle ──first byte──▶ Reading ──complete──▶ Handling ──done──▶ Writing
//     ▲                                                             │
//     └──────────────────────── keep-alive ─────────────────────────┘
//
// All socket reads go through one place (startRead) into the connection's
// buffer, whatever the state: the read issued while a handler runs notices a
// vanished peer and keeps pipelined bytes, and it simply becomes the idle
// wait once the answer is written. The worker that ran the handler writes
// the answer itself when the socket takes it whole (the usual case), so a
// short request costs one thread hop on its way back to the client, not
// two. A single timer per connection enforces the current deadline; moving
// the deadline later costs nothing, so the timer rarely fires on a busy
// connection.
//
// Handlers run on the I/O thread or on one of three pools, by the lane the
// router gives the request (http/lane.h). Open connections are capped, overall and per client
// address: a connection over a cap is closed as soon as it is accepted, so
// descriptors stay for the database and outbound calls and the accept loop
// never meets the descriptor limit in the normal course. Should it meet it
// anyway (something else used them up), a spare descriptor is let go to
// accept and close the waiting connection, instead of leaving it in the
// backlog and retrying in a loop.
#include "http/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/log.h"
#include "core/metrics.h"
#include "core/strings.h"
#include "http/listen_address.h"
#include "http/wire.h"
#include "http/worker_pool.h"

namespace mirvak {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

int availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int ioThreadCount(int64_t cap) {
  const int cores = availableCores();
  return cap > 0 && cap < cores ? static_cast<int>(cap) : cores;
}

namespace {

// Bytes of further requests kept while a handler runs; beyond this the
// connection stops reading until the answer is out.
constexpr size_t kPipelineCap = 64 * 1024;
// How long a connection closed with an unread body keeps draining it, so
// the peer sees the answer instead of a reset.
constexpr std::chrono::milliseconds kLinger{1000};

// ---- addresses ------------------------------------------------------------

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string errnoText(const boost::system::error_code& ec) {
  return lowerFirst(std::string(std::strerror(ec.value())));
}

std::string endpointText(const asio::ip::address& a, uint16_t port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

// A v4-mapped v6 address as the v4 address it is.
asio::ip::address unmapped(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// "ip:port" as handlers see the peer; a v4-mapped v6 peer is shown as v4.
std::string peerText(const tcp::endpoint& ep) { return endpointText(unmapped(ep.address()), ep.port()); }

// Whose connections count together against the per-client cap: an IPv4
// address, or the /64 network of an IPv6 one (one host commonly holds a
// whole /64). The raw bytes, and the same as text for log lines.
struct ClientAddress {
  std::string key;
  std::string text;
};

ClientAddress clientAddress(const tcp::endpoint& ep) {
  asio::ip::address a = unmapped(ep.address());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {std::string(b.begin(), b.end()), a.to_string()};
  }
  auto b = a.to_v6().to_bytes();
  asio::ip::address_v6::bytes_type net{};
  std::copy(b.begin(), b.begin() + 8, net.begin());
  return {std::string(b.begin(), b.begin() + 8), asio::ip::address_v6(net).to_string() + "/64"};
}

// How often a kind of refused connection is logged, at most.
constexpr std::chrono::seconds kRefusalLogEvery{10};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// ---- parser ---------------------------------------------------------------

// Fills our Request straight from Beast's parser, without Beast's own
// message container. Bodies beyond the limit stop the parse with the flag
// set: the handler gets to answer, and the connection is not reused.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& r, size_t maxHeader, size_t maxBody) : req_(r), maxBody_(maxBody) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(maxHeader, UINT32_MAX)));
    body_limit(boost::none);
    eager(true);
  }
  bool headerDone = false;
  bool tooLarge = false;
  bool expectContinue = false;
  bool http11 = true;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    http11 = version >= 11;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, beast::error_code&) override {
    if (headerDone) return;  // chunked trailers are not headers
    if (f == bhttp::field::expect && iequals(value, "100-continue")) expectContinue = true;
    req_.headers.add(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code& ec) override {
    headerDone = true;
    // A body of unclear length, or no clear host: refused before a byte of
    // the body is read, so none of it can pass for a request of its own.
    if (!requestHeadAcceptable(req_.headers, http11)) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    // Decided here, not when body bytes arrive: a client waiting for
    // "100 Continue" must get the final answer instead.
    auto len = content_length();
    if (len && *len > maxBody_) {
      tooLarge = true;
      ec = bhttp::error::body_limit;
    }
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const& len, beast::error_code& ec) override {
    if (len && *len > maxBody_) {
      tooLarge = true;
      ec = bhttp::error::body_limit;
      return;
    }
    if (len) req_.body.reserve(static_cast<size_t>(*len));
  }
  size_t on_body_impl(beast::string_view b, beast::error_code&) override {
    req_.body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, beast::error_code& ec) override {
    size_t room = maxBody_ - req_.body.size();
    if (b.size() > room) {
      req_.body.append(b.data(), room);
      tooLarge = true;
      ec = bhttp::error::body_limit;
      return room;
    }
    req_.body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& req_;
  size_t maxBody_;
};

}  // namespace

// ---- server state ---------------------------------------------------------

class Session;

// Everything the server shares with its connections (Server::Impl is this).
struct ServerState {
  ServerState(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)) {
    if (opts.ioThreads < 1) opts.ioThreads = ioThreadCount(0);
    if (opts.handlerThreads < 1) opts.handlerThreads = 1;
    if (opts.probeThreads < 1) opts.probeThreads = 1;
    if (opts.outboundThreads < 1) opts.outboundThreads = 1;
    for (int i = 0; i < opts.ioThreads; ++i) io.push_back(std::make_unique<IoThread>());
  }

  ServerOptions opts;
  Handler handler;

  // Live connections; shutdown waits for this set to empty. perClient
  // counts them by ClientAddress::key.
  std::mutex regMu;
  std::condition_variable regCv;
  std::unordered_set<Session*> sessions;
  std::unordered_map<std::string, int> perClient;

  // Lifecycle: serve() and shutdown() meet here.
  enum class Phase { Idle, Serving, Stopping, Done };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Idle;
  bool serveRunning = false;
  bool shutdownResult = true;
  std::atomic<bool> shuttingDown{false};

  // Declared after the registry: connections left in the io contexts'
  // queues unregister themselves while they are destroyed.
  struct IoThread {
    asio::io_context ioc{1};  // run by one thread
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  };
  std::vector<std::unique_ptr<IoThread>> io;
  size_t nextIo = 0;  // the I/O thread of the next connection (on the accept strand only)
  std::optional<Strand> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptDelay{0};
  uint16_t boundPort = 0;
  // Given up for a moment when the process is out of descriptors (on the
  // accept strand only).
  int spareFd = -1;
  // One pool of handler threads per lane, indexed by Lane; none for the
  // quick lane, which the I/O threads answer.
  std::array<std::optional<WorkerPool>, 4> lanes;

  // Refused connections since the last log line of their kind, and when that
  // line was written (on the accept strand only).
  using Refusal = metrics::ConnectionRefusal;
  struct RefusalLog {
    uint64_t since = 0;
    Clock::time_point at{};
  };
  std::array<RefusalLog, 3> refusals;

  void doAccept();
  void onAccept(const boost::system::error_code& ec, tcp::socket sock);
  bool admit(const ClientAddress& client);
  void refused(Refusal why, const ClientAddress* client);
  bool shedWithSpare();
  WorkerPool& lane(Lane l) { return *lanes[static_cast<size_t>(l)]; }
  std::vector<std::shared_ptr<Session>> liveSessions();
};

struct Server::Impl : ServerState {
  using ServerState::ServerState;
};

// One request and its answer: the per-request state of a connection, reset
// by assignment when the next request begins.
struct Exchange {
  Request req;
  Response res;
  std::string head;  // status line and header fields of the answer
  bool http11 = true;
  bool keepAlive = true;
  bool headerSeen = false;
  Clock::time_point headersDone{};
  bool sentContinue = false;
  bool writingContinue = false;
  bool responseReady = false;  // answer ready while a "100 Continue" is still going out
  // Shared with the worker under Session::wmu_.
  bool continuePending = false;
  Clock::time_point writeDeadline{};
  bool sendBody = true;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerState& srv, tcp::socket sock, const tcp::endpoint& peer, std::string client)
      : srv_(srv),
        exec_(sock.get_executor()),
        sock_(std::move(sock)),
        timer_(exec_),
        peer_(peerText(peer)),
        client_(std::move(client)) {
    {
      std::lock_guard lk(srv_.regMu);
      srv_.sessions.insert(this);
      ++srv_.perClient[client_];
    }
    metrics::connectionOpened();
  }
  ~Session() {
    {
      std::lock_guard lk(srv_.regMu);
      srv_.sessions.erase(this);
      if (auto it = srv_.perClient.find(client_); it != srv_.perClient.end() && --it->second <= 0)
        srv_.perClient.erase(it);
      if (srv_.sessions.empty()) srv_.regCv.notify_all();
    }
    metrics::connectionClosed();
  }

  // The connection's io context (set at accept, never changed): one thread.
  const asio::any_io_executor& executor() const { return exec_; }

  void start() {
    boost::system::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.set_option(asio::socket_base::keep_alive(true), ec);
    newRequest();
    // A new connection has the read time-out for its whole first request.
    setDeadline(Clock::now() + srv_.opts.readTimeout);
    state_ = State::Idle;
    if (srv_.shuttingDown.load()) {
      close();
      return;
    }
    startRead();
  }

  // Server shutdown began: idle connections go now, busy ones after their answer.
  void onShutdown() {
    if (state_ == State::Idle) {
      close();
    } else {
      std::lock_guard lk(wmu_);
      closeAfter_ = true;
    }
  }

  // The shutdown deadline passed.
  void forceClose() {
    stop_.request_stop();
    close();
  }

 private:
  enum class State { Idle, Reading, Handling, Writing, Lingering, Closed };

  // Everything one request and its answer may change starts afresh here,
  // at once: nothing a handler or the parser left behind reaches the next
  // request on a kept-alive connection.
  void newRequest() {
    parser_.reset();  // it points into the request being replaced
    ex_ = Exchange{};
    ex_.req.remoteAddr = peer_;
    // A token nobody stopped can serve the next request too.
    if (stop_.stop_requested()) stop_ = std::stop_source();
    ex_.req.cancel = stop_.get_token();
    parser_.emplace(ex_.req, srv_.opts.maxHeaderBytes, srv_.opts.maxBodyBytes);
  }

  // ---- reading ----

  // Socket reads land in rbuf_ and are appended to buf_ on completion, so
  // buf_ may be parsed and consumed while a read is outstanding.
  void startRead() {
    if (reading_ || state_ == State::Closed) return;
    reading_ = true;
    sock_.async_read_some(
        asio::buffer(rbuf_.data(), rbuf_.size()),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(const boost::system::error_code& ec, size_t n) {
    reading_ = false;
    if (state_ == State::Closed) return;
    if (n > 0 && !(discardInput_ || state_ == State::Lingering)) {
      auto dst = buf_.prepare(n);
      std::memcpy(dst.data(), rbuf_.data(), n);
      buf_.commit(n);
    }
    if (ec) {
      peerGone_ = true;
      switch (state_) {
        case State::Handling:
          // Nobody is left to read the answer: let the handler give up.
          stop_.request_stop();
          [[fallthrough]];
        case State::Writing: {
          std::lock_guard lk(wmu_);
          closeAfter_ = true;
          break;
        }
        default:
          close();
      }
      return;
    }
    switch (state_) {
      case State::Idle:
        state_ = State::Reading;
        if (!firstRequest_) setDeadline(Clock::now() + srv_.opts.readTimeout);
        parse();
        break;
      case State::Reading:
        parse();
        break;
      case State::Handling:
      case State::Writing:
        if (buf_.size() < kPipelineCap) startRead();
        break;
      case State::Lingering:
        startRead();
        break;
      case State::Closed:
        break;
    }
  }

  void parse() {
    for (;;) {
      if (buf_.size() == 0) {
        startRead();
        return;
      }
      beast::error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (parser_->headerDone && !ex_.headerSeen) {
        ex_.headerSeen = true;
        ex_.headersDone = Clock::now();
      }
      if (ec == bhttp::error::need_more) {
        startRead();
        return;
      }
      if (ec) {
        if (parser_->tooLarge) {
          dispatch();
          return;
        }
        refuse(ec == bhttp::error::header_limit ? 431 : 400);
        return;
      }
      if (parser_->is_done()) {
        dispatch();
        return;
      }
      if (parser_->headerDone && parser_->expectContinue && parser_->http11 && !ex_.sentContinue && buf_.size() == 0) {
        sendContinue();
      }
      if (used == 0) {
        startRead();
        return;
      }
    }
  }

  void sendContinue() {
    ex_.sentContinue = true;
    ex_.writingContinue = true;
    {
      std::lock_guard lk(wmu_);
      ex_.continuePending = true;
    }
    asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        self->ex_.writingContinue = false;
                        {
                          std::lock_guard lk(self->wmu_);
                          self->ex_.continuePending = false;
                        }
                        if (self->state_ == State::Closed) return;
                        if (ec) {
                          self->close();
                          return;
                        }
                        if (self->ex_.responseReady) self->writeResponse();
                      });
  }

  // A request the server refuses itself (bad syntax, huge header).
  void refuse(int code) {
    state_ = State::Writing;
    closeAfter_ = true;
    discardInput_ = true;
    ex_.head = plainRefusal(code);
    asio::async_write(sock_, asio::buffer(ex_.head),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        if (self->state_ == State::Closed) return;
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->startLinger();
                      });
  }

  // ---- handling ----

  void dispatch() {
    if (!ex_.headerSeen) {
      ex_.headerSeen = true;
      ex_.headersDone = Clock::now();
    }
    auto target = decodeTarget(ex_.req.method, ex_.req.target);
    if (!target) {
      refuse(400);
      return;
    }
    ex_.req.path = std::move(target->path);
    ex_.req.rawQuery = std::move(target->rawQuery);
    state_ = State::Handling;
    ex_.http11 = parser_->http11;
    ex_.keepAlive = parser_->keep_alive();
    ex_.req.bodyTooLarge = parser_->tooLarge;
    if (parser_->tooLarge) {
      // The rest of that body is never read: the connection cannot be reused.
      closeAfter_ = true;
      discardInput_ = true;
      buf_.consume(buf_.size());
    }
    ex_.writeDeadline = ex_.headersDone + srv_.opts.writeTimeout;
    setDeadline(ex_.writeDeadline);
    // Keep reading meanwhile: a peer that goes away cancels the request.
    if (buf_.size() < kPipelineCap) startRead();
    const Lane lane = srv_.opts.laneOf ? srv_.opts.laneOf(ex_.req) : Lane::database;
    if (lane == Lane::quick) {
      // Never waits: answered here, on this thread.
      answeringHere_ = true;
      onHandlerDone(runHandler());
      answeringHere_ = false;
      return;
    }
    srv_.lane(lane).post([self = shared_from_this()] {
      const Outcome o = self->runHandler();
      asio::post(self->exec_, [self, o] { self->onHandlerDone(o); });
    });
  }

  // What a worker hands back to the connection.
  struct Outcome {
    bool ok = true;          // the handler finished and its answer is sendable
    bool late = false;       // past the write deadline: not delivered
    bool attempted = false;  // the worker wrote (some of) the answer itself
    bool sendFailed = false;
    bool closeAfter = false;
    size_t sent = 0;
  };

  // On a worker thread (or the I/O thread for the quick lane). The answer is
  // written from here straight away when the socket takes it, which spares
  // the client a second thread hop; the I/O thread only finishes what did
  // not fit. wmu_ keeps the socket from being closed (and its descriptor
  // reused) under this write.
  Outcome runHandler() {
    Outcome o;
    try {
      srv_.handler(ex_.req, ex_.res);
    } catch (const std::exception& e) {
      // The text may carry request values: bounded and quoted.
      logf("http: panic serving {}: {}", ex_.req.remoteAddr, quote(clip(e.what())));
      o.ok = false;
    } catch (...) {
      logf("http: panic serving {}: unknown exception", ex_.req.remoteAddr);
      o.ok = false;
    }
    if (o.ok && ex_.res.status != 0 && (ex_.res.status < 100 || ex_.res.status > 999)) {
      logf("http: panic serving {}: invalid status code {}", ex_.req.remoteAddr, ex_.res.status);
      o.ok = false;
    }
    if (o.ok) {
      std::lock_guard lk(wmu_);
      if (!fdOpen_) {
        o.ok = false;  // already closed by a deadline or the shutdown
      } else if (Clock::now() >= ex_.writeDeadline) {
        o.late = true;
      } else if (!ex_.continuePending) {
        o.attempted = true;
        o.closeAfter = buildHead(closeAfter_ || srv_.shuttingDown.load());
        iovec iov[2] = {{ex_.head.data(), ex_.head.size()},
                        {ex_.res.body.data(), ex_.sendBody ? ex_.res.body.size() : 0}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = ex_.sendBody && !ex_.res.body.empty() ? 2 : 1;
        ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
          o.sent = static_cast<size_t>(n);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          o.sendFailed = true;
        }
      }
    }
    return o;
  }

  void onHandlerDone(const Outcome& o) {
    if (state_ == State::Closed) return;  // timed out or forced closed meanwhile
    if (!o.ok || o.late || o.sendFailed) {
      if (o.late) stop_.request_stop();
      close();
      return;
    }
    if (!o.attempted) {
      // A "100 Continue" was still going out: the answer waits for it.
      if (ex_.writingContinue) {
        ex_.responseReady = true;
        return;
      }
      writeResponse();
      return;
    }
    state_ = State::Writing;
    closeAfter_ = closeAfter_ || o.closeAfter;
    writeFrom(o.sent);
  }

  // ---- writing ----

  // The head of ex_.res into ex_.head; whether the connection closes after
  // this answer.
  bool buildHead(bool closeAfter) {
    HeadPlan plan = buildResponseHead(ex_.head, ex_.res,
                                      {.http11 = ex_.http11,
                                       .keepAlive = ex_.keepAlive,
                                       .headRequest = ex_.req.method == "HEAD",
                                       .closeAfter = closeAfter});
    ex_.sendBody = plan.sendBody;
    return plan.closeAfter;
  }

  // The whole answer from the io thread.
  void writeResponse() {
    state_ = State::Writing;
    bool closeAfter;
    {
      std::lock_guard lk(wmu_);
      closeAfter = buildHead(closeAfter_ || srv_.shuttingDown.load());
      closeAfter_ = closeAfter;
    }
    writeFrom(0);
  }

  // Writes what is left of ex_.head and the body after the first `sent` bytes.
  void writeFrom(size_t sent) {
    size_t bodyLen = ex_.sendBody ? ex_.res.body.size() : 0;
    if (sent >= ex_.head.size() + bodyLen) {
      onWritten({});
      return;
    }
    std::array<asio::const_buffer, 2> bufs;
    if (sent < ex_.head.size()) {
      bufs = {asio::buffer(ex_.head.data() + sent, ex_.head.size() - sent), asio::buffer(ex_.res.body.data(), bodyLen)};
    } else {
      size_t off = sent - ex_.head.size();
      bufs = {asio::const_buffer(), asio::buffer(ex_.res.body.data() + off, bodyLen - off)};
    }
    asio::async_write(
        sock_, bufs, [self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(const boost::system::error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) {
      close();
      return;
    }
    if (closeAfter_ || peerGone_ || srv_.shuttingDown.load()) {
      if (discardInput_ && !peerGone_) {
        startLinger();
      } else {
        close();
      }
      return;
    }
    firstRequest_ = false;
    newRequest();
    if (buf_.size() > 0) {
      // Pipelined bytes are already here: the next request has begun. An
      // answer given from within parse() continues from the queue, so a
      // long pipeline is not answered by ever deeper recursion.
      state_ = State::Reading;
      setDeadline(Clock::now() + srv_.opts.readTimeout);
      if (answeringHere_) {
        asio::post(exec_, [self = shared_from_this()] {
          if (self->state_ == State::Reading) self->parse();
        });
      } else {
        parse();
      }
    } else {
      state_ = State::Idle;
      setDeadline(Clock::now() + srv_.opts.idleTimeout);
      startRead();  // or the read issued while the handler ran goes on waiting
    }
  }

  // Closes our side for writing and drains what the peer still sends for a
  // moment, so that the answer is read before the connection is torn down.
  void startLinger() {
    state_ = State::Lingering;
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || peerGone_) {
      close();
      return;
    }
    buf_.consume(buf_.size());
    setDeadline(Clock::now() + kLinger);
    startRead();
  }

  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    {
      std::lock_guard lk(wmu_);
      fdOpen_ = false;
      boost::system::error_code ec;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
    }
    timer_.cancel();
  }

  // ---- deadline ----

  void setDeadline(Clock::time_point d) {
    deadline_ = d;
    if (!timerPending_ || d < timerAt_) armTimer(d);
  }

  void armTimer(Clock::time_point d) {
    timerAt_ = d;
    timerPending_ = true;
    uint64_t gen = ++timerGen_;
    timer_.expires_at(d);
    timer_.async_wait(
        [self = shared_from_this(), gen](const boost::system::error_code& ec) { self->onTimer(ec, gen); });
  }

  void onTimer(const boost::system::error_code& ec, uint64_t gen) {
    if (gen != timerGen_ || state_ == State::Closed) return;  // superseded
    timerPending_ = false;
    if (ec && ec != asio::error::operation_aborted) return;
    if (Clock::now() < deadline_) {
      armTimer(deadline_);
      return;
    }
    // A handler past its write deadline can no longer deliver: tell it.
    if (state_ == State::Handling) stop_.request_stop();
    close();
  }

  ServerState& srv_;
  const asio::any_io_executor exec_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::array<char, 16 * 1024> rbuf_;
  const std::string peer_;    // remoteAddr of every request on this connection
  const std::string client_;  // its ClientAddress::key
  // Reads into ex_.req; emplaced anew with every request.
  std::optional<RequestParser> parser_;
  Exchange ex_;
  std::stop_source stop_;

  // Shared with the worker that may write the answer itself (besides the
  // fields of ex_ marked so).
  std::mutex wmu_;
  bool fdOpen_ = true;
  bool closeAfter_ = false;

  State state_ = State::Idle;
  bool reading_ = false;
  bool firstRequest_ = true;
  bool peerGone_ = false;
  bool discardInput_ = false;
  bool answeringHere_ = false;  // a quick-lane handler runs inside dispatch()
  Clock::time_point deadline_{};
  Clock::time_point timerAt_{};
  bool timerPending_ = false;
  uint64_t timerGen_ = 0;
};

// ---- accepting ------------------------------------------------------------

void ServerState::doAccept() {
  // Connections go to the I/O threads in turn.
  asio::io_context& ctx = io[nextIo]->ioc;
  nextIo = (nextIo + 1) % io.size();
  acceptor->async_accept(ctx.get_executor(), [this](const boost::system::error_code& ec, tcp::socket sock) {
    onAccept(ec, std::move(sock));
  });
}

void ServerState::onAccept(const boost::system::error_code& ec, tcp::socket sock) {
  if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors: the waiting connection is accepted on the spare
    // one and closed, so the backlog drains instead of spinning.
    if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && shedWithSpare()) {
      doAccept();
      return;
    }
    // Otherwise (or when even that failed): back off and try again.
    acceptDelay = acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
    logf("http: Accept error: {}; retrying in {}ms", errnoText(ec), acceptDelay.count());
    acceptRetry->expires_after(acceptDelay);
    acceptRetry->async_wait([this](const boost::system::error_code& e) {
      if (!e && acceptor->is_open()) doAccept();
    });
    return;
  }
  acceptDelay = std::chrono::milliseconds(0);
  if (spareFd < 0) spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  boost::system::error_code peerEc;
  const tcp::endpoint peer = sock.remote_endpoint(peerEc);
  if (shuttingDown.load() || peerEc) {
    boost::system::error_code ignored;
    sock.close(ignored);
    if (!shuttingDown.load()) doAccept();  // the peer is gone already: the next one
    return;
  }
  ClientAddress client = clientAddress(peer);
  if (!admit(client)) {
    boost::system::error_code ignored;
    sock.close(ignored);
    doAccept();
    return;
  }
  auto s = std::make_shared<Session>(*this, std::move(sock), peer, std::move(client.key));
  asio::dispatch(s->executor(), [s] { s->start(); });
  doAccept();
}

// Only the accept strand adds connections, so the room seen here is still
// there when the session registers itself.
bool ServerState::admit(const ClientAddress& client) {
  Refusal why;
  {
    std::lock_guard lk(regMu);
    if (opts.maxConnections > 0 && static_cast<int>(sessions.size()) >= opts.maxConnections) {
      why = Refusal::serverCap;
    } else if (auto it = perClient.find(client.key); opts.maxConnectionsPerClient > 0 && it != perClient.end() &&
                                                     it->second >= opts.maxConnectionsPerClient) {
      why = Refusal::clientCap;
    } else {
      return true;
    }
  }
  refused(why, &client);
  return false;
}

void ServerState::refused(Refusal why, const ClientAddress* client) {
  metrics::connectionRefused(why);
  RefusalLog& r = refusals[static_cast<size_t>(why)];
  ++r.since;
  const auto now = Clock::now();
  if (r.at != Clock::time_point{} && now - r.at < kRefusalLogEvery) return;
  switch (why) {
    case Refusal::serverCap:
      logf("http: {} open connections, the most allowed; new connections closed at once: {}", opts.maxConnections,
           r.since);
      break;
    case Refusal::clientCap:
      logf("http: {} connections from {}, the most allowed from one client; new connections closed at once: {}",
           opts.maxConnectionsPerClient, client->text, r.since);
      break;
    case Refusal::noDescriptors:
      logf("http: out of file descriptors; new connections closed at once: {}", r.since);
      break;
  }
  r.since = 0;
  r.at = now;
}

bool ServerState::shedWithSpare() {
  // Descriptors back already (freed since, or an error reported late): the
  // waiting connection is served as usual, never shed.
  if (const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC); probe >= 0) {
    ::close(probe);
    return true;
  }
  if (spareFd < 0) return false;
  const int lfd = acceptor->native_handle();
  pollfd p{lfd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;  // the connection went away: nothing waits
  ::close(spareFd);
  // Non-blocking: Asio set the listener so for its asynchronous accepts.
  const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  const int acceptErrno = errno;
  if (fd >= 0) ::close(fd);
  spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0 && acceptErrno != EAGAIN && acceptErrno != EWOULDBLOCK) return false;
  if (fd >= 0) refused(Refusal::noDescriptors, nullptr);
  return true;
}

std::vector<std::shared_ptr<Session>> ServerState::liveSessions() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lk(regMu);
  out.reserve(sessions.size());
  for (Session* s : sessions) {
    if (auto sp = s->weak_from_this().lock()) out.push_back(std::move(sp));
  }
  return out;
}

// ---- Server ---------------------------------------------------------------

Server::Server(ServerOptions opts, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() {
  if (!impl_) return;
  {
    std::unique_lock lk(impl_->mu);
    bool needShutdown = impl_->phase == ServerState::Phase::Serving || impl_->phase == ServerState::Phase::Idle;
    lk.unlock();
    if (needShutdown) shutdown(std::chrono::seconds(5));
    lk.lock();
    impl_->cv.wait(lk, [&] { return !impl_->serveRunning && impl_->phase == ServerState::Phase::Done; });
  }
  // Handlers still running were told to stop; wait for them before the
  // connections they belong to go away.
  for (auto& lane : impl_->lanes) {
    if (lane) lane->join();
    lane.reset();
  }
  if (impl_->spareFd >= 0) ::close(impl_->spareFd);
  impl_->acceptRetry.reset();
  impl_->acceptor.reset();
  impl_.reset();
}

void Server::listen() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.phase != ServerState::Phase::Idle) return;  // shut down before it listened
  }
  if (s.acceptor) throw std::logic_error("listen called twice");
  ListenAddress la = parseListenAddress(s.opts.addr);
  const std::string& host = la.host;
  uint16_t port = la.port;

  // Which address to bind, and how Go-style messages name it.
  bool wildcard = false;
  asio::ip::address ip;
  if (host.empty()) {
    wildcard = true;
  } else {
    boost::system::error_code ec;
    ip = asio::ip::make_address(host, ec);
    if (ec) {
      struct addrinfo hints {};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      struct addrinfo* res = nullptr;
      int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
      if (rc != 0 || res == nullptr) {
        std::string why =
            (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) ? "no such host" : lowerFirst(gai_strerror(rc));
        if (res) freeaddrinfo(res);
        throw ListenError("listen tcp: lookup " + host + ": " + why);
      }
      // Like the usual resolver preference for listening: IPv4 first.
      std::optional<asio::ip::address> v4, any;
      for (auto* p = res; p; p = p->ai_next) {
        asio::ip::address a;
        if (p->ai_family == AF_INET) {
          auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), &sin->sin_addr, 4);
          a = asio::ip::address_v4(b);
          if (!v4) v4 = a;
        } else if (p->ai_family == AF_INET6) {
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sin6->sin6_addr, 16);
          a = asio::ip::address_v6(b, sin6->sin6_scope_id);
        } else {
          continue;
        }
        if (!any) any = a;
      }
      freeaddrinfo(res);
      if (!any) throw ListenError("listen tcp: lookup " + host + ": no such host");
      ip = v4 ? *v4 : *any;
    } else if (ip.is_unspecified()) {
      wildcard = true;
    }
  }
  std::string where = host.empty() ? ":" + std::to_string(port) : endpointText(ip, port);
  auto fail = [&](const char* step, const boost::system::error_code& ec) {
    throw ListenError("listen tcp " + where + ": " + step + ": " + errnoText(ec));
  };

  // Every io context opens its descriptors (epoll, wake-up, timer) now, as
  // the first socket made on it would: later they might not be there, and
  // an accept must not fail for want of them.
  for (auto& t : s.io) tcp::socket{t->ioc};
  s.acceptStrand.emplace(asio::make_strand(s.io.front()->ioc));
  tcp::acceptor acc(*s.acceptStrand);
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (wildcard) {
    // Every interface: one IPv6 socket that takes IPv4 too, or plain IPv4
    // where the host has no IPv6.
    acc.open(tcp::v6(), ec);
    if (!ec) {
      acc.set_option(asio::ip::v6_only(false), ec);
      ep = tcp::endpoint(asio::ip::address_v6::any(), port);
    } else {
      ec.clear();
      acc.open(tcp::v4(), ec);
      ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    }
  } else {
    ep = tcp::endpoint(ip, port);
    acc.open(ep.protocol(), ec);
  }
  if (ec) fail("socket", ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) fail("setsockopt", ec);
  acc.bind(ep, ec);
  if (ec) fail("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("listen", ec);
  s.boundPort = acc.local_endpoint(ec).port();
  s.acceptor.emplace(std::move(acc));
  s.acceptRetry.emplace(*s.acceptStrand);
  s.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

uint16_t Server::port() const { return impl_->boundPort; }

void Server::serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.phase != ServerState::Phase::Idle) return;
    if (!s.acceptor) throw std::logic_error("serve called before listen");
    s.phase = ServerState::Phase::Serving;
    s.serveRunning = true;
    s.lanes[static_cast<size_t>(Lane::database)].emplace(s.opts.handlerThreads, s.opts.handlerThreadsSteady,
                                                         s.opts.handlerPatience);
    s.lanes[static_cast<size_t>(Lane::probe)].emplace(s.opts.probeThreads);
    s.lanes[static_cast<size_t>(Lane::outbound)].emplace(s.opts.outboundThreads);
    for (auto& t : s.io) t->work.emplace(t->ioc.get_executor());
  }
  asio::post(*s.acceptStrand, [&s] { s.doAccept(); });
  std::vector<std::thread> extra;
  for (size_t i = 1; i < s.io.size(); ++i) extra.emplace_back([t = s.io[i].get()] { t->ioc.run(); });
  s.io.front()->ioc.run();
  for (auto& t : extra) t.join();
  std::lock_guard lk(s.mu);
  s.serveRunning = false;
  s.cv.notify_all();
}

bool Server::shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  auto until = Clock::now() + deadline;
  {
    std::unique_lock lk(s.mu);
    switch (s.phase) {
      case ServerState::Phase::Idle:
        // Never served: nothing is in flight.
        s.phase = ServerState::Phase::Done;
        s.shuttingDown = true;
        s.acceptor.reset();
        s.cv.notify_all();
        return true;
      case ServerState::Phase::Stopping:
        s.cv.wait(lk, [&] { return s.phase == ServerState::Phase::Done; });
        return s.shutdownResult;
      case ServerState::Phase::Done:
        return s.shutdownResult;
      case ServerState::Phase::Serving:
        s.phase = ServerState::Phase::Stopping;
        break;
    }
  }
  s.shuttingDown = true;
  asio::post(*s.acceptStrand, [&s] {
    boost::system::error_code ec;
    s.acceptor->close(ec);
    s.acceptRetry->cancel();
  });
  for (auto& sess : s.liveSessions()) {
    asio::post(sess->executor(), [sess] { sess->onShutdown(); });
  }

  bool drained;
  {
    std::unique_lock lk(s.regMu);
    drained = s.regCv.wait_until(lk, until, [&] { return s.sessions.empty(); });
  }
  if (!drained) {
    // Out of time: cut the rest off, and make sure the closes have run
    // before the io threads stop.
    struct Latch {
      std::mutex mu;
      std::condition_variable cv;
      size_t left;
    };
    auto rest = s.liveSessions();
    auto latch = std::make_shared<Latch>();
    latch->left = rest.size();
    for (auto& sess : rest) {
      asio::post(sess->executor(), [sess, latch] {
        sess->forceClose();
        std::lock_guard lk(latch->mu);
        if (--latch->left == 0) latch->cv.notify_all();
      });
    }
    std::unique_lock lk(latch->mu);
    latch->cv.wait_for(lk, std::chrono::seconds(1), [&] { return latch->left == 0; });
  }

  {
    std::lock_guard lk(s.mu);
    s.shutdownResult = drained;
    s.phase = ServerState::Phase::Done;
    for (auto& t : s.io) {
      t->work.reset();
      t->ioc.stop();
    }
    s.cv.notify_all();
  }
  return drained;
}

}  // namespace mirvak
