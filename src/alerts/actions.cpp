/*
 * Answers the HTTP requests that change one incident or its notes. A handler passes its body to
 * incidentAction, which opens a transaction, checks that the incident belongs to one of the
 * caller's teams and then runs the body. The body checks its input, updates the row, records a
 * timeline event for the acting user or service account and commits. Changes that need an open
 * incident go through updateOpenIncident, or acknowledgeIncidentAs for an acknowledgement, so a
 * resolved one is answered with 409. Helpers that return false or an empty optional have already
 * written the refusal, so their callers must just return.
 */
#include "alerts/actions.h"

#include <chrono>
#include <limits>

#include "core/duration.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/time.h"
#include "http/helpers.h"
#include "identity/caller.h"

namespace mirvak::alerts {

using namespace incidents;

namespace {

constexpr std::string_view kIncidentNotFound = "incident not found";
constexpr std::string_view kIncidentResolved = "incident is resolved";
constexpr std::string_view kInvalidBody = "invalid request body";

void noContent(Response& w) { w.write(204, ""); }

// The escalation columns an action clears; the escalation engine will own
// this once it exists.
void stopEscalation(db::querier& q, int64_t incidentID) {
  // Runs on the caller's transaction, so the reset is undone together with the resolve if a later
  // step fails.
  q.exec("UPDATE incidents SET escalation_level = 0, escalation_level_at = NULL WHERE id = $1", incidentID);
}

using ActionBody = std::function<void(Request&, Response&, db::Tx&, int64_t incidentID)>;

// Runs one action on a visible incident inside its own transaction, so the
// change and its timeline event commit together; every early return rolls
// back. The body answers and commits; a failed commit turns the answer into
// an internal error.
Handler incidentAction(std::shared_ptr<db::Pool> pool, ActionBody body) {
  return [pool, body = std::move(body)](Request& r, Response& w) {
    try {
      db::Tx tx(*pool, r.cancel);
      auto id = incidentIDParam(w, r, tx);
      // incidentIDParam has already answered 400 or 404 here; writing again would replace that
      // answer.
      if (!id) return;
      body(r, w, tx, *id);
    } catch (const std::exception& e) {
      // The transaction was declared inside the try block, so unwinding has already ended it by
      // the time the error is answered.
      serverError(w, r, e);
    }
  };
}

// Whole seconds of the snooze end, or the message refusing the body.
struct snoozeEnd {
  int64_t until = 0;
  // Empty on success. The messages are string literals, so the view stays valid after
  // snoozeEndFrom returns.
  std::string_view error;
};

// A given until wins and duration is then not even parsed. With a clock at 1000.4 s and a duration
// of 90 s, the end is 1090.4 s and the stored second is 1090.
snoozeEnd snoozeEndFrom(const std::string& until, const std::string& duration) {
  using namespace std::chrono;
  const int64_t nowNs = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  __int128 endNs = 0;
  int64_t endSec = 0;
  if (!until.empty()) {
    auto t = parseRFC3339(until);
    if (!t) return {0, "invalid until (expected RFC3339)"};
    endSec = *t;
    endNs = static_cast<__int128>(*t) * 1'000'000'000;
  } else {
    if (duration.empty()) return {0, "until or duration is required"};
    auto d = parseDuration(duration);
    if (!d) return {0, "invalid duration"};
    // Wider than 64 bits: a duration near the type's limit must not wrap.
    endNs = static_cast<__int128>(nowNs) + d->count();
    __int128 s = endNs / 1'000'000'000;
    // Division truncates toward zero, so a negative end with a remainder is stepped down to the
    // second before it: -1.5 s gives -1 and then -2.
    if (endNs < 0 && endNs % 1'000'000'000 != 0) --s;
    // The narrowing loses nothing: the sum of two 64-bit nanosecond counts, divided by a billion,
    // is at most about 18 billion seconds.
    endSec = static_cast<int64_t>(s);
  }
  // Compared in nanoseconds, not in whole seconds: at 1000.4 s an until of 1000 is refused and
  // 1001 is accepted. An end equal to now is refused too.
  if (endNs <= nowNs) return {0, "snooze must end in the future"};
  return {endSec, {}};
}

}  // namespace

// --- Shared routines ------------------------------------------------------------

ActorIDs callerActorIDs(const Request& r) {
  // At most one of the two ids is set, the user's first. Without a caller both stay empty, and the
  // event is then recorded with no actor.
  if (!r.caller) return {};
  if (r.caller->user) return {r.caller->user->id, std::nullopt};
  if (r.caller->sa) return {std::nullopt, r.caller->sa->id};
  return {};
}

// Returns the id only when it parses and the incident is visible to the caller. On an empty result
// the refusal is already in w.
std::optional<int64_t> incidentIDParam(Response& w, const Request& r, db::querier& q) {
  auto id = int64Param(r, "id");
  if (!id) {
    respond(w, 400, errResp("invalid incident id"));
    return std::nullopt;
  }
  if (!incidentExists(w, r, q, *id)) return std::nullopt;
  return id;
}

// An incident of a foreign team gets the same 404 as one that does not exist, so the answer does
// not reveal which it is. A query that throws counts as not found as well.
bool incidentExists(Response& w, const Request& r, db::querier& q, int64_t incidentID) {
  bool found = false;
  try {
    found = q.queryRow("SELECT 1 FROM incidents WHERE id = $1 AND team_id = ANY($2::bigint[])", incidentID,
                       identity::callerTeamIDs(r))
                .has_value();
  } catch (const std::exception&) {
    found = false;
  }
  if (!found) respond(w, 404, errResp(kIncidentNotFound));
  return found;
}

// Updates first and looks for the reason only when no row changed, which leaves no gap between a
// check and the write. The sql must address incidentID and exclude nothing but resolved rows,
// because zero rows for an incident that exists is reported as resolved.
bool updateOpenIncident(Response& w, const Request& r, db::querier& q, int64_t incidentID,
                        std::string_view sql, const db::Params& args) {
  if (q.execArgs(sql, args) > 0) return true;
  if (incidentExists(w, r, q, incidentID)) respond(w, 409, errResp(kIncidentResolved));
  return false;
}

// Called with the open transaction before the commit, so the answer shows the changes just made,
// which other connections cannot see yet.
void respondIncident(Response& w, const Request& r, db::querier& q, int64_t incidentID) {
  auto inc = fetchIncident(q, incidentID);
  if (!inc) {
    respond(w, 404, errResp(kIncidentNotFound));
    return;
  }
  respond(w, 200, inc->toJSON());
}

// --- Handlers -------------------------------------------------------------------

Handler handleIncidentAcknowledge(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    const ActorIDs actor = callerActorIDs(r);
    // A true result means this call made the change. Otherwise the incident is read again to tell
    // apart the cases: gone gives 404, resolved gives 409, and already acknowledged gives 200 with
    // nothing written.
    if (acknowledgeIncidentAs(tx, id, actor.userID, actor.serviceAccountID)) {
      respondIncident(w, r, tx, id);
      return tx.commit();
    }
    // Already acknowledged is not an error: the first acknowledger stays.
    auto inc = fetchIncident(tx, id);
    if (!inc) return respond(w, 404, errResp(kIncidentNotFound));
    if (inc->Status == "resolved") return respond(w, 409, errResp(kIncidentResolved));
    respond(w, 200, inc->toJSON());
  });
}

