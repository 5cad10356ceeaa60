/*
 * Takes monitoring events over HTTP and turns them into stored alerts or into acknowledgements of
 * incidents. Both handlers resolve the integration key and decode the body, in opposite orders,
 * then hand over to receiveEvent. An acknowledge goes straight to the open incident, while a
 * trigger or resolve is combined with the alert already stored for its key and passed on as a
 * webhook-style payload. The prefixed deduplication key links the steps: it is both the alert's
 * fingerprint and the incident's group key. Refusals travel as exceptions through counted, which
 * records the outcome and rethrows.
 */
#include "alerts/events.h"

#include <fmt/format.h>

#include <algorithm>

#include "alerts/intake.h"
#include "core/error.h"
#include "core/metrics.h"
#include "core/time.h"
#include "core/token.h"
#include "http/error.h"
#include "http/helpers.h"
#include "incidents/lifecycle.h"

namespace mirvak::alerts {

namespace {

// Stored alerts and open incidents are looked up by the prefixed text, so changing it would cut
// later events off from them.
constexpr std::string_view kKeyPrefix = "event:";

// The format's refusal: its status and message words, and what is wrong,
// field by field. "error" comes first, as in every refusal of this server.
[[noreturn]] void invalidEvent(const std::vector<std::string>& errors) {
  ApiError e(400, "invalid event");
  json::array list;
  for (const std::string& s : errors) list.emplace_back(s);
  e.extra["status"] = "invalid event";
  e.extra["message"] = "Event object is invalid";
  e.extra["errors"] = std::move(list);
  throw e;
}

// Expects UTF-8. The two bytes of "é", C3 A9, count as one: C3 is a lead byte, and A9 masked with
// C0 gives 80 and is skipped.
size_t utf8Chars(std::string_view s) {
  // Continuation bytes (10xxxxxx) do not start a character.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// PostgreSQL text cannot hold a NUL character, so it is refused here as a fault of the field and
// does not fail later in the insert.
bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Reads the fields of one object, collecting every fault instead of
// stopping at the first: a sender learns all it must fix at once.
class Reader {
 public:
  // A null object is allowed and reads as one with no fields. The object and the error list are
  // only referred to, so both must outlive the reader.
  Reader(const json::object* o, std::string prefix, std::vector<std::string>& errors)
      : o_(o), prefix_(std::move(prefix)), errors_(errors) {}

  // A text field; absent and null read as empty.
  std::string text(std::string_view key, bool required = false) {
    const json::value* v = o_ ? o_->if_contains(key) : nullptr;
    if (!v || v->is_null()) {
      if (required) fault(key, "is required");
      return {};
    }
    if (!v->is_string()) {
      fault(key, "must be a string");
      return {};
    }
    std::string s(v->get_string());
    if (hasNUL(s)) {
      fault(key, "must not contain NUL characters");
      return {};
    }
    // The blank text is still returned, but the recorded fault makes decodeEvent refuse the event
    // in the end.
    if (required && s.find_first_not_of(" \t\r\n") == std::string::npos) fault(key, "must not be blank");
    return s;
  }
  // Gives the value of whatever type, or null when the field is absent or a JSON null; the caller
  // checks the type.
  const json::value* raw(std::string_view key) const {
    const json::value* v = o_ ? o_->if_contains(key) : nullptr;
    return v && !v->is_null() ? v : nullptr;
  }
  // The prefix gives the path: "payload." and "severity" yield "payload.severity must be a
  // string".
  void fault(std::string_view key, std::string_view what) {
    errors_.push_back(fmt::format("{}{} {}", prefix_, key, what));
  }

 private:
  const json::object* o_;
  std::string prefix_;
  std::vector<std::string>& errors_;
};

// Turns custom_details into flat text pairs. {"host": "db1", "cpu": 97} becomes host = db1 and cpu
// = 97, and a nested object is kept as its JSON text.
void readDetails(const json::value& v, LabelMap& out, Reader& payload) {
  auto put = [&](std::string key, const json::value& val) {
    std::string text = val.is_string() ? std::string(val.get_string()) : jsonEncode(val);
    if (hasNUL(key) || hasNUL(text)) {
      payload.fault("custom_details", "must not contain NUL characters");
      return;
    }
    out[std::move(key)] = std::move(text);
  };
  if (v.is_object()) {
    for (const auto& [k, val] : v.get_object()) put(std::string(k), val);
  } else {
    put("details", v);  // a bare text or value
  }
}

// links: [{"href", "text"}]; images: [{"src", "href", "alt"}], kept as links
// to the image's target (or the image itself).
void readLinks(Reader& top, std::string_view key, std::vector<incidents::AlertLink>& out,
               std::vector<std::string>& errors) {
  const json::value* v = top.raw(key);
  if (!v) return;
  if (!v->is_array()) {
    top.fault(key, "must be an array");
    return;
  }
  const bool images = key == "images";
  const json::array& list = v->get_array();
  for (size_t i = 0; i < list.size(); ++i) {
    // if_object gives null for an item that is no object; the check below skips such an item
    // before a field is read, so it yields one fault and not one per field.
    Reader item(list[i].if_object(), fmt::format("{}[{}].", key, i), errors);
    if (!list[i].is_object()) {
      errors.push_back(fmt::format("{}[{}] must be an object", key, i));
      continue;
    }
    if (images) {
      std::string src = item.text("src", true);
      std::string href = item.text("href");
      std::string alt = item.text("alt");
      // With src "a.png" and no href, the link leads to "a.png"; with an href, it leads there and
      // src is dropped.
      if (!src.empty()) out.push_back({href.empty() ? src : href, alt});
    } else {
      std::string href = item.text("href", true);
      std::string text = item.text("text");
      if (!href.empty()) out.push_back({href, text});
    }
  }
}

// The md5 comparison matches the unique key on team and md5(fingerprint), and the plain comparison
// rules out a hash collision. The columns must be read in the order of the SELECT.
std::optional<StoredEventAlert> storedAlert(db::querier& q, int64_t teamID, const std::string& fingerprint) {
  auto row = q.queryRow(
      "SELECT status, starts_at, labels::text, annotations::text, generator_url, links::text FROM alerts "
      "WHERE team_id = $1 AND md5(fingerprint) = md5($2) AND fingerprint = $2",
      teamID, fingerprint);
  if (!row) return std::nullopt;
  db::Cols c(*row);
  StoredEventAlert st;
  st.firing = c.text() == "firing";
  st.startsAt = c.i64();
  st.labels = incidents::labelsFromText(c.text()).value_or(LabelMap{});
  st.annotations = incidents::labelsFromText(c.text()).value_or(LabelMap{});
  st.generatorURL = c.text();
  st.links = incidents::linksFromText(c.text());
  c.done();
  return st;
}

// Acknowledges the key's open incident as the integration; nothing when
// none is open (the format's senders expect success then too).
void acknowledgeByEvent(Request& r, db::Pool& pool, const alertSource& src, const std::string& dedupKey) {
  db::Tx tx(pool, r.cancel);
  tx.cancelOn(r.cancel);
  // The same prefixed key that a trigger used as its group key finds the incident. The
  // integration's name is recorded as the one who acknowledged.
  if (auto incident = incidents::existingOpenIncident(tx, src.teamID, eventGroupKey(dedupKey))) {
    auto row = tx.queryRow("SELECT name FROM integrations WHERE id = $1", src.integrationID);
    db::Cols c(db::expectRow(std::move(row), "integration name"));
    const std::string name = c.text();
    c.done();
    incidents::acknowledgeIncidentBySource(tx, *incident, name);
  }
  tx.commit();
}

// Stores one event for the key's integration and answers it.
void receiveEvent(Response& w, Request& r, db::Pool& pool, const alertSource& src, const NotifyConfig& nc, Event e) {
  // Only a trigger can arrive without a key, as decodeEvent refuses the other actions. The new key
  // goes back in the answer, and the sender needs it to resolve or acknowledge later.
  if (e.dedupKey.empty()) e.dedupKey = randomToken().substr(0, 32);
  if (e.action == "acknowledge") {
    acknowledgeByEvent(r, pool, src, e.dedupKey);
  } else {
    const std::string fingerprint = eventGroupKey(e.dedupKey);
    // Read without a lock and outside the transaction that stores the alert, so the row may have
    // changed by the time of the write.
    std::optional<StoredEventAlert> stored = storedAlert(pool, src.teamID, fingerprint);
    // An empty result, such as a resolve for a key that is not firing, stores nothing and is still
    // answered with success.
    if (auto payload = eventPayload(e, stored, nowUnix()))
      storeBody(r, pool, src.integrationID, src.teamID, nc, *payload);
  }
  respond(w, 202, json::object{{"status", "success"}, {"message", "Event processed"}, {"dedup_key", e.dedupKey}});
}

// Counts the event by its action and how it ended.
template <class Body>
void counted(const std::string& action, Body body) {
  // The action is held by reference: body fills it in while decoding, so the counts below see the
  // value read from the event.
  try {
    body();
    metrics::eventReceived(action, "accepted");
  } catch (const ApiError& e) {
    // An ApiError other than 401 and 503 counts as invalid, which covers the refusals of
    // decodeEvent.
    metrics::eventReceived(action, e.status == 401 ? "unknown_key" : e.status == 503 ? "unavailable" : "invalid");
    throw;
  } catch (const Failure& e) {
    if (db::isUnavailable(e)) metrics::eventReceived(action, "unavailable");
    throw;
  }
}

}  // namespace

std::string eventGroupKey(std::string_view dedupKey) { return fmt::format("{}{}", kKeyPrefix, dedupKey); }

// A body that cannot be read or is no object is refused at once. After that, faults are gathered
// and thrown together at the end, so a returned event has passed all the checks.
Event decodeEvent(Request& r, std::string* actionSeen) {
  json::value body;
  if (auto err = decodeJSONValueLimit(r, body, kWebhookBodyLimit)) {
    invalidEvent({r.bodyTooLarge || *err == "http: request body too large" ? "the body is larger than 8 MiB"
                                                                           : "the body is not valid JSON"});
  }
  if (!body.is_object()) invalidEvent({"the body must be a JSON object"});
  // Decoded: the body (up to 8 MiB) need not be held while it is stored.
  std::string().swap(r.body);

  std::vector<std::string> errors;
  Reader top(&body.get_object(), "", errors);
  Event e;
  e.routingKey = top.text("routing_key");
  e.action = top.text("event_action", true);
  if (actionSeen) *actionSeen = e.action;
  // An absent action is already recorded by text(), so the empty value is passed over to avoid a
  // second fault for one field.
  if (!e.action.empty() && e.action != "trigger" && e.action != "acknowledge" && e.action != "resolve")
    top.fault("event_action", "must be trigger, acknowledge or resolve");
  e.dedupKey = top.text("dedup_key");
  // Counts characters, not bytes: 255 two-byte letters take 510 bytes and pass.
  if (utf8Chars(e.dedupKey) > kMaxDedupKeyChars)
    top.fault("dedup_key", fmt::format("must be at most {} characters", kMaxDedupKeyChars));
  if (e.dedupKey.empty() && (e.action == "acknowledge" || e.action == "resolve"))
    top.fault("dedup_key", "is required to " + e.action);
  e.clientURL = top.text("client_url");

  // The payload matters only to a trigger: the others act on what the key
  // already holds.
  if (e.action == "trigger") {
    const json::value* p = top.raw("payload");
    if (!p) {
      top.fault("payload", "is required");
    } else if (!p->is_object()) {
      top.fault("payload", "must be an object");
    } else {
      Reader payload(&p->get_object(), "payload.", errors);
      e.summary = payload.text("summary", true);
      if (utf8Chars(e.summary) > kMaxSummaryChars)
        payload.fault("summary", fmt::format("must be at most {} characters", kMaxSummaryChars));
      e.source = payload.text("source", true);
      e.severity = payload.text("severity");
      if (!e.severity.empty() && e.severity != "critical" && e.severity != "error" && e.severity != "warning" &&
          e.severity != "info")
        payload.fault("severity", "must be critical, error, warning or info");
      e.timestamp = payload.text("timestamp");
      // The parse is only a check. The text is kept as sent and becomes an annotation; the alert's
      // start comes from the server's clock.
      if (!e.timestamp.empty() && !parseRFC3339(e.timestamp))
        payload.fault("timestamp", "must be an ISO 8601 date-time");
      e.component = payload.text("component");
      e.group = payload.text("group");
      e.eventClass = payload.text("class");
      if (const json::value* d = payload.raw("custom_details")) readDetails(*d, e.details, payload);
    }
    readLinks(top, "links", e.links, errors);
    readLinks(top, "images", e.links, errors);
  }
  if (!errors.empty()) invalidEvent(errors);
  return e;
}

// Fingerprint and group key are the same text, so a deduplication key has one alert in an incident
// of its own.
std::optional<amPayload> eventPayload(const Event& e, const std::optional<StoredEventAlert>& stored, int64_t now) {
  const std::string key = eventGroupKey(e.dedupKey);
  amPayload p;
  p.groupKey = key;
  amAlert a;
  a.fingerprint = key;
  if (e.action == "trigger") {
    // With a stored start of 1000, a trigger at 1500 keeps 1000 if the alert is firing and takes
    // 1500 if it was resolved. A trigger at 1000 on a resolved alert takes 1001, since an equal
    // start would be refused.
    a.status = "firing";
    // A trigger of a firing key is a re-send of that occurrence; otherwise a
    // new one, which must start after the last (the ordering guard keeps an
    // alert resolved for its own start).
    if (stored && stored->firing) a.startsAt = stored->startsAt;
    else a.startsAt = stored ? std::max(now, stored->startsAt + 1) : now;
    // The title is the summary: the alert's name, with no group labels.
    a.labels["alertname"] = e.summary;
    a.labels["dedup_key"] = e.dedupKey;
    a.labels["source"] = e.source;
    for (const auto& [label, value] : {std::pair{"severity", &e.severity}, std::pair{"component", &e.component},
                                       std::pair{"group", &e.group}, std::pair{"class", &e.eventClass}})
      if (!value->empty()) a.labels[label] = *value;
    // The details go in first, so that the event's own summary and timestamp replace custom
    // details of the same names.
    a.annotations = e.details;
    a.annotations["summary"] = e.summary;
    if (!e.timestamp.empty()) a.annotations["timestamp"] = e.timestamp;
    a.generatorURL = e.clientURL;
    a.links = e.links;
  } else if (e.action == "resolve") {
    if (!stored || !stored->firing) return std::nullopt;
    a.status = "resolved";
    // The start must be the stored one: the write guard refuses an earlier start, and a later one
    // would count as a new occurrence.
    a.startsAt = stored->startsAt;
    a.endsAt = now;
    // A resolve brings no payload, and the upsert replaces these columns, so they are copied to
    // keep what the trigger stored.
    a.labels = stored->labels;
    a.annotations = stored->annotations;
    a.generatorURL = stored->generatorURL;
    a.links = stored->links;
  } else {
    return std::nullopt;
  }
  p.alerts.push_back(std::move(a));
  return p;
}

Handler handleIntegrationEvents(std::shared_ptr<db::Pool> pool, NotifyConfig nc) {
  return [pool, nc = std::move(nc)](Request& r, Response& w) {
    std::string action = "other";
    counted(action, [&] {
      std::optional<alertSource> src = sourceForKey(*pool, r.param("key"));
      // The key is in the path and is checked before the body is decoded, so an unknown key is
      // counted under the action "other".
      if (!src) refuse(401, "unknown integration key");
      Event e = decodeEvent(r, &action);
      receiveEvent(w, r, *pool, *src, nc, std::move(e));
    });
  };
}

Handler handleEnqueue(std::shared_ptr<db::Pool> pool, NotifyConfig nc) {
  return [pool, nc = std::move(nc)](Request& r, Response& w) {
    std::string action = "other";
    counted(action, [&] {
      Event e = decodeEvent(r, &action);
      // Here the key is inside the body, so decoding comes first and a malformed event gets 400
      // even if its key is unknown. decodeEvent leaves a missing routing_key alone because the
      // other endpoint does not need it.
      if (e.routingKey.empty()) invalidEvent({"routing_key is required"});
      std::optional<alertSource> src = sourceForKey(*pool, e.routingKey);
      if (!src) refuse(401, "unknown integration key");
      receiveEvent(w, r, *pool, *src, nc, std::move(e));
    });
  };
}

}  // namespace mirvak::alerts
