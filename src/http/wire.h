#pragma once
// The HTTP/1.1 message syntax the server needs beyond the parser, as pure
// functions: request-head checks, request-target decoding and the head of
// an answer. Nothing here touches a socket.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace mirvak {

bool iequals(std::string_view a, std::string_view b);
// The standard reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view reasonPhrase(int code);

// True when the last transfer coding of the fields' combined list is
// "chunked": only then does a request body end where its sender says.
bool endsInChunked(const std::vector<std::string_view>& fields);

// Whether the server can tell a request's length and host from its header
// fields: a Transfer-Encoding, when present, ends in chunked; there is at
// most one Host, and exactly one in HTTP/1.1.
bool requestHeadAcceptable(const Headers& h, bool http11);

struct DecodedTarget {
  std::string path;      // percent-decoded; "/" when the target has none
  std::string rawQuery;  // after "?", undecoded
};

// Reads the origin ("/a?b"), absolute ("http://h/a?b"), authority (CONNECT
// "h:443") and asterisk ("*") forms; nullopt for a target no server can
// accept (control characters, a broken escape, no form at all).
std::optional<DecodedTarget> decodeTarget(std::string_view method, std::string_view target);

struct HeadInput {
  bool http11 = true;
  bool keepAlive = true;  // the request allows the connection to stay
  bool headRequest = false;
  bool closeAfter = false;  // the server closes after this answer anyway
};

struct HeadPlan {
  bool closeAfter = false;  // the connection closes after this answer
  bool sendBody = true;     // res.body goes out after the head
};

// Writes into out the status line and header fields of res, then the blank
// line. Framing is the server's: the handler's Transfer-Encoding is dropped,
// and its Content-Length counts only where no body goes out (HEAD, 304).
// Header fields with invalid names are dropped, line breaks in values
// become spaces; a Date is added unless the handler set one.
HeadPlan buildResponseHead(std::string& out, const Response& res, const HeadInput& in);

// The whole answer when a request is refused before any handler sees it:
// plain text, and the connection closes.
std::string plainRefusal(int code);

}  // namespace mirvak