Handler handleIncidentUnacknowledge(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    static constexpr std::string_view sql =
        "UPDATE incidents SET status = 'triggered', acknowledged_by = NULL, "
        "acknowledged_by_service_account_id = NULL, acknowledged_at = NULL "
        "WHERE id = $1 AND resolved_at IS NULL";
    // The condition tests only resolved_at, so an incident that is not acknowledged passes as well
    // and gets its event.
    if (!updateOpenIncident(w, r, tx, id, sql, {db::toParam(id)})) return;
    const ActorIDs actor = callerActorIDs(r);
    logEvent(tx, id, kEventUnacknowledged, actor.userID, actor.serviceAccountID);
    tx.commit();
    noContent(w);
  });
}

Handler handleIncidentResolve(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    std::string resolution;
    // An empty body is a resolve without a resolution text.
    if (r.bodyTooLarge || !trimSpace(r.body).empty()) {
      if (decodeJSON(r, [&](JsonIn& in) { in.field("resolution", resolution); }))
        return respond(w, 400, errResp(kInvalidBody));
    }
    // A resolution of blanks only becomes empty here and adds no note event further down.
    const std::string note(trimSpace(resolution));

    static constexpr std::string_view sql =
        "UPDATE incidents SET status = 'resolved', resolved_at = $2, resolution_source = 'manual' "
        "WHERE id = $1 AND resolved_at IS NULL";
    // Must come before the escalation reset and the events: when the incident is already resolved,
    // nothing else may be written.
    if (!updateOpenIncident(w, r, tx, id, sql, {db::toParam(id), db::toParam(nowUnix())})) return;
    stopEscalation(tx, id);
    const ActorIDs actor = callerActorIDs(r);
    logEvent(tx, id, kEventResolved, actor.userID, actor.serviceAccountID);
    if (!note.empty()) logEvent(tx, id, kEventResolutionNote, actor.userID, actor.serviceAccountID, std::nullopt, note);
    respondIncident(w, r, tx, id);
    tx.commit();
  });
}

