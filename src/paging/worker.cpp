#include "paging/worker.h"

#include "core/log.h"
#include "core/metrics.h"
#include "db/listener.h"
#include "outbox/outbox.h"
#include "paging/notifier.h"

namespace mirvak::paging {

Notifier::Notifier(std::shared_ptr<db::Pool> pool, std::string dsn, NotifyConfig nc, NotifierOptions opts)
    : pool_(pool),
      dsn_(std::move(dsn)),
      nc_(std::move(nc)),
      opts_([&] {
        if (!opts.transport) opts.transport = httpTransport();
        return opts;
      }()),
      worker_(pool, kNotifierLockKey, "notifier", opts_.every, [this](std::stop_token st, Trigger t) {
        metrics::PassTimer timer("notifier");
        // A wake-up (a commit queued pages) only delivers; the rest waits for the tick.
        // A pass run by hand waits for its sends, like the caller does.
        Dispatcher* async = std::this_thread::get_id() == inlineRun_.load() ? nullptr : &dispatcher_;
        const DeliveryResult r = t == Trigger::wake ? deliverPending(st, *pool_, nc_, *opts_.transport, async)
                                                    : NotifySweep(st, *pool_, nc_, *opts_.transport, async);
        // A backlog drains pass after pass, not one batch per tick.
        return r.fullBatch ? PassEnd::again : PassEnd::done;
      }) {}

Notifier::~Notifier() { stop(); }

void Notifier::start() {
  // A freed slot may let rows through that the last pass had to leave.
  dispatcher_.onSlotFreed([this] { worker_.wake(); });
  worker_.start();
  if (opts_.listen) listener_ = std::jthread([this](std::stop_token st) { listenLoop(st); });
}

void Notifier::stop() {
  if (listener_.joinable()) {
    listener_.request_stop();
    listener_.join();
  }
  worker_.stop();
  // Sends in flight end now; their rows go back to due, no attempt counted.
  dispatcher_.stop();
}

void Notifier::wake() { worker_.wake(); }
void Notifier::runOnce(Trigger t) {
  inlineRun_ = std::this_thread::get_id();
  worker_.runOnce(t);
  inlineRun_ = std::thread::id();
}
void Notifier::waitIdle() {
  worker_.waitIdle();
  dispatcher_.waitIdle();
  worker_.waitIdle();  // the passes that freed slots woke
}

void Notifier::listenLoop(std::stop_token st) {
  db::Listener listener(dsn_, std::string(outbox::kChannel));
  std::chrono::milliseconds retry{1000};
  bool failing = false;
  while (!st.stop_requested()) {
    try {
      if (listener.wait(st, std::chrono::seconds(5))) worker_.wake();
      if (failing) logLine("notifier: listening again");
      failing = false;
      retry = std::chrono::milliseconds(1000);
    } catch (const std::exception& e) {
      // The tick still delivers meanwhile; only promptness is lost.
      if (!failing) logf("notifier: listen: {}", e.what());
      failing = true;
      std::mutex m;
      std::unique_lock g(m);
      // Waits on a condition nobody signals, so that a stop request can cut the pause short.
      std::condition_variable_any().wait_for(g, st, retry, [] { return false; });
      // Pauses run 1, 2, 4, 8, 16 and then 30 seconds; a wait that succeeds sets them back to 1.
      retry = std::min(retry * 2, std::chrono::milliseconds(30000));
    }
  }
}

std::unique_ptr<Notifier> StartNotifier(std::shared_ptr<db::Pool> pool, std::string dsn, NotifyConfig nc,
                                        NotifierOptions opts) {
  // Webhooks and chat hooks need no server of ours, and e-mail only its
  // own: without a push server the other channels still page.
  if (nc.BaseURL.empty()) logLine("notifier: no ntfy URL configured: paging by the other channels only");
  else logf("notifier: publishing to {}", redactedURL(nc.BaseURL));
  auto n = std::make_unique<Notifier>(std::move(pool), std::move(dsn), std::move(nc), std::move(opts));
  n->start();
  return n;
}

}  // namespace mirvak::paging
