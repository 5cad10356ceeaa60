#include "alerts/intake.h"

#include <boost/json/basic_parser_impl.hpp>
#include <exception>
#include <iterator>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "http/error.h"
#include "http/helpers.h"

namespace mirvak::alerts {

namespace {

// A date-time field: absent or null leaves the zero time; anything but an
// RFC 3339 text is a decoding failure. yearAboveOne tells whether the time,
// in its own offset, falls after year 1 (senders write the zero time for "no
// end").
struct DecodedTime {
  int64_t unix = kZeroTime;
  bool yearAboveOne = false;
};
DecodedTime timeField(const JsonIn& in, std::string_view key) {
  DecodedTime out;
  const json::value* v = in.find(key);
  if (!v || v->is_null()) return out;
  if (!v->is_string()) throw DecodeError(fmt::format("{}: not a time", key));
  std::string_view s = v->get_string();
  auto t = parseRFC3339(s);
  if (!t) throw DecodeError(fmt::format("{}: not an RFC 3339 time", key));
  out.unix = *t;
  out.yearAboveOne = std::stoi(std::string(s.substr(0, 4))) > 1;  // parseRFC3339 checked the digits
  return out;
}

// A body the server cannot store as it is: the message says which alert and
// why, after "invalid payload: ".
[[noreturn]] void unstorable(std::string_view what) { refuse(400, fmt::format("invalid payload: {}", what)); }
[[noreturn]] void unstorable(size_t index, std::string_view what) {
  unstorable(fmt::format("alert {}: {}", index + 1, what));
}

bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }
bool hasNUL(const LabelMap& m) {
  for (const auto& [k, v] : m)
    if (hasNUL(k) || hasNUL(v)) return true;
  return false;
}

// The body's events from json::basic_parser, built into trees the way
// json::stream_parser builds them, except for the elements of the top-level
// "alerts" array: each of those is built alone, read into an amAlert as soon
// as it is complete, and released. For the largest body the whole tree would
// be several times the body's size; this way at most one alert's tree exists
// at a time. The top-level tree holds an empty array in the place of
// "alerts", so that it reads like a body whose alerts were already taken.
class PayloadHandler {
 public:
  // The limits json::stream_parser applies.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  PayloadHandler() {
    top_.reset();
    element_.reset();
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    opened();
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    --depth_;
    closeIn([n](json::value_stack& s) { s.push_object(n); });
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (depth_ == 1 && alertsKey_) {
      inAlerts_ = true;
      ++depth_;
      return true;
    }
    opened();
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code&) {
    --depth_;
    if (inAlerts_ && depth_ == 1) {
      inAlerts_ = false;
      top_.push_array(0);
    } else {
      closeIn([n](json::value_stack& s) { s.push_array(n); });
    }
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    stack().push_chars(s);
    if (!inAlerts_ && depth_ == 1) keyPart(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    stack().push_key(s);
    if (!inAlerts_ && depth_ == 1) {
      keyPart(s);
      alertsKey_ = topKey_ == "alerts";
      topKey_.clear();
      // Of duplicate keys the last one counts, as in the tree: a later
      // "alerts" replaces whatever an earlier one held.
      if (alertsKey_) {
        blocks_.clear();
        alertError = nullptr;
        index_ = 0;
      }
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    stack().push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack().push_string(s);
    scalarDone();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    stack().push_int64(i);
    scalarDone();
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    stack().push_uint64(u);
    scalarDone();
    return true;
  }
  bool on_double(double d, json::string_view, json::error_code&) {
    stack().push_double(d);
    scalarDone();
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    stack().push_bool(b);
    scalarDone();
    return true;
  }
  bool on_null(json::error_code&) {
    stack().push_null();
    scalarDone();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // The body without the elements of "alerts"; once the parse is done.
  json::value release() { return top_.release(); }

  // The alerts of the last top-level "alerts" array, read in order up to
  // the first that failed.
  std::vector<amAlert> takeAlerts() {
    size_t n = 0;
    for (const auto& b : blocks_) n += b.size();
    std::vector<amAlert> out;
    out.reserve(n);
    for (auto& b : blocks_) {
      std::move(b.begin(), b.end(), std::back_inserter(out));
      std::vector<amAlert>().swap(b);
    }
    blocks_.clear();
    return out;
  }
  // How that first one failed. The failure waits until the body's other
  // fields are read: they come first in the tree too.
  std::exception_ptr alertError;

 private:
  // Nesting of containers open around the current event; the elements of
  // "alerts" sit at depth 2, inside the top-level object and the array.
  static constexpr int kElementDepth = 2;

  bool inElement() const { return inAlerts_ && depth_ >= kElementDepth; }
  json::value_stack& stack() { return inAlerts_ ? element_ : top_; }
  // An object or array ends (depth_ already counts it closed): close(stack)
  // closes it in the tree it belongs to, and a finished alert is read at once.
  template <typename Close>
  void closeIn(Close close) {
    if (inElement()) {
      close(element_);
      if (depth_ == kElementDepth) elementDone();
    } else {
      close(top_);
    }
  }

  // Only whether the key is "alerts" matters: a longer key is not kept whole.
  void keyPart(std::string_view s) {
    if (topKey_.size() <= 6) topKey_.append(s.substr(0, 7));
  }
  void opened() {
    if (depth_ == 1) alertsKey_ = false;
    ++depth_;
  }
  void scalarDone() {
    if (inAlerts_ && depth_ == kElementDepth) elementDone();
  }
  void elementDone() {
    json::value v = element_.release();
    element_.reset();
    const size_t i = index_++;
    // The tree is read up to the first alert that fails.
    if (alertError) return;
    try {
      amAlert a = alertFrom(v, i);
      if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.emplace_back().reserve(kBlock);
      blocks_.back().push_back(std::move(a));
    } catch (...) {
      alertError = std::current_exception();
    }
  }

  // Alerts are kept in blocks of a fixed size until their number is known:
  // a vector growing by doubling would, at its last growth, hold two copies
  // of most of them at once.
  static constexpr size_t kBlock = 1024;
  std::vector<std::vector<amAlert>> blocks_;

  json::value_stack top_;
  json::value_stack element_;
  int depth_ = 0;
  std::string topKey_;      // a top-level key arriving in parts
  bool alertsKey_ = false;  // the last top-level key was "alerts"
  bool inAlerts_ = false;   // inside the array of that key
  size_t index_ = 0;        // of the next element of that array
};

}  // namespace

amAlert alertFrom(const json::value& v, size_t index) {
  if (v.is_null()) unstorable(index, "must be an object, not null");
  if (!v.is_object()) throw DecodeError("alert: not an object");
  amAlert a;
  JsonIn in(v);
  in.field("status", a.status);
  in.field("labels", a.labels);
  in.field("annotations", a.annotations);
  a.startsAt = timeField(in, "startsAt").unix;
  DecodedTime ends = timeField(in, "endsAt");
  if (ends.yearAboveOne) a.endsAt = ends.unix;
  in.field("generatorURL", a.generatorURL);
  in.field("fingerprint", a.fingerprint);
  // Grafana's alerts carry their dashboard and panel; other senders' extra
  // keys, and these in any other shape, are ignored as before.
  for (const auto& [key, text] : {std::pair{"dashboardURL", "Dashboard"}, std::pair{"panelURL", "Panel"}}) {
    const json::value* url = in.find(key);
    if (url && url->is_string() && !url->get_string().empty())
      a.links.push_back({std::string(url->get_string()), text});
  }
  // Without one, alerts of different label sets would all be one row.
  if (a.fingerprint.empty()) a.fingerprint = labelsFingerprint(a.labels);
  return a;
}

std::string labelsFingerprint(const LabelMap& labels) {
  // 64-bit FNV-1a over the names and values in name order (the map's byte
  // order), each followed by the byte 0xff, which no UTF-8 text holds.
  uint64_t h = 14695981039346656037ull;
  auto add = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  for (const auto& [name, value] : labels) {
    add(name);
    add("\xff");
    add(value);
    add("\xff");
  }
  return fmt::format("{:016x}", h);
}

// Refuses what the database would refuse, before anything is written: the
// whole body is stored or none of it, and the sender must learn which.
// Length is no reason: long keys and names are stored whole.
void checkStorable(const amPayload& p) {
  if (hasNUL(p.groupKey)) unstorable("groupKey must not contain NUL characters");
  if (hasNUL(p.groupLabels)) unstorable("groupLabels must not contain NUL characters");
  for (size_t i = 0; i < p.alerts.size(); ++i) {
    const amAlert& a = p.alerts[i];
    if (a.status != "firing" && a.status != "resolved") unstorable(i, R"(status must be "firing" or "resolved")");
    if (hasNUL(a.labels)) unstorable(i, "labels must not contain NUL characters");
    if (hasNUL(a.annotations)) unstorable(i, "annotations must not contain NUL characters");
    if (hasNUL(a.fingerprint)) unstorable(i, "fingerprint must not contain NUL characters");
    if (hasNUL(a.generatorURL)) unstorable(i, "generatorURL must not contain NUL characters");
    for (const auto& l : a.links)
      if (hasNUL(l.href) || hasNUL(l.text)) unstorable(i, "links must not contain NUL characters");
  }
}

std::string integrationPath(std::string_view key, std::string_view kind) {
  return fmt::format("/api/integrations/{}/{}", key, kind);
}

std::optional<alertSource> sourceForKey(db::querier& q, std::string_view key) {
  auto row = q.queryRow("SELECT id, team_id FROM integrations WHERE key_hash = $1", hashToken(key));
  if (!row) return std::nullopt;
  db::Cols c(*row);
  alertSource src;
  src.integrationID = c.i64();
  src.teamID = c.i64();
  c.done();
  try {
    q.exec("UPDATE integrations SET last_used_at = $1 WHERE id = $2", nowUnix(), src.integrationID);
  } catch (const Failure&) {
    // Ignored on purpose: the stamp only feeds the status summary, and the
    // delivery matters more. A database that is really gone fails the
    // ingestion that follows, which answers for it.
  }
  return src;
}

amPayload decodePayload(Request& r) {
  json::basic_parser<PayloadHandler> parser{json::parse_options{}};
  if (parseFirstValueWith(r, kWebhookBodyLimit, parser)) refuse(400, "invalid payload");
  PayloadHandler& h = parser.handler();
  json::value body = h.release();
  amPayload p;
  if (body.is_null()) return p;
  if (!body.is_object()) refuse(400, "invalid payload");
  try {
    JsonIn in(body);
    in.field("version", p.version);
    in.field("status", p.status);
    in.field("groupKey", p.groupKey);
    in.field("groupLabels", p.groupLabels);
    if (json::value* alerts = body.get_object().if_contains("alerts"); alerts && !alerts->is_null()) {
      if (!alerts->is_array()) refuse(400, "invalid payload");
      // The elements were read while the body was parsed; an empty array
      // stands in their place.
      if (h.alertError) std::rethrow_exception(h.alertError);
      p.alerts = h.takeAlerts();
    }
  } catch (const DecodeError&) {
    refuse(400, "invalid payload");
  }
  checkStorable(p);
  return p;
}

void storeBody(Request& r, db::Pool& pool, int64_t integrationID, int64_t teamID, const NotifyConfig& nc,
               const amPayload& payload) {
  try {
    ingest(r.cancel, pool, integrationID, teamID, nc, payload);
  } catch (const Failure& e) {
    const IngestFailure kind = classifyIngestFailure(e);
    // A fault of ours (a statement without SQLSTATE, one the server found
    // wrong): the route boundary logs it and answers 500. A sender told to
    // retry would re-send the same body forever, and nobody would be told.
    if (kind == IngestFailure::fault && !r.cancel.stop_requested()) throw;
    logf("webhook ingest (team {}, group {}): {}", teamID, quote(clip(payload.groupKey)), clip(e.what(), 512));
    // An outage may pass on a later attempt, so the sender must keep the
    // body and send it again. A content refusal would be refused again: the
    // sender must hear that it was not stored.
    if (kind != IngestFailure::content) refuse(503, "ingestion failed, retry");
    refuse(400, "invalid payload: the server cannot store this body");
  }
  metrics::alertsIngested(payload.alerts.size());
}

void receiveWebhook(Response& w, Request& r, db::Pool& pool, int64_t integrationID, int64_t teamID,
                    const NotifyConfig& nc) {
  const amPayload payload = decodePayload(r);
  // Decoded: the body (up to 8 MiB) need not be held while it is stored.
  std::string().swap(r.body);
  storeBody(r, pool, integrationID, teamID, nc, payload);
  w.write(200, "");
}

Handler handleIntegrationWebhook(std::shared_ptr<db::Pool> pool, NotifyConfig nc) {
  return [pool, nc = std::move(nc)](Request& r, Response& w) {
    std::optional<alertSource> src = sourceForKey(*pool, r.param("key"));
    if (!src) refuse(401, "unknown integration key");
    receiveWebhook(w, r, *pool, src->integrationID, src->teamID, nc);
  };
}

}  // namespace mirvak::alerts
