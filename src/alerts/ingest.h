#pragma once
// Ingestion: one decoded webhook body becomes stored state in one
// transaction. Alerts are upserted under an ordering guard, the body's firing
// alerts join the open incident of their group (or open one), resolved alerts
// are recorded on their incidents, and every touched incident's severity and
// settlement are re-evaluated before commit.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "db/db.h"
#include "incidents/deadman.h"
#include "incidents/store.h"

namespace mirvak::alerts {

using incidents::LabelMap;

// The integration a key names, and through it the owning team.
struct alertSource {
  int64_t integrationID = 0;
  int64_t teamID = 0;
};

// The Unix time of 0001-01-01T00:00:00Z, the zero time senders use for
// "no time" (an absent startsAt decodes to it as well).
inline constexpr int64_t kZeroTime = -62135596800;

// One alert of a webhook body, as read.
struct amAlert {
  std::string status;
  LabelMap labels;
  LabelMap annotations;
  int64_t startsAt = kZeroTime;
  std::optional<int64_t> endsAt;  // absent for the zero time (year 1 or earlier)
  std::string generatorURL;
  std::string fingerprint;
  std::vector<incidents::AlertLink> links;  // the last sender's word, like the rest
};

// A webhook body, as read; other keys are ignored.
struct amPayload {
  std::string version;
  std::string status;
  std::string groupKey;
  LabelMap groupLabels;
  std::vector<amAlert> alerts;
};

// --- Planning: what a body does, decided without the database -------------------

// The body's distinct fingerprints in byte order: the order its stored rows
// are locked and written in (concurrent bodies lock shared alerts in one
// global order and wait for each other instead of deadlocking). The views
// point into the body.
std::vector<std::string_view> lockOrder(const std::vector<amAlert>& alerts);

// The stored row of one fingerprint, as the lock read it.
struct StoredAlert {
  int64_t id = 0;
  bool firing = false;  // otherwise "resolved"
  int64_t startsAt = 0;
  bool byDeadman = false;  // resolved by the dead-man mechanism
};

// One row the upsert writes: its fingerprint (a position in the lock order)
// and the body's first and last accepted alerts of it (the name stays as
// first stored; the rest is the last word).
struct AlertWrite {
  uint32_t fingerprint = 0;
  uint32_t first = 0;  // positions in the body
  uint32_t last = 0;
  // A stored row that a "firing" alert of the body brought out of the
  // archive before a later one resolved it again.
  bool unarchive = false;
};

// The incident the body's firing alerts join: the team's open incident of
// the key, or, when none is open and some alert fires anew, one opened now.
struct GroupPlan {
  std::string key;    // the body's groupKey, or "groupless:" + the first firing alert's name
  std::string title;  // of an incident opened for it
  bool mayOpen = false;
  uint32_t firstFiring = 0;  // the body position of the alert that names it
};

// Every write of one body, by fingerprint (positions in the lock order),
// decided in body order under the ordering guard: a later occurrence always
// wins; for the same one, a "firing" re-send does not bring back a resolved
// alert unless the dead-man mechanism resolved it. Heartbeats (alerts a
// switch matches) are stored but join no incident. Which incidents the
// resolved alerts touch is known only once their events are recorded.
struct IngestPlan {
  std::vector<AlertWrite> writes;     // in lock order
  std::optional<GroupPlan> group;     // none when no alert of the body fires
  std::vector<uint32_t> links;        // firing alerts for the group's incident, body order, each once
  std::vector<uint32_t> firingAtEnd;  // those of links whose last word in the body fires
  std::vector<uint32_t> resolved;     // alerts that stopped firing, body order (alert_resolved each)
};

// stored holds the lock's rows by position in order (nullopt: no row yet).
IngestPlan planIngest(const amPayload& payload, const std::vector<std::string_view>& order,
                      const std::vector<std::optional<StoredAlert>>& stored, const incidents::deadmanSet& switches);

// --- Applying -------------------------------------------------------------------

// Runs the whole body in one transaction. Deadlocks and serialization
// failures are retried a few times; any other failure, and the last retry's,
// is thrown unchanged (nothing of the body is stored then).
void ingest(std::stop_token st, db::Pool& pool, int64_t integrationID, int64_t teamID, const NotifyConfig& nc,
            const amPayload& payload);

// Why an ingestion failed, as the sender needs to know it.
enum class IngestFailure {
  content,    // the database refused the body's data (SQLSTATE class 22, 23 or 54)
  transient,  // an outage: the link lost or refused, the server shutting down or out of
              // connections, a serialization failure, a deadlock, a lock time-out, the
              // statement cancelled at the deadline; the same body may well pass later
  fault,      // anything else, a broken invariant above all: a fault of this server,
              // which a re-sent body would meet again
};
IngestFailure classifyIngestFailure(const std::exception& e);
// A deadlock or serialization failure: the transaction may simply be rerun.
bool isRetryable(const std::exception& e);

}  // namespace mirvak::alerts
