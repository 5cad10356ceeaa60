#pragma once
// The webhook body decoder in its plainest form: the whole body parsed into
// one tree, then read field by field and alert by alert. decodePayload reads
// the body in one streaming pass instead, and must come to exactly the same
// result for every input: the same payload, or the same refusal. Header-only,
// so that the fuzz targets (which link nothing but the server's library)
// compare the two as well.
#include <optional>
#include <string>
#include <utility>

#include "alerts/intake.h"
#include "core/json.h"
#include "http/error.h"
#include "http/helpers.h"

namespace mirvak::test {

inline alerts::amPayload referenceDecodePayload(Request& r) {
  using alerts::amPayload;
  json::value body;
  if (decodeJSONValueLimit(r, body, alerts::kWebhookBodyLimit)) refuse(400, "invalid payload");
  amPayload p;
  if (body.is_null()) return p;
  if (!body.is_object()) refuse(400, "invalid payload");
  try {
    JsonIn in(body);
    in.field("version", p.version);
    in.field("status", p.status);
    in.field("groupKey", p.groupKey);
    in.field("groupLabels", p.groupLabels);
    if (json::value* list = body.get_object().if_contains("alerts"); list && !list->is_null()) {
      if (!list->is_array()) refuse(400, "invalid payload");
      const json::array& elements = list->get_array();
      for (size_t i = 0; i < elements.size(); ++i) p.alerts.push_back(alerts::alertFrom(elements[i], i));
    }
  } catch (const DecodeError&) {
    refuse(400, "invalid payload");
  }
  alerts::checkStorable(p);
  return p;
}

// Every field of a payload, in order, as one text.
inline std::string describePayload(const alerts::amPayload& p) {
  auto labels = [](const auto& m) {
    json::object o;
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  json::array list;
  for (const auto& a : p.alerts) {
    list.push_back(json::object{
        {"status", a.status},
        {"labels", labels(a.labels)},
        {"annotations", labels(a.annotations)},
        {"startsAt", a.startsAt},
        {"endsAt", a.endsAt ? json::value(*a.endsAt) : json::value(nullptr)},
        {"generatorURL", a.generatorURL},
        {"fingerprint", a.fingerprint},
        {"links", incidents::linksToJSON(a.links)},
    });
  }
  return json::serialize(json::object{
      {"version", p.version},
      {"status", p.status},
      {"groupKey", p.groupKey},
      {"groupLabels", labels(p.groupLabels)},
      {"alerts", std::move(list)},
  });
}

// What a decoder made of the request: "refused <status>: <message>" or the
// payload described. Any other exception passes on: neither decoder may
// throw one.
template <class Decode>
std::string decodeOutcome(Decode decode, Request& r) {
  try {
    return describePayload(decode(r));
  } catch (const ApiError& e) {
    return "refused " + std::to_string(e.status) + ": " + e.message;
  }
}

// Both outcomes of the request, the reference's first.
inline std::pair<std::string, std::string> bothOutcomes(Request& r) {
  return {decodeOutcome(referenceDecodePayload, r), decodeOutcome(alerts::decodePayload, r)};
}

}  // namespace mirvak::test
