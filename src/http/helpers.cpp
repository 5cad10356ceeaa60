#include "http/helpers.h"

#include "core/log.h"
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
  logf("{} {}: {}", quote(r.method), quote(r.pattern.empty() ? r.path : r.pattern), cause);
  respond(w, 500, errResp("internal error"));
}

void serverError(Response& w, const Request& r, const std::exception& e) {
  serverError(w, r, std::string_view(e.what()));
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

std::optional<int64_t> teamParam(Response& w, const Request& r) {
  auto id = parseInt64(r.param("teamID"));
  if (!id) respond(w, 400, errResp("invalid team id"));
  return id;
}

std::optional<int64_t> int64Param(const Request& r, std::string_view name) {
  return parseInt64(r.param(name));
}

}  // namespace mirvak
