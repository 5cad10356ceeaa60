#include "http/helpers.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/strings.h"
#include "db/db.h"
#include "http/encoding.h"
#include "http/error.h"

namespace mirvak {

namespace {

// json::stream_parser seen through json::basic_parser's interface.
struct TreeParser {
  json::stream_parser p;
  void write_some(bool more, const char* data, size_t size, boost::system::error_code& ec) {
    if (more) p.write_some(data, size, ec);
    else p.finish(ec);
  }
  bool done() const { return p.done(); }
};

// Parses the first JSON value of the body into out.
std::optional<std::string> parseFirstValue(const Request& r, int64_t limit, json::value& out) {
  TreeParser p;
  if (auto err = parseFirstValueWith(r, limit, p)) return err;
  out = p.p.release();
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

namespace {

constexpr size_t kCompressAbove = 1024;

// A JSON answer of more than a few packets goes gzipped to a client that
// takes gzip: lists are most of what the console loads, and JSON shrinks to
// a fifth or less. Smaller ones are not worth the work. Whether compressed
// or not, such an answer says that it depends on Accept-Encoding, so that
// no cache hands the gzipped form to a client that did not ask for it.
void compressJSON(const Request& r, Response& w) {
  if (w.body.size() <= kCompressAbove || w.headers.get("Content-Type") != "application/json" ||
      w.headers.find("Content-Encoding"))
    return;
  const std::string_view vary = w.headers.get("Vary");
  if (vary.empty()) w.headers.set("Vary", "Accept-Encoding");
  else if (vary.find("Accept-Encoding") == std::string_view::npos)
    w.headers.set("Vary", std::string(vary) + ", Accept-Encoding");
  auto accept = r.headers.find("Accept-Encoding");
  if (!accept || acceptance(*accept, "gzip") <= 0) return;
  w.body = gzip(w.body);
  w.headers.set("Content-Encoding", "gzip");
}

}  // namespace

Handler withErrorBoundary(Handler h) {
  return [h = std::move(h)](Request& r, Response& w) {
    try {
      h(r, w);
    } catch (const ApiError& e) {
      answerRefusal(w, e);
    } catch (const Failure& e) {
      serverError(w, r, e);
    } catch (const BrokenInvariant& e) {
      // 500 whatever else holds (a request given up on included): the
      // same request would meet the same fault again.
      serverError(w, r, std::string_view(e.what()));
    }
    compressJSON(r, w);
  };
}

void decodeBody(Request& r, const JsonFill& fill, const DecodeOptions& options) {
  const std::string invalid(options.invalid);
  json::value v;
  if (parseFirstValue(r, options.limit, v)) refuse(400, invalid);
  if (v.is_null()) return;
  if (!v.is_object()) refuse(400, invalid);
  try {
    JsonIn in(v, /*textRule=*/true);
    fill(in);
  } catch (const FieldError& e) {
    refuse(400, e.what());
  } catch (const DecodeError&) {
    refuse(400, invalid);
  }
}

void noContent(Response& w) { w.write(204, ""); }

bool requiredFlag(Request& r, std::string_view field) {
  const std::string required = fmt::format("{} is required", field);
  std::optional<bool> flag;
  decodeBody(r, [&](JsonIn& in) { in.field(field, flag); }, {.invalid = required});
  if (!flag) refuse(400, required);
  return *flag;
}

std::string requiredName(std::string_view name) {
  std::string out(trimSpace(name));
  if (out.empty()) refuse(400, "name is required");
  return out;
}

int64_t idParam(const Request& r, std::string_view name, std::string_view message) {
  auto id = parseInt64(r.param(name));
  if (!id) refuse(400, std::string(message));
  return *id;
}

int64_t teamIDParam(const Request& r) { return idParam(r, "teamID", "invalid team id"); }

std::string formatCursor(const PageCursor& c) { return std::to_string(c.at) + "." + std::to_string(c.id); }

std::optional<PageCursor> cursorParam(const Request& r) {
  const std::string text = r.query("cursor");
  if (text.empty()) return std::nullopt;
  const size_t dot = text.find('.');
  std::optional<int64_t> at, id;
  if (dot != std::string::npos) {
    at = parseInt64(std::string_view(text).substr(0, dot));
    id = parseInt64(std::string_view(text).substr(dot + 1));
  }
  if (!at || !id) refuse(400, "invalid cursor");
  return PageCursor{*at, *id};
}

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
