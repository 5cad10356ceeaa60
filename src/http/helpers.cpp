#include "http/helpers.h"

#include "core/log.h"
#include "db/db.h"
#include "http/error.h"
#include "core/strings.h"

namespace mirvak {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parses the first JSON value of the body. The value must end within the
// first limit bytes; whatever follows it is never looked at.
std::optional<std::string> parseFirstValue(const Request& r, int64_t limit, json::value& out) {
  if (limit < 0) limit = 0;
  if (r.bodyTooLarge) return "http: request body too large";
  std::string_view body = r.body;
  bool overLimit = static_cast<uint64_t>(body.size()) > static_cast<uint64_t>(limit);
  std::string_view window = overLimit ? body.substr(0, static_cast<size_t>(limit)) : body;

  json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(window.data(), window.size(), ec);
  if (ec) return ec.message();
  if (!p.done()) {
    // More bytes could still complete the value, but the limit forbids them.
    if (overLimit) return "http: request body too large";
    bool blank = true;
    for (char c : window)
      if (!isJSONSpace(c)) blank = false;
    if (blank) return "EOF";
    // A value that only the end of the input completes, such as a bare number.
    p.finish(ec);
    if (ec) return "unexpected EOF";
  }
  out = p.release();
  return std::nullopt;
}

}  // namespace

void respond(Response& w, int status, const json::value& v) {
  w.headers.set("Content-Type", "application/json");
  w.status = status;
  w.body = jsonEncode(v);
  w.body.push_back('\n');
}

json::value errResp(std::string_view message) { return json::object{{"error", message}}; }

void serverError(Response& w, const Request& r, std::string_view cause) {
  // The method and an unmatched path are the client's own text: clipped.
  logf("{} {}: {}", quote(clip(r.method)), quote(clip(r.pattern.empty() ? r.path : r.pattern)), cause);
  respond(w, 500, errResp("internal error"));
}

void serverError(Response& w, const Request& r, const std::exception& e) {
  // A request given up on (its client went away or its deadline passed)
  // fails wherever it was; that is not a fault of ours, and it is counted
  // with the outages rather than as an internal error.
  if (db::isUnavailable(e) || r.cancel.stop_requested()) {
    logf("{} {}: {}", quote(clip(r.method)), quote(clip(r.pattern.empty() ? r.path : r.pattern)), e.what());
    respond(w, 503, errResp("service unavailable"));
    return;
  }
  serverError(w, r, std::string_view(e.what()));
}

void answerRefusal(Response& w, const ApiError& e) {
  json::object body;
  body["error"] = e.message;
  for (const auto& kv : e.extra) body[kv.key()] = kv.value();
  for (const auto& [k, v] : e.headers) w.headers.set(k, v);
  respond(w, e.status, body);
}

Handler withErrorBoundary(Handler h) {
  return [h = std::move(h)](Request& r, Response& w) {
    try {
      h(r, w);
    } catch (const ApiError& e) {
      answerRefusal(w, e);
    } catch (const Failure& e) {
      serverError(w, r, e);
    }
  };
}

void decodeBody(Request& r, const JsonFill& fill, int64_t limit) {
  json::value v;
  if (parseFirstValue(r, limit, v)) refuse(400, "invalid request body");
  if (v.is_null()) return;
  if (!v.is_object()) refuse(400, "invalid request body");
  try {
    JsonIn in(v, /*textRule=*/true);
    fill(in);
  } catch (const FieldError& e) {
    refuse(400, e.what());
  } catch (const DecodeError&) {
    refuse(400, "invalid request body");
  }
}

int64_t idParam(const Request& r, std::string_view name, std::string_view message) {
  auto id = parseInt64(r.param(name));
  if (!id) refuse(400, std::string(message));
  return *id;
}

int64_t teamIDParam(const Request& r) { return idParam(r, "teamID", "invalid team id"); }

std::optional<std::string> decodeJSONValueLimit(Request& r, json::value& out, int64_t limit) {
  return parseFirstValue(r, limit, out);
}

std::optional<std::string> decodeJSONLimit(Request& r, const JsonFill& fill, int64_t limit) {
  json::value v;
  if (auto err = parseFirstValue(r, limit, v)) return err;
  // A top-level null fills nothing, as it would for any other target.
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return "json: body is not an object";
  try {
    JsonIn in(v);
    fill(in);
  } catch (const DecodeError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> decodeJSON(Request& r, const JsonFill& fill) {
  return decodeJSONLimit(r, fill, kDefaultBodyLimit);
}



}  // namespace mirvak
