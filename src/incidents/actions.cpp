/*
 * Carries out what people and service accounts do to an incident: acknowledge, resolve, assign,
 * snooze, archive, and write or delete notes. incidentAction opens the transaction and checks that
 * the incident belongs to one of the caller's teams; the body then calls a lifecycle routine,
 * answers and commits. A routine that returns false changed nothing, and the handler turns that
 * into a refusal or, for a repeated acknowledgement, a normal answer.
 */
#include <chrono>
#include <limits>

#include "core/duration.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/time.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "incidents/api.h"
#include "incidents/lifecycle.h"

namespace mirvak::incidents {

namespace {

constexpr std::string_view kIncidentNotFound = "incident not found";
constexpr std::string_view kIncidentResolved = "incident is resolved";

using ActionBody = std::function<void(Request&, Response&, db::Tx&, int64_t incidentID)>;

// Runs one action on a visible incident inside its own transaction, so the
// change and its timeline event commit together; a refusal thrown on the way
// rolls everything back. The body answers and commits.
Handler incidentAction(std::shared_ptr<db::Pool> pool, ActionBody body) {
  // The transaction starts before the id is read, because the visibility check runs in it. A body
  // that returns without committing leaves nothing behind.
  return [pool, body = std::move(body)](Request& r, Response& w) {
    db::Tx tx(*pool, r.cancel);
    body(r, w, tx, incidentIDParam(r, tx));
  };
}

// Whole seconds of the snooze end; refuses a body that names none in the future.
int64_t snoozeEndFrom(const std::string& until, const std::string& duration) {
  using namespace std::chrono;
  // Nanoseconds, because durations can be finer than the whole seconds that until is parsed to.
  const int64_t nowNs = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  __int128 endNs = 0;
  int64_t endSec = 0;
  // until wins when both are sent; duration is then not even parsed.
  if (!until.empty()) {
    auto t = parseRFC3339(until);
    if (!t) refuse(400, "invalid until (expected RFC3339)");
    endSec = *t;
    endNs = static_cast<__int128>(*t) * 1'000'000'000;
  } else {
    if (duration.empty()) refuse(400, "until or duration is required");
    auto d = parseDuration(duration);
    if (!d) refuse(400, "invalid duration");
    // Wider than 64 bits: a duration near the type's limit must not wrap.
    endNs = static_cast<__int128>(nowNs) + d->count();
    __int128 s = endNs / 1'000'000'000;
    // Division truncates toward zero, so a negative end with a remainder is moved down one: -1.5 s
    // gives -1 and then -2. A positive end needs no step: now 100.9 s plus 1 s is 101.9 s, stored
    // as 101.
    if (endNs < 0 && endNs % 1'000'000'000 != 0) --s;
    endSec = static_cast<int64_t>(s);
  }
  // Compared in nanoseconds, so at 100.4 s an until of 100 is refused and one of 101 passes.
  if (endNs <= nowNs) refuse(400, "snooze must end in the future");
  return endSec;
}

}  // namespace

// --- Shared routines ------------------------------------------------------------

ActorIDs callerActorIDs(const Request& r) {
  // At most one side is set, the user's or the service account's; without a caller both stay
  // empty.
  if (!r.caller) return {};
  if (r.caller->user) return {r.caller->user->id, std::nullopt};
  if (r.caller->sa) return {std::nullopt, r.caller->sa->id};
  return {};
}

int64_t incidentIDParam(const Request& r, db::querier& q) {
  const int64_t id = idParam(r, "id", "invalid incident id");
  incidentExists(r, q, id);
  return id;
}

// An incident of a team the caller is not in answers the same 404 as one that does not exist.
void incidentExists(const Request& r, db::querier& q, int64_t incidentID) {
  if (!q.queryRow("SELECT 1 FROM incidents WHERE id = $1 AND team_id = ANY($2::bigint[])", incidentID,
                  identity::callerTeamIDs(r)))
    refuse(404, std::string(kIncidentNotFound));
}

// Called after a lifecycle routine returned false, to say why: 404 if the incident is gone or out
// of view, otherwise 409. It throws either way, so callers need no return after it.
void refuseNotOpen(const Request& r, db::querier& q, int64_t incidentID) {
  incidentExists(r, q, incidentID);
  refuse(409, std::string(kIncidentResolved));
}

// Pass the action's own transaction: the answer then shows the change before it is committed.
void respondIncident(Response& w, db::querier& q, int64_t incidentID) {
  auto inc = fetchIncident(q, incidentID);
  if (!inc) refuse(404, std::string(kIncidentNotFound));
  respond(w, 200, inc->toJSON());
}

// --- Handlers -------------------------------------------------------------------

namespace {

// Takes back an acknowledgement or a snooze of an open incident; answers 204.
Handler openIncidentUndo(std::shared_ptr<db::Pool> pool, bool (*undo)(db::querier&, int64_t, ActorIDs)) {
  // undo is a plain function pointer, so one handler serves both unacknowledge and unsnooze.
  return incidentAction(pool, [undo](Request& r, Response& w, db::Tx& tx, int64_t id) {
    if (!undo(tx, id, callerActorIDs(r))) refuseNotOpen(r, tx, id);
    tx.commit();
    noContent(w);
  });
}

}  // namespace

// Repeating the request answers 200 with the incident as it stands. That path wrote nothing, so it
// ends without a commit.
Handler handleIncidentAcknowledge(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    if (acknowledgeIncident(tx, id, callerActorIDs(r))) {
      respondIncident(w, tx, id);
      return tx.commit();
    }
    // Already acknowledged is not an error: the first acknowledger stays.
    auto inc = fetchIncident(tx, id);
    if (!inc) refuse(404, std::string(kIncidentNotFound));
    // Separates the two reasons for a false above: resolved is a conflict, while anything else
    // counts as already acknowledged.
    if (inc->Status == "resolved") refuse(409, std::string(kIncidentResolved));
    respond(w, 200, inc->toJSON());
  });
}

