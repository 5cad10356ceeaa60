#include "alerts/intake.h"

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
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

amAlert alertFrom(const json::value& v) {
  amAlert a;
  if (v.is_null()) return a;
  if (!v.is_object()) throw DecodeError("alert: not an object");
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

std::optional<amPayload> decodePayload(Request& r) {
  json::value body;
  if (decodeJSONValueLimit(r, body, kWebhookBodyLimit)) return std::nullopt;
  amPayload p;
  if (body.is_null()) return p;
  if (!body.is_object()) return std::nullopt;
  try {
    JsonIn in(body);
    in.field("version", p.version);
    in.field("status", p.status);
    in.field("groupKey", p.groupKey);
    in.field("groupLabels", p.groupLabels);
    if (const json::value* alerts = in.find("alerts"); alerts && !alerts->is_null()) {
      if (!alerts->is_array()) return std::nullopt;
      p.alerts.reserve(alerts->get_array().size());
      for (const json::value& a : alerts->get_array()) p.alerts.push_back(alertFrom(a));
    }
  } catch (const DecodeError&) {
    return std::nullopt;
  }
  return p;
}

void receiveWebhook(Response& w, Request& r, db::Pool& pool, int64_t integrationID, int64_t teamID,
                    const NotifyConfig& nc) {
  std::optional<amPayload> payload = decodePayload(r);
  if (!payload) refuse(400, "invalid payload");
  try {
    ingest(r.cancel, pool, integrationID, teamID, nc, *payload);
  } catch (const Failure& e) {
    logf("webhook ingest (team {}, group {}): {}", teamID, quote(payload->groupKey), e.what());
    // A body refused for its content would be refused again: answer as
    // delivered. Anything else may pass on a later attempt, so the sender
    // must keep the body and send it again.
    if (classifyIngestFailure(e) == IngestFailure::transient) refuse(503, "ingestion failed, retry");
  }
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
