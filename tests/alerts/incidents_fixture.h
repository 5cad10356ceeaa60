#pragma once
// Incidents, alerts and timeline events written straight into a fresh
// database, and the API driven through the real router with real keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest_fixture.h"

namespace mirvak::test {

using seed::AlertRow;
using seed::IncidentRow;

class IncidentsTest : public IngestTest {
 protected:
  int64_t incident(int64_t teamID, const IncidentRow& in) { return seed::incident(*db, teamID, in); }
  // A resolved incident, the usual shape of history.
  int64_t resolvedIncident(int64_t teamID, IncidentRow in) { return seed::resolvedIncident(*db, teamID, in); }
  int64_t alert(int64_t teamID, const AlertRow& a) { return seed::alert(*db, teamID, a); }
  void link(int64_t incidentID, int64_t alertID) { seed::link(*db, incidentID, alertID); }
  int64_t event(int64_t incidentID, const std::string& type, std::optional<int64_t> userID = std::nullopt,
                std::optional<std::string> detail = std::nullopt, int64_t createdAt = kT0) {
    return seed::event(*db, incidentID, type, userID, detail, createdAt);
  }

  // A service account with one key (team 0: instance scope); returns the
  // Bearer header and sets id.
  Header serviceAccount(const std::string& name, int64_t teamID, int64_t* id = nullptr) {
    const seed::Keyed sa = seed::serviceAccount(*db, name, teamID);
    if (id) *id = sa.id;
    return bearer(sa.key);
  }

  Response get(const std::string& target, const Header& who) { return test::as(router, who).get(target); }
  Response post(const std::string& target, const Header& who, const std::string& body = "") {
    return test::as(router, who).post(target, body);
  }
  Response del(const std::string& target, const Header& who) { return test::as(router, who).del(target); }

  static json::value parsed(const Response& w) { return json::parse(w.body); }
  // The texts of one key of every object in a JSON array answer.
  static std::vector<std::string> column(const Response& w, const std::string& key) {
    std::vector<std::string> out;
    const json::value list = json::parse(w.body);
    for (const auto& v : list.as_array()) {
      const auto& f = v.at(key);
      out.push_back(f.is_string() ? std::string(f.as_string()) : json::serialize(f));
    }
    return out;
  }
  static std::vector<std::string> keysOf(const json::value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
  }
};

}  // namespace mirvak::test