Handler handleIncidentUnacknowledge(std::shared_ptr<db::Pool> pool) {
  return openIncidentUndo(pool, unacknowledgeIncident);
}

Handler handleIncidentResolve(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    // An oversized body goes to decodeBody even when r.body is blank, so it is not mistaken for a
    // resolve without text.
    std::string resolution;
    // An empty body is a resolve without a resolution text.
    if (r.bodyTooLarge || !trimSpace(r.body).empty())
      decodeBody(r, [&](JsonIn& in) { in.field("resolution", resolution); });
    const Resolution how{
        .source = ResolvedBy::person, .by = callerActorIDs(r), .note = std::string(trimSpace(resolution))};
    if (!resolveIncident(tx, id, how)) refuseNotOpen(r, tx, id);
    respondIncident(w, tx, id);
    tx.commit();
  });
}

Handler handleIncidentAssign(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    int64_t userID = 0;
    decodeBody(r, [&](JsonIn& in) { in.field("user_id", userID); });
    // 0 also covers a user_id that was not sent.
    if (userID == 0) refuse(400, "user_id is required");
    if (!tx.queryRow("SELECT 1 FROM users WHERE id = $1", userID)) refuse(404, "user not found");
    if (!assignIncident(tx, id, userID, callerActorIDs(r))) refuseNotOpen(r, tx, id);
    respondIncident(w, tx, id);
    tx.commit();
  });
}

Handler handleIncidentSnooze(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    std::string until, duration;
    decodeBody(r, [&](JsonIn& in) {
      in.field("until", until);
      in.field("duration", duration);
    });
    // The end is worked out first, so a bad time is refused with 400 before the incident is
    // touched.
    if (!snoozeIncident(tx, id, snoozeEndFrom(until, duration), callerActorIDs(r))) refuseNotOpen(r, tx, id);
    respondIncident(w, tx, id);
    tx.commit();
  });
}

Handler handleIncidentUnsnooze(std::shared_ptr<db::Pool> pool) { return openIncidentUndo(pool, unsnoozeIncident); }

Handler handleIncidentArchive(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    // Answers 404 directly instead of going through refuseNotOpen, whose 409 would be wrong here:
    // being resolved is no reason to refuse archiving.
    if (!archiveIncident(tx, id, callerActorIDs(r))) refuse(404, std::string(kIncidentNotFound));
    respondIncident(w, tx, id);
    tx.commit();
  });
}

Handler handleIncidentUnarchive(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    if (!unarchiveIncident(tx, id, callerActorIDs(r))) refuse(404, std::string(kIncidentNotFound));
    tx.commit();
    noContent(w);
  });
}

// Stores a note as a timeline event and answers with an event built here instead of reading the
// row back.
Handler handleCreateNote(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    std::string content;
    bool pinned = false;
    decodeBody(r, [&](JsonIn& in) {
      in.field("content", content);
      in.field("pinned", pinned);
    });
    // Blanks only are a note too; only nothing at all is refused.
    if (content.empty()) refuse(400, "content is required");

    IncidentEvent e;
    e.IncidentID = id;
    // Pinning is expressed through the event type; there is no separate flag on the event.
    e.Type = std::string(pinned ? kEventResolutionNote : kEventNote);
    e.Detail = content;
    // Taken once and passed to logEvent too, so the answer and the stored row carry the same time.
    e.CreatedAt = nowUnix();
    // The names go into the answer, while logEvent is given just the ids.
    if (r.caller && r.caller->user) {
      e.UserID = r.caller->user->id;
      e.Username = r.caller->user->username;
    } else if (r.caller && r.caller->sa) {
      e.ServiceAccountID = r.caller->sa->id;
      e.ServiceAccountName = r.caller->sa->name;
    }
    // The id exists once the row is written, so it is filled in last.
    e.ID = logEvent(tx, id, e.Type, {.who = {e.UserID, e.ServiceAccountID}, .detail = content, .at = e.CreatedAt});
    tx.commit();
    respond(w, 201, e.toJSON());
  });
}

Handler handleDeleteNote(std::shared_ptr<db::Pool> pool) {
  return incidentAction(pool, [](Request& r, Response& w, db::Tx& tx, int64_t id) {
    const int64_t eventID = idParam(r, "eventID", "invalid note id");
    // Only the author may take a note back; NULL never equals, so a missing
    // side of the actor matches nothing.
    const ActorIDs actor = callerActorIDs(r);
    // The type list keeps the rest of the timeline from being deleted this way, and incident_id
    // ties the note to the incident whose visibility was checked. For user 5, $3 is 5 and $4 is
    // NULL, so a note by service account 5 does not match.
    const int64_t n = tx.exec(
        "DELETE FROM incident_events WHERE id = $1 AND incident_id = $2 "
        "AND type IN ('note', 'resolution_note') "
        "AND (user_id = $3 OR service_account_id = $4)",
        eventID, id, actor.userID, actor.serviceAccountID);
    // One answer for a missing note, someone else's note and an event that is no note.
    if (n == 0) refuse(404, "note not found");
    tx.commit();
    noContent(w);
  });
}

}  // namespace mirvak::incidents
