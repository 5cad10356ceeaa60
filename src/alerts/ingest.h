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
};

// A webhook body, as read; other keys are ignored.
struct amPayload {
  std::string version;
  std::string status;
  std::string groupKey;
  LabelMap groupLabels;
  std::vector<amAlert> alerts;
};

// The outcome for one alert the upsert accepted, in body order.
struct ingested {
  int64_t id = 0;
  std::string name;            // its "alertname" label, empty when absent
  bool firing = false;         // the body says exactly "firing"
  bool newOccurrence = false;  // firing, and new, started later, or was resolved
  bool justResolved = false;   // not firing, existed, and was firing before
  bool deadman = false;        // a dead-man heartbeat: stored, never linked
};

// Runs the whole body in one transaction. Deadlocks and serialization
// failures are retried a few times; any other failure, and the last retry's,
// is thrown unchanged (nothing of the body is stored then).
void ingest(std::stop_token st, db::Pool& pool, int64_t integrationID, int64_t teamID,
            const NotifyConfig& nc, const amPayload& payload);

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