Handler handleIncidentAssign(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    int64_t userID = 0;
    if (decodeJSON(r, [&](JsonIn& in) { in.field("user_id", userID); }))
      return respond(w, 400, errResp(kInvalidBody));
    // Zero is the value left when the body has no user_id, so an explicit 0 is refused in the same
    // way.
    if (userID == 0) return respond(w, 400, errResp("user_id is required"));

    bool userFound = false;
    try {
      userFound = tx.queryRow("SELECT 1 FROM users WHERE id = $1", userID).has_value();
    } catch (const std::exception&) {
      userFound = false;
    }
    // The user is checked before the incident's state, so an unknown user on a resolved incident
    // gives 404, not 409.
    if (!userFound) return respond(w, 404, errResp("user not found"));

    static constexpr std::string_view sql =
        "UPDATE incidents SET assigned_to = $2 WHERE id = $1 AND resolved_at IS NULL";
    if (!updateOpenIncident(w, r, tx, id, sql, {db::toParam(id), db::toParam(userID)})) return;
    const ActorIDs actor = callerActorIDs(r);
    logAssignedEvent(tx, id, userID, actor.userID, actor.serviceAccountID);
    respondIncident(w, r, tx, id);
    tx.commit();
  });
}

Handler handleIncidentSnooze(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    std::string until, duration;
    if (decodeJSON(r, [&](JsonIn& in) {
          in.field("until", until);
          in.field("duration", duration);
        }))
      return respond(w, 400, errResp(kInvalidBody));
    const snoozeEnd end = snoozeEndFrom(until, duration);
    if (!end.error.empty()) return respond(w, 400, errResp(end.error));

    static constexpr std::string_view sql =
        "UPDATE incidents SET snoozed_until = $2 WHERE id = $1 AND resolved_at IS NULL";
    if (!updateOpenIncident(w, r, tx, id, sql, {db::toParam(id), db::toParam(end.until)})) return;
    const ActorIDs actor = callerActorIDs(r);
    // The event's detail is the stored whole second as text, so a snooze given as a duration also
    // shows its absolute end.
    logEvent(tx, id, kEventSnoozed, actor.userID, actor.serviceAccountID, std::nullopt, rfc3339(end.until));
    respondIncident(w, r, tx, id);
    tx.commit();
  });
}

