/*
 * Keeps heartbeat checks: team handlers create, list and delete them, a ping handler records what
 * a job reports, and a sweep opens incidents for checks that are late or failed. A check's status
 * is not stored; checkStatus works it out from the recorded ping times and the current time
 * wherever it is needed. A ping finds its check by the hash of its token, and a success also
 * resolves the open incident. Sweep and ping meet on the group key made from the check's id and on
 * the lock of its row.
 */
#include "maintenance/checks.h"

#include <fmt/format.h>

#include <charconv>

#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/team_action.h"
#include "incidents/lifecycle.h"
#include "paging/escalation.h"

namespace mirvak::maintenance {

namespace {

constexpr identity::TeamItem kCheckItem{"checkID", "invalid check id"};
// Counted in bytes, so a name in a non-Latin script reaches the limit with fewer characters.
constexpr size_t kMaxCheckName = 100;
// Both limits apply to the period and to the grace alike, through parseCheckDuration.
constexpr int64_t kMinCheckSeconds = 60;
constexpr int64_t kMaxCheckSeconds = 365 * 86400;

// scanCheck reads these columns in this order. The text ends in a space so that callers can append
// WHERE or ORDER BY. The token hash is not selected, so it cannot reach a reply through toJSON.
constexpr std::string_view kCheckColumns =
    "SELECT id, team_id, name, period_seconds, grace_seconds, created_at, last_ping_at, last_success_at, "
    "last_start_at, last_fail_at, last_exit_status, last_output FROM checks ";

struct Check {
  int64_t id = 0;
  int64_t teamID = 0;
  std::string name;
  CheckTimes times;
  int64_t createdAt = 0;
  std::optional<int64_t> lastPingAt;
  std::optional<int64_t> lastExitStatus;
  std::optional<std::string> lastOutput;

  // Built from the id, which ties an incident to its check whatever the name is. handlePing builds
  // the same text itself to find the incident, so the two must change together.
  std::string groupKey() const { return fmt::format("{}{}", kCheckGroupPrefix, id); }

  // The caller supplies now, so that the status of several checks can be judged at one instant.
  // Values not yet known appear as null and their keys stay present.
  json::object toJSON(int64_t now) const {
    auto optTime = [](const std::optional<int64_t>& t) { return t ? json::value(rfc3339(*t)) : json::value(nullptr); };
    return {{"id", id},
            {"team_id", teamID},
            {"name", name},
            {"period", formatCheckDuration(times.periodSeconds)},
            {"grace", formatCheckDuration(times.graceSeconds)},
            {"status", checkStatus(times, now)},
            {"last_ping_at", optTime(lastPingAt)},
            {"last_success_at", optTime(times.lastSuccessAt)},
            {"last_start_at", optTime(times.lastStartAt)},
            {"last_fail_at", optTime(times.lastFailAt)},
            {"last_exit_status", lastExitStatus ? json::value(*lastExitStatus) : json::value(nullptr)},
            {"last_output", lastOutput ? json::value(*lastOutput) : json::value(nullptr)},
            {"created_at", rfc3339(createdAt)}};
  }
};

Check scanCheck(const db::Row& row) {
  db::Cols c(row);
  Check k;
  // The period, the grace and three of the ping times go into the nested times, which is all that
  // checkStatus needs.
  c.into(k.id, k.teamID, k.name, k.times.periodSeconds, k.times.graceSeconds, k.createdAt, k.lastPingAt,
         k.times.lastSuccessAt, k.times.lastStartAt, k.times.lastFailAt, k.lastExitStatus, k.lastOutput);
  c.done();
  return k;
}

// The body kept as output: at most kMaxPingOutput bytes of valid UTF-8,
// without NUL (which no text column holds); anything else becomes U+FFFD.
std::string keptOutput(std::string_view body) {
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    const auto c = static_cast<unsigned char>(body[i]);
    // The lead byte gives the length of the sequence: 0x41 is 1, 0xC3 is 2, 0xE2 is 3, 0xF0 is 4.
    // A stray continuation byte such as 0x80 fits no pattern and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length is tested before the loop below reads the following bytes, so a sequence cut off
    // at the end of the body is not read past its end.
    bool valid = n > 0 && i + n <= body.size() && c != 0;
    for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(body[i + k]) & 0xC0) == 0x80;
    const std::string_view piece = valid ? body.substr(i, n) : std::string_view("\xEF\xBF\xBD");
    // Stops before a piece that would not fit whole, so the limit never splits a character; the
    // result may be a byte or more shorter than the limit.
    if (out.size() + piece.size() > kMaxPingOutput) break;
    out.append(piece);
    // After a bad byte only that byte is skipped, so good text behind it survives: 0xE2 followed
    // by "A" becomes U+FFFD and then "A".
    i += valid ? n : 1;
  }
  return out;
}

