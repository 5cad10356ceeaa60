#pragma once
// The JSON answer and error conventions every handler uses.
#include <boost/json.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/error.h"
#include "http/error.h"
#include "http/request.h"

namespace mirvak {

// Writes status and the JSON of v (HTML-safe, with a final newline) with
// "Content-Type: application/json".
void respond(Response& w, int status, const json::value& v);
// {"error": message}
json::value errResp(std::string_view message);
// Logs "<method> <pattern>: <cause>" and answers 500 "internal error"; a
// database that cannot be reached answers 503 "service unavailable" instead.
void serverError(Response& w, const Request& r, std::string_view cause);
void serverError(Response& w, const Request& r, const std::exception& e);

// Decodes one JSON value of at most limit bytes from the body and hands it
// to fill (which reads fields with JsonIn and may throw DecodeError). What
// follows the first value is ignored. Returns the decoding error, if any.
using JsonFill = std::function<void(JsonIn&)>;
std::optional<std::string> decodeJSONLimit(Request& r, const JsonFill& fill, int64_t limit);
std::optional<std::string> decodeJSON(Request& r, const JsonFill& fill);  // 1 MiB
// The same for a body whose top-level value is not an object.
std::optional<std::string> decodeJSONValueLimit(Request& r, json::value& out, int64_t limit);

inline constexpr int64_t kDefaultBodyLimit = 1 << 20;

// Runs parser over the first JSON value of the body, by the rules every body
// decoder here follows: the value must end within the first limit bytes, and
// whatever follows it is never looked at. Parser has the interface of
// json::basic_parser: write_some(more, data, size, ec) and done(). Returns
// the decoding error, if any; on success the parser has seen the whole value.
template <class Parser>
std::optional<std::string> parseFirstValueWith(const Request& r, int64_t limit, Parser& p) {
  if (limit < 0) limit = 0;
  if (r.bodyTooLarge) return "http: request body too large";
  std::string_view body = r.body;
  bool overLimit = static_cast<uint64_t>(body.size()) > static_cast<uint64_t>(limit);
  std::string_view window = overLimit ? body.substr(0, static_cast<size_t>(limit)) : body;

  boost::system::error_code ec;
  p.write_some(true, window.data(), window.size(), ec);
  if (ec) return ec.message();
  if (!p.done()) {
    // More bytes could still complete the value, but the limit forbids them.
    if (overLimit) return "http: request body too large";
    bool blank = true;
    for (char c : window)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') blank = false;
    if (blank) return "EOF";
    // A value that only the end of the input completes, such as a bare number.
    p.write_some(false, nullptr, 0, ec);
    if (ec) return "unexpected EOF";
  }
  return std::nullopt;
}

// Throwing forms for handlers behind the route boundary (http/error.h).
// decodeBody refuses a body of the wrong shape with 400 options.invalid, and a
// text the decoding rule refuses (FieldError) with the field's own message.
struct DecodeOptions {
  int64_t limit = kDefaultBodyLimit;
  // A handler whose body must carry one field names it here ("name is
  // required"), so the refusal says what was expected.
  std::string_view invalid = "invalid request body";
};
void decodeBody(Request& r, const JsonFill& fill, const DecodeOptions& options = {});
// The one boolean field a body holds; refuses a missing or malformed one
// (or body) with 400 "<field> is required".
bool requiredFlag(Request& r, std::string_view field);
// The body's "name" with white space trimmed; refuses an empty one with 400
// "name is required".
std::string requiredName(std::string_view name);
// Answers 204 with no body: the one answer of a change that returns nothing.
void noContent(Response& w);
// An integer path parameter; refuses with 400 message when malformed.
int64_t idParam(const Request& r, std::string_view name, std::string_view message);
// The {teamID} path parameter; refuses with 400 "invalid team id".
int64_t teamIDParam(const Request& r);

// Keyset paging of a list ordered by a time column, then id: a cursor names
// the last row of a page as "<time>.<id>", and the next page starts after
// it, so rows that share a time are neither repeated nor skipped. A list
// answers the cursor of its last row in kNextCursorHeader only when more
// rows follow; clients pass it back unchanged as the "cursor" parameter.
struct PageCursor {
  int64_t at = 0;
  int64_t id = 0;
};
inline constexpr std::string_view kNextCursorHeader = "X-Next-Cursor";
// How many rows the whole list holds, where a list counts them.
inline constexpr std::string_view kTotalCountHeader = "X-Total-Count";
std::string formatCursor(const PageCursor& c);
// The "cursor" query parameter: nullopt when absent or empty; refuses with
// 400 "invalid cursor" when it is not of that form.
std::optional<PageCursor> cursorParam(const Request& r);

// Runs a write that a unique index may refuse (a name already taken); that
// refusal answers 409 with message, every other failure passes on.
template <class Write>
auto conflictOnDuplicate(std::string_view message, Write write) {
  try {
    return write();
  } catch (const db::Error& e) {
    if (db::isUniqueViolation(e)) refuse(409, std::string(message));
    throw;
  }
}

// Runs a write that a foreign key may refuse (the row it names is gone or
// never existed); that refusal answers status with message, every other
// failure passes on.
template <class Write>
auto refuseOnMissingReference(int status, std::string_view message, Write write) {
  try {
    return write();
  } catch (const db::Error& e) {
    if (db::isForeignKeyViolation(e)) refuse(status, std::string(message));
    throw;
  }
}

}  // namespace mirvak