Handler handleIncidentUnsnooze(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    static constexpr std::string_view sql =
        "UPDATE incidents SET snoozed_until = NULL WHERE id = $1 AND resolved_at IS NULL";
    // An open incident that is not snoozed matches too, so repeating the call succeeds and records
    // another event.
    if (!updateOpenIncident(w, r, tx, id, sql, {db::toParam(id)})) return;
    const ActorIDs actor = callerActorIDs(r);
    logEvent(tx, id, kEventUnsnoozed, actor.userID, actor.serviceAccountID);
    tx.commit();
    noContent(w);
  });
}

Handler handleIncidentArchive(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    // Any status; archiving again stamps the time again.
    if (tx.exec("UPDATE incidents SET archived_at = $2 WHERE id = $1", id, nowUnix()) == 0)
      return respond(w, 404, errResp(kIncidentNotFound));
    const ActorIDs actor = callerActorIDs(r);
    logEvent(tx, id, kEventArchived, actor.userID, actor.serviceAccountID);
    respondIncident(w, r, tx, id);
    tx.commit();
  });
}

Handler handleIncidentUnarchive(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    // No condition on the status, so zero rows can only mean that the incident went away after
    // incidentIDParam saw it.
    if (tx.exec("UPDATE incidents SET archived_at = NULL WHERE id = $1", id) == 0)
      return respond(w, 404, errResp(kIncidentNotFound));
    const ActorIDs actor = callerActorIDs(r);
    logEvent(tx, id, kEventUnarchived, actor.userID, actor.serviceAccountID);
    tx.commit();
    noContent(w);
  });
}

Handler handleCreateNote(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    std::string content;
    bool pinned = false;
    if (decodeJSON(r, [&](JsonIn& in) {
          in.field("content", content);
          in.field("pinned", pinned);
        }))
      return respond(w, 400, errResp(kInvalidBody));
    // Blanks only are a note too; only nothing at all is refused.
    if (content.empty()) return respond(w, 400, errResp("content is required"));
    if (!incidentExists(w, r, tx, id)) return;

    // Filled once for both the insert and the answer. The author's name goes only into the answer;
    // the row keeps just the id.
    IncidentEvent e;
    e.IncidentID = id;
    e.Type = std::string(pinned ? kEventResolutionNote : kEventNote);
    e.Detail = content;
    e.CreatedAt = nowUnix();
    const identity::Caller* caller = identity::callerFromContext(r).first;
    if (caller->user) {
      e.UserID = caller->user->id;
      e.Username = caller->user->username;
    } else if (caller->sa) {
      e.ServiceAccountID = caller->sa->id;
      e.ServiceAccountName = caller->sa->name;
    }
    e.ID = tx.queryRow(
                 "INSERT INTO incident_events (incident_id, type, user_id, service_account_id, detail, created_at) "
                 "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                 id, e.Type, e.UserID, e.ServiceAccountID, content, e.CreatedAt)
               ->i64(0);
    // Commits before answering, since the answer is built from e and needs no further read. A 201
    // therefore stands for a stored note.
    tx.commit();
    respond(w, 201, e.toJSON());
  });
}

Handler handleDeleteNote(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    auto eventID = int64Param(r, "eventID");
    if (!eventID) return respond(w, 400, errResp("invalid note id"));
    // Only the author may take a note back; NULL never equals, so a missing
    // side of the actor matches nothing.
    const ActorIDs actor = callerActorIDs(r);
    // The incident_id condition ties the note to the incident whose team was checked, so a note id
    // from another incident matches nothing. The type condition keeps other timeline entries, such
    // as acknowledgements, from being deleted.
    const int64_t n = tx.exec(
        "DELETE FROM incident_events WHERE id = $1 AND incident_id = $2 "
        "AND type IN ('note', 'resolution_note') "
        "AND (user_id = $3 OR service_account_id = $4)",
        *eventID, id, actor.userID, actor.serviceAccountID);
    // A wrong id, another author's note and an entry of another type are not told apart.
    if (n == 0) return respond(w, 404, errResp("note not found"));
    tx.commit();
    noContent(w);
  });
}

}  // namespace mirvak::alerts