// One late or failed check: opens its incident unless it is covered.
bool openCheckIncident(std::stop_token st, db::Pool& pool, const NotifyConfig& nc, int64_t checkID, int64_t now) {
  db::Tx tx(pool, st);
  // FOR UPDATE holds the check's row until the transaction ends. A ping for the same check has to
  // update that row, so it waits and cannot slip in between the status test and the opening.
  static const std::string lockSQL = fmt::format("{}WHERE id = $1 FOR UPDATE", kCheckColumns);
  auto row = tx.queryRow(lockSQL, checkID);
  if (!row) return false;  // deleted meanwhile
  const Check k = scanCheck(*row);
  const std::string status = checkStatus(k.times, now);
  // The sweep chose this check from an earlier read without a lock; a ping since then may have
  // brought it back, so the status is judged again.
  if (status != "late" && status != "failed") return false;
  // This return comes before the opening and without a commit, so a later sweep considers the
  // check afresh.
  if (incidents::silenceCovered(tx, k.teamID, k.groupKey(), k.lastPingAt.value_or(k.createdAt))) return false;
  const std::string title = status == "failed" ? "Check " + k.name + " failed" : "Check " + k.name + " is late";
  incidents::NewIncident opening{
      .teamID = k.teamID, .groupKey = k.groupKey(), .title = title, .groupLabels = {{"check", k.name}}};
  paging::decideOpening(tx, opening, {.checkID = k.id, .at = now});
  const int64_t incidentID = incidents::openIncident(tx, opening, nc);
  std::string detail = status == "failed" ? "the last run failed" : "no success within its period and grace";
  // Zero is not worth mentioning. A start ping keeps the earlier exit status, so a late check may
  // show the status of the run before.
  if (k.lastExitStatus && *k.lastExitStatus != 0) detail += fmt::format(" (exit status {})", *k.lastExitStatus);
  // Written in the transaction that opens the incident, so the incident and its reason are stored
  // together or not at all.
  incidents::logEvent(tx, incidentID, incidents::kEventCheckDown, {.detail = detail});
  tx.commit();
  // Logged after the commit, so the line does not name an incident that was rolled back.
  logf("checks: {} is {}, opened incident {}", quote(clip(k.name)), status, incidentID);
  return true;
}

}  // namespace

std::string checkStatus(const CheckTimes& t, int64_t now) {
  // True when a exists and is strictly later than b, or b is absent; equal times do not count as
  // after.
  auto after = [](const std::optional<int64_t>& a, const std::optional<int64_t>& b) { return a && (!b || *a > *b); };
  // The latest of the three pings decides; a failure and a start of the same
  // second leave the failure standing.
  if (t.lastFailAt && !after(t.lastSuccessAt, t.lastFailAt) && !after(t.lastStartAt, t.lastFailAt)) return "failed";
  // A run in progress is measured from its start against the grace alone. With a grace of 3600 and
  // a start at 1000 it is "started" up to 4600 and "late" from 4601.
  if (after(t.lastStartAt, t.lastSuccessAt)) return now - *t.lastStartAt > t.graceSeconds ? "late" : "started";
  // Reached only when no ping of any kind is recorded, so a check that was never used stays "new"
  // and is not reported late.
  if (!t.lastSuccessAt) return "new";
  // With a period of 86400 and a grace of 3600, a success at 0 is "up" through 90000 and "late"
  // from 90001.
  return now - *t.lastSuccessAt > t.periodSeconds + t.graceSeconds ? "late" : "up";
}

