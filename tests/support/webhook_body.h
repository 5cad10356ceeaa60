#pragma once
// Alertmanager webhook bodies built from a list of alerts, at fixed instants.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "support/seed.h"

namespace mirvak::test {

// Fixed occurrence starts used by the bodies.
inline constexpr int64_t kT0 = seed::kT0;  // 2026-03-01T10:00:00Z
inline constexpr int64_t kT1 = kT0 + 3600;
inline constexpr int64_t kT2 = kT0 + 7200;

// One alert of a webhook body.
struct AM {
  AM(std::string fp, std::string st = "firing", int64_t start = kT0)
      : fingerprint(std::move(fp)), status(std::move(st)), startsAt(start) {}
  std::string fingerprint;
  std::string status = "firing";
  int64_t startsAt = kT0;
  std::map<std::string, std::string> labels = {{"alertname", "HighLoad"}};
  std::optional<std::string> endsAt;  // raw text; absent gives the zero time
  bool sendFingerprint = true;        // false leaves the key out of the body
};

using seed::textObject;

inline std::string amBody(const std::string& groupKey, const std::vector<AM>& alerts,
                          const std::map<std::string, std::string>& groupLabels = {{"alertname", "HighLoad"}}) {
  json::array list;
  for (const auto& a : alerts) {
    json::object o;
    o["status"] = a.status;
    o["labels"] = textObject(a.labels);
    o["annotations"] = json::object{{"summary", "load is high"}};
    o["startsAt"] = rfc3339(a.startsAt);
    o["endsAt"] = a.endsAt.value_or("0001-01-01T00:00:00Z");
    o["generatorURL"] = "http://prometheus.example/graph";
    if (a.sendFingerprint) o["fingerprint"] = a.fingerprint;
    list.emplace_back(std::move(o));
  }
  json::object body;
  body["version"] = "4";
  body["status"] = "firing";
  body["receiver"] = "mirvak";
  body["groupKey"] = groupKey;
  body["groupLabels"] = textObject(groupLabels);
  body["alerts"] = std::move(list);
  return json::serialize(body);
}

}  // namespace mirvak::test
