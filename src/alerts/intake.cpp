#include "alerts/intake.h"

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
struct decodedTime {
  int64_t unix = kZeroTime;
  bool yearAboveOne = false;
};
decodedTime timeField(const JsonIn& in, std::string_view key) {
  decodedTime out;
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

amAlert alertFrom(const json::value& v, size_t index) {
  if (v.is_null()) unstorable(index, "must be an object, not null");
  if (!v.is_object()) throw DecodeError("alert: not an object");
  amAlert a;
  JsonIn in(v);
  in.field("status", a.status);
  in.field("labels", a.labels);
  in.field("annotations", a.annotations);
  a.startsAt = timeField(in, "startsAt").unix;
  decodedTime ends = timeField(in, "endsAt");
  if (ends.yearAboveOne) a.endsAt = ends.unix;
  in.field("generatorURL", a.generatorURL);
  in.field("fingerprint", a.fingerprint);
  return a;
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
  }
}

}  // namespace

std::string integrationPath(std::string_view key, std::string_view kind) {
  return fmt::format("/api/integrations/{}/{}", key, kind);
}

std::optional<alertSource> sourceForKey(db::querier& q, std::string_view key) {
  auto row = q.queryRow("SELECT id, team_id FROM integrations WHERE key_hash = $1", hashToken(key));
  if (!row) return std::nullopt;
  alertSource src{row->i64(0), row->i64(1)};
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
  json::value body;
  if (decodeJSONValueLimit(r, body, kWebhookBodyLimit)) refuse(400, "invalid payload");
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
      json::array& list = alerts->get_array();
      p.alerts.reserve(list.size());
      for (size_t i = 0; i < list.size(); ++i) {
        p.alerts.push_back(alertFrom(list[i], i));
        // Each alert's tree goes once it is read: for an 8 MiB body the
        // tree and the decoded alerts are each tens of megabytes.
        list[i] = nullptr;
      }
    }
  } catch (const DecodeError&) {
    refuse(400, "invalid payload");
  }
  checkStorable(p);
  return p;
}

void receiveWebhook(Response& w, Request& r, db::Pool& pool, int64_t integrationID, int64_t teamID,
                    const NotifyConfig& nc) {
  const amPayload payload = decodePayload(r);
  // Decoded: the body (up to 8 MiB) need not be held while it is stored.
  std::string().swap(r.body);
  try {
    ingest(r.cancel, pool, integrationID, teamID, nc, payload);
  } catch (const Failure& e) {
    logf("webhook ingest (team {}, group {}): {}", teamID, quote(clip(payload.groupKey)), clip(e.what(), 512));
    // Anything but a refusal of the content may pass on a later attempt, so
    // the sender must keep the body and send it again. A content refusal
    // would be refused again: the sender must hear that it was not stored.
    if (classifyIngestFailure(e) == IngestFailure::transient) refuse(503, "ingestion failed, retry");
    refuse(400, "invalid payload: the server cannot store this body");
  }
  metrics::alertsIngested(payload.alerts.size());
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