// Accepts a whole number of days such as "7d", handled here, or whatever parseDuration reads. Both
// branches end in the same range test, so "0d" and "366d" give nullopt.
std::optional<int64_t> parseCheckDuration(std::string_view text) {
  text = trimSpace(text);
  int64_t seconds = 0;
  if (!text.empty() && text.back() == 'd') {
    const std::string_view digits = text.substr(0, text.size() - 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // from_chars stops at the first character that is not a digit, so p must have reached the end:
    // "1.5d" stops at the point and is refused.
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || seconds > kMaxCheckSeconds)
      return std::nullopt;
    seconds *= 86400;
  } else {
    auto d = parseDuration(text);
    // A duration with a fraction of a second is refused, not rounded.
    if (!d || *d % std::chrono::seconds(1) != Duration::zero()) return std::nullopt;
    seconds = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  }
  if (seconds < kMinCheckSeconds || seconds > kMaxCheckSeconds) return std::nullopt;
  return seconds;
}

std::string formatCheckDuration(int64_t seconds) {
  // Days are used only when they divide evenly: 86400 gives "1d", but 90000 gives "25h". Otherwise
  // zero parts are left out, so 5400 gives "1h30m".
  if (seconds % 86400 == 0) return fmt::format("{}d", seconds / 86400);
  std::string out;
  if (seconds >= 3600) out += fmt::format("{}h", seconds / 3600);
  if (seconds % 3600 >= 60) out += fmt::format("{}m", seconds % 3600 / 60);
  if (seconds % 60) out += fmt::format("{}s", seconds % 60);
  return out;
}

// Works in two passes: the first reads all checks and only collects ids, the second handles each
// id in a transaction of its own. Returns how many incidents were opened.
int64_t sweepChecks(std::stop_token st, db::Pool& pool, const NotifyConfig& nc, int64_t now) {
  std::vector<int64_t> ids;
  try {
    static const std::string sql = fmt::format("{}ORDER BY id", kCheckColumns);
    for (const db::Row& row : pool.query(sql)) {
      const Check k = scanCheck(row);
      const std::string status = checkStatus(k.times, now);
      if (status == "late" || status == "failed") ids.push_back(k.id);
    }
  } catch (const std::exception& e) {
    // A failed load ends this sweep with a log line and a count of 0; the exception does not reach
    // the caller.
    logf("checks: load: {}", e.what());
    return 0;
  }
  int64_t opened = 0;
  for (int64_t id : ids) {
    // A stop request is honoured between checks; incidents already opened stay committed and
    // counted.
    if (st.stop_requested()) break;
    // Caught per check, so one that fails does not keep the rest from being handled.
    try {
      if (openCheckIncident(st, pool, nc, id, now)) ++opened;
    } catch (const std::exception& e) {
      logf("checks: open incident for check {}: {}", id, e.what());
    }
  }
  return opened;
}

Handler handleListChecks(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::member, [](Request&, Response& w, identity::TeamAction& a) {
    static const std::string sql = fmt::format("{}WHERE team_id = $1 ORDER BY id", kCheckColumns);
    // Read once, before the loop, so that the whole list is judged at the same second.
    const int64_t now = nowUnix();
    json::array out;
    for (const db::Row& row : a.tx->query(sql, a.teamID)) out.emplace_back(scanCheck(row).toJSON(now));
    respond(w, 200, out);
  });
}

