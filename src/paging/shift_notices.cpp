#include "paging/shift_notices.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/log.h"
#include "core/metrics.h"
#include "core/time.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "outbox/outbox.h"
#include "paging/oncall.h"
#include "paging/rotation.h"

namespace mirvak::paging {

namespace {

constexpr int64_t kMaxLeadMinutes = 10080;  // a week, as the column allows
// Past the lead, how far a notice looks for the end of the shift it announces.
constexpr int64_t kShiftEndLookahead = 8 * 86400;

struct Team {
  int64_t id;
  std::string name;
};

std::vector<Team> allTeams(db::querier& q) {
  std::vector<Team> out;
  for (const db::Row& row : q.query("SELECT id, name FROM teams ORDER BY id")) {
    db::Cols c(row);
    Team& t = out.emplace_back();
    t.id = c.i64();
    t.name = c.text();
    c.done();
  }
  return out;
}

// The person's time on call from sh on: the ranges that follow without a
// break and keep the same person, whatever rule puts them there.
int64_t shiftEnd(const std::vector<Shift>& shifts, size_t i) {
  int64_t end = shifts[i].end;
  for (size_t j = i + 1; j < shifts.size() && shifts[j].start == end && shifts[j].who.userID == shifts[i].who.userID;
       ++j)
    end = shifts[j].end;
  return end;
}

// Times are shown in the zone of the rotation that puts the person on call,
// and in UTC for overrides and day entries, which have none.
const date::time_zone* zoneFor(const TeamSchedule& s, const OnCall& who) {
  if (who.source == kSourceRotation)
    for (const auto& r : s.rotations)
      if (r.id == who.sourceID)
        if (const auto* z = findZone(r.timeZone)) return z;
  return findZone("UTC");
}

}  // namespace

std::map<int64_t, int64_t> scheduleGapSeconds(db::querier& q, int64_t now) {
  std::map<int64_t, int64_t> out;
  const int64_t to = now + kGapHorizonSeconds;
  for (const Team& t : allTeams(q)) {
    const TeamSchedule s = loadTeamSchedule(q, t.id, now, to);
    int64_t total = 0;
    for (const auto& [a, b] : scheduleGaps(resolveShifts(s, now, to), now, to)) total += b - a;
    out[t.id] = total;
  }
  return out;
}

int64_t queueShiftNotices(db::Pool& pool, const NotifyConfig& nc, int64_t now) {
  const auto maxLead = db::single<std::optional<int64_t>>(
      db::expectRow(pool.queryRow("SELECT max(shift_notice_minutes) FROM users WHERE "
                                  "disabled_at IS NULL AND ntfy_topic <> ''"),
                    "longest notice lead"));
  if (!maxLead) return 0;  // nobody wants notices, or nobody can get them
  const int64_t lookahead = std::min(*maxLead, kMaxLeadMinutes) * 60;
  int64_t queued = 0;
  for (const Team& t : allTeams(pool)) {
    // From a second back, so that a shift already running shows as one that
    // started before now (and is never announced).
    const int64_t from = now - 1, to = now + lookahead + 1;
    const TeamSchedule s = loadTeamSchedule(pool, t.id, from, to + kShiftEndLookahead);
    const std::vector<Shift> shifts = resolveShifts(s, from, to + kShiftEndLookahead);
    for (size_t i = 0; i < shifts.size(); ++i) {
      const Shift& sh = shifts[i];
      if (sh.start < now || sh.start >= to) continue;
      // A person's second range in a row is the same shift.
      if (i > 0 && shifts[i - 1].end == sh.start && shifts[i - 1].who.userID == sh.who.userID) continue;
      try {
        db::Tx tx(pool);
        // A notice is no page: it goes to the person's first ntfy topic
        // method, whatever their rules for pages say.
        auto person = tx.queryRow(
            "SELECT m.id, m.address, u.shift_notice_minutes FROM users u CROSS JOIN LATERAL ("
            "SELECT id, address FROM contact_methods WHERE user_id = u.id AND kind = 'ntfy' AND address <> '' "
            "ORDER BY id LIMIT 1) m WHERE u.id = $1 AND u.disabled_at IS NULL AND u.shift_notice_minutes IS NOT NULL",
            sh.who.userID);
        if (!person) continue;
        db::Cols c(*person);
        const int64_t method = c.i64();
        const std::string topic = c.text();
        const int64_t lead = c.i64() * 60;
        c.done();
        if (sh.start - lead > now) continue;
        // The key decides: whoever inserts it sends the notice.
        if (!tx.queryRow("INSERT INTO shift_notices (team_id, user_id, shift_start, created_at) "
                         "VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING RETURNING 1",
                         t.id, sh.who.userID, sh.start, now))
          continue;
        const auto* zone = zoneFor(s, sh.who);
        const int64_t end = shiftEnd(shifts, i);
        const std::string message =
            fmt::format("On call for {} from {} until {}", t.name, localLabel(zone, sh.start), localLabel(zone, end));
        outbox::enqueueMessage(tx, sh.who.userID, method, topic, "shift", "On call for " + t.name, message);
        tx.commit();
        ++queued;
      } catch (const std::exception& e) {
        logf("schedule: shift notice for team {}: {}", t.id, e.what());
      }
    }
  }
  if (queued > 0) logf("schedule: queued {} shift notice(s)", queued);
  return queued;
}

ScheduleWorker::ScheduleWorker(std::shared_ptr<db::Pool> pool, NotifyConfig nc, std::chrono::milliseconds every)
    : pool_(pool),
      nc_(std::move(nc)),
      gaps_("schedule gaps", every,
            [this](std::stop_token, Trigger) { metrics::setScheduleGaps(scheduleGapSeconds(*pool_, nowUnix())); }),
      notices_(pool, kScheduleLockKey, "schedule", every, [this](std::stop_token, Trigger) {
        metrics::PassTimer timer("schedule");
        queueShiftNotices(*pool_, nc_, nowUnix());
      }) {}

ScheduleWorker::~ScheduleWorker() { stop(); }

void ScheduleWorker::start() {
  gaps_.start();
  if (!nc_.BaseURL.empty()) notices_.start();
}

void ScheduleWorker::stop() {
  notices_.stop();
  gaps_.stop();
}

std::unique_ptr<ScheduleWorker> StartScheduleWorker(std::shared_ptr<db::Pool> pool, NotifyConfig nc) {
  auto w = std::make_unique<ScheduleWorker>(std::move(pool), std::move(nc));
  w->start();
  return w;
}

Handler handleGetShiftNotice(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const auto me = identity::userFromContext(r);
    if (!me) refuse(403, "this endpoint is for human accounts only");
    const auto row = db::expectRow(pool->queryRow("SELECT shift_notice_minutes FROM users WHERE id = $1", me->id),
                                   "read notice lead");
    json::object out;
    if (auto m = db::single<std::optional<int64_t>>(row)) out["minutes"] = *m;
    else out["minutes"] = nullptr;
    respond(w, 200, out);
  };
}

Handler handleSetShiftNotice(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const auto me = identity::userFromContext(r);
    if (!me) refuse(403, "this endpoint is for human accounts only");
    bool present = false;
    std::optional<int64_t> minutes;
    decodeBody(r, [&](JsonIn& in) {
      present = in.has("minutes");
      try {
        in.field("minutes", minutes);
      } catch (const FieldError&) {
        throw;
      } catch (const DecodeError&) {
        refuse(400, "invalid minutes (expected 1 to 10080, or null for no notices)");
      }
    });
    if (!present) refuse(400, "minutes is required (null for no notices)");
    if (minutes && (*minutes < 1 || *minutes > kMaxLeadMinutes))
      refuse(400, "invalid minutes (expected 1 to 10080, or null for no notices)");
    pool->exec("UPDATE users SET shift_notice_minutes = $2 WHERE id = $1", me->id, minutes);
    json::object out;
    if (minutes) out["minutes"] = *minutes;
    else out["minutes"] = nullptr;
    respond(w, 200, out);
  };
}

}  // namespace mirvak::paging