Handler handleCreateCheck(std::shared_ptr<db::Pool> pool, std::string publicBase) {
  return identity::teamAction(
      pool, identity::TeamAccess::owner, [publicBase](Request& r, Response& w, identity::TeamAction& a) {
        std::string name, period, grace;
        decodeBody(r, [&](JsonIn& j) {
          j.field("name", name);
          j.field("period", period);
          j.field("grace", grace);
        });
        name = requiredName(name);
        if (name.size() > kMaxCheckName) refuse(400, "name is too long");
        const auto periodSeconds = parseCheckDuration(period);
        if (!periodSeconds) refuse(400, "period must be a duration from 1m to 365d, as in 1d or 12h");
        // A missing or empty grace becomes one hour; the period has no such default.
        const auto graceSeconds = parseCheckDuration(grace.empty() ? "1h" : grace);
        if (!graceSeconds) refuse(400, "grace must be a duration from 1m to 365d, as in 1h or 30m");
        // Only the hash is stored, and the token itself appears just in the ping_url of this
        // reply. It cannot be read back later.
        const std::string token = randomToken();
        const int64_t id = conflictOnDuplicate("a check with that name already exists in this team", [&] {
          return db::single<int64_t>(db::expectRow(
              a.tx->queryRow(
                  "INSERT INTO checks (team_id, name, period_seconds, grace_seconds, token_hash, created_at) "
                  "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                  a.teamID, name, *periodSeconds, *graceSeconds, hashToken(token), nowUnix()),
              "insert check"));
        });
        static const std::string sql = fmt::format("{}WHERE id = $1", kCheckColumns);
        // The new row is read back through the common column list, so the reply has the same
        // fields as a list entry, plus ping_url.
        json::object out = scanCheck(db::expectRow(a.tx->queryRow(sql, id), "read check")).toJSON(nowUnix());
        out["ping_url"] = publicBase + "/ping/" + token;
        respond(w, 201, out);
      });
}

Handler handleDeleteCheck(std::shared_ptr<db::Pool> pool) {
  // The id and the team must both match, so an id belonging to another team deletes nothing.
  return identity::teamItemDelete(pool, kCheckItem, "DELETE FROM checks WHERE id = $1 AND team_id = $2",
                                  "check not found");
}

// There is no team check here: the token in the path is what identifies the check and permits the
// ping.
Handler handlePing(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const std::string_view what = r.param("kind");
    std::string kind = "success";
    std::optional<int64_t> exitStatus;
    if (what == "start") {
      kind = "start";
    } else if (what == "fail") {
      kind = "fail";
    } else if (!what.empty()) {
      int64_t n = -1;
      auto [p, ec] = std::from_chars(what.data(), what.data() + what.size(), n);
      // The whole text must be a number from 0 to 255; "3x", "-1" and "256" get a 404 before the
      // database is touched.
      if (ec != std::errc() || p != what.data() + what.size() || n < 0 || n > 255) {
        w.headers.set("Content-Type", "text/plain; charset=utf-8");
        return w.write(404, "not found\n");
      }
      // "0" counts as a success and "7" as a failure, and both are stored. A plain success or fail
      // ping carries no status and clears the stored one.
      exitStatus = n;
      if (n != 0) kind = "fail";
    }
    const int64_t now = nowUnix();
    // The body of a start ping is ignored, and the UPDATE then leaves the last run's output and
    // exit status in place.
    const std::optional<std::string> output =
        kind == "start" ? std::nullopt : std::optional<std::string>(keptOutput(r.body));
    try {
      db::Tx tx(*pool, r.cancel);
      // One UPDATE finds the check by token hash and sets last_ping_at plus the time of the one
      // kind received. The returned id and team are what the incident lookup below needs.
      auto row = tx.queryRow(
          "UPDATE checks SET last_ping_at = $2, "
          "last_success_at = CASE WHEN $3 = 'success' THEN $2 ELSE last_success_at END, "
          "last_start_at = CASE WHEN $3 = 'start' THEN $2 ELSE last_start_at END, "
          "last_fail_at = CASE WHEN $3 = 'fail' THEN $2 ELSE last_fail_at END, "
          "last_exit_status = CASE WHEN $3 = 'start' THEN last_exit_status ELSE $4 END, "
          "last_output = CASE WHEN $3 = 'start' THEN last_output ELSE $5 END "
          "WHERE token_hash = $1 RETURNING id, team_id",
          hashToken(r.param("token")), now, kind, exitStatus, output);
      if (!row) {
        metrics::pingReceived(kind, "unknown_token");
        w.headers.set("Content-Type", "text/plain; charset=utf-8");
        return w.write(404, "not found\n");
      }
      const auto [checkID, teamID] = db::columns<int64_t, int64_t>(std::move(*row));
      // A success is the recovery: the check's open incident resolves now.
      if (kind == "success")
        if (auto open = incidents::existingOpenIncident(tx, teamID, fmt::format("{}{}", kCheckGroupPrefix, checkID)))
          incidents::resolveIncident(tx, *open, {.source = incidents::ResolvedBy::recovery, .at = now});
      // The recorded success and the resolved incident become visible together.
      tx.commit();
    } catch (const Failure& e) {
      // Only an unavailable database is counted here; every Failure is passed on to the caller of
      // the handler.
      if (db::isUnavailable(e)) metrics::pingReceived(kind, "unavailable");
      throw;
    }
    // Counted after the commit, so a ping that was rolled back is not reported as recorded.
    metrics::pingReceived(kind, "recorded");
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.write(200, "OK\n");
  };
}

}  // namespace mirvak::maintenance
