/*
 * Turns raw request-head text into checked values and a response into the bytes of its head. On
 * the way in, one function judges the framing and Host fields and another splits a request target
 * into a decoded path and a raw query. On the way out, a status line, filtered header fields and
 * the server's own length, date and connection fields are appended to one string, and the returned
 * plan tells the caller whether to send the body and whether to close. The functions depend on
 * their arguments alone, except for a date text cached per thread.
 */
#include "http/wire.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace mirvak {

namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit, so callers must test the sign
// before combining digits.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A plus sign stays a plus, as only percent escapes are decoded. On false, out holds whatever was
// decoded before the broken escape and must not be used.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the sign is at 1 and 1 + 2 reaches the size
      // 3, so the escape is cut short.
      if (i + 2 >= in.size()) return false;
      int h = hexVal(in[i + 1]), l = hexVal(in[i + 2]);
      if (h < 0 || l < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Narrows the view without copying, so the result lives only as long as the text behind it.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(element) for each non-empty element of a comma-separated list.
template <class F>
void forEachListElement(std::string_view list, F&& f) {
  // "gzip, ,chunked" yields "gzip" and "chunked"; the blank element between the commas is skipped.
  // A comma inside a quoted string would split too.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trimBlanks(list.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// True when the comma-separated list holds the token (case-insensitively).
bool hasToken(std::string_view list, std::string_view token) {
  bool found = false;
  forEachListElement(list, [&](std::string_view item) { found = found || iequals(item, token); });
  return found;
}

bool validFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (char ch : n) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) continue;
    // strchr also matches the terminating NUL of its list, so a zero byte would pass without the
    // separate test.
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == 0) return false;
  }
  return true;
}

// The "Date" value, formatted at most once a second per thread.
std::string_view httpDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Being per thread, the cache needs no lock. The returned view points into buf, which a later
  // call on the same thread may overwrite, so callers copy it at once.
  thread_local time_t cachedAt = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  time_t now = time(nullptr);
  if (now != cachedAt) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    // Day and month names come from the fixed tables, so the process locale cannot change them.
    // The text is 29 characters for a four-digit year, well within buf.
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<size_t>(n) : 0;
    cachedAt = now;
  }
  return {buf, len};
}

void appendStatusLine(std::string& out, bool http11, int code) {
  out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  char num[8];
  int n = std::snprintf(num, sizeof num, "%03d", code);
  out.append(num, static_cast<size_t>(n));
  out.push_back(' ');
  std::string_view reason = reasonPhrase(code);
  if (reason.empty()) {
    // A code missing from the table still gets a reason: 418 becomes "HTTP/1.1 418 status code
    // 418".
    out.append("status code ").append(std::to_string(code));
  } else {
    out.append(reason);
  }
  out.append("\r\n");
}

// A line break left in a value would end the field early and let the rest be read as further
// header fields or as the body.
void appendSanitized(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

// The views point at string literals, so they stay valid for the life of the program.
std::string_view reasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 444:
      return "Connection Closed Without Response";
    case 451:
      return "Unavailable For Legal Reasons";
    case 499:
      return "Client Closed Request";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    case 599:
      return "Network Connect Timeout Error";
    default:
      return "";
  }
}

bool iequals(std::string_view a, std::string_view b) {
  // Equal sizes are needed before the loop, which indexes b with a's positions.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool endsInChunked(const std::vector<std::string_view>& fields) {
  // Kept across all fields, so "gzip" in one field and "chunked" in the next counts as ending in
  // chunked, while "chunked, gzip" does not. With no elements it stays empty and compares unequal.
  std::string_view last;
  for (std::string_view list : fields) forEachListElement(list, [&](std::string_view item) { last = item; });
  return iequals(last, "chunked");
}

bool requestHeadAcceptable(const Headers& h, bool http11) {
  // A body whose length cannot be told for certain could pass its bytes
  // off as a request of its own.
  auto codings = h.values("Transfer-Encoding");
  if (!codings.empty() && !endsInChunked(codings)) return false;
  size_t hosts = h.values("Host").size();
  // Two Host fields are refused even when they are equal; HTTP/1.0 may leave the field out.
  return hosts == 1 || (hosts == 0 && !http11);
}

std::optional<DecodedTarget> decodeTarget(std::string_view method, std::string_view t) {
  // Runs on the raw target before any form is chosen, so it covers the query and the authority as
  // well as the path.
  for (char c : t) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  DecodedTarget out;
  if (t == "*") {
    out.path = "*";
    return out;
  }
  std::string_view pathPart;
  if (!t.empty() && t[0] == '/') {
    pathPart = t;
  } else if (method == "CONNECT" && t.find('/') == std::string_view::npos) {
    return out;  // authority form: there is no path
  } else {
    // Absolute form: scheme "://" authority, then the path.
    size_t sep = t.find("://");
    // Text with no scheme separator, or with nothing before it, fits none of the forms.
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (size_t i = 0; i < sep; ++i) {
      char c = t[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    std::string_view rest = t.substr(sep + 3);
    size_t slash = rest.find_first_of("/?");
    pathPart = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  // The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?c"
  // gives the path "/a?b" and the query "c".
  size_t q = pathPart.find('?');
  std::string_view rawPath = pathPart.substr(0, q);
  if (q != std::string_view::npos) out.rawQuery.assign(pathPart.substr(q + 1));
  if (rawPath.empty()) {
    out.path = "/";
    return out;
  }
  if (!percentDecode(rawPath, out.path)) return std::nullopt;
  return out;
}

HeadPlan buildResponseHead(std::string& out, const Response& res, const HeadInput& in) {
  int code = res.statusOr200();
  // Statuses whose answer ends with its head, whatever the handler put into res.body.
  bool noBody = code / 100 == 1 || code == 204 || code == 304;
  bool closeAfter = in.closeAfter || !in.keepAlive;

  out.clear();
  appendStatusLine(out, in.http11, code);
  // A view into res.headers, held back until the loop is over because whether it counts depends on
  // the status and the method. The first non-empty value wins.
  std::string_view handlerLength;
  bool hasDate = false;
  bool handlerSaysClose = false;
  for (const auto& [name, value] : res.headers.all()) {
    if (!validFieldName(name)) continue;
    if (iequals(name, "content-length")) {
      if (handlerLength.empty()) handlerLength = value;
      continue;
    }
    // Framing is ours: the body always goes out whole with its length.
    if (iequals(name, "transfer-encoding")) continue;
    if (iequals(name, "date")) hasDate = true;
    // The handler's own Connection field is still written below; the flag makes the connection
    // really close and keeps a second "close" from being added.
    if (iequals(name, "connection") && hasToken(value, "close")) handlerSaysClose = true;
    out.append(name).append(": ");
    appendSanitized(out, value);
    out.append("\r\n");
  }
  closeAfter = closeAfter || handlerSaysClose;
  if (code / 100 == 1 || code == 204) {
    // These never carry a length.
  } else if (code == 304 || in.headRequest) {
    // A HEAD answer or a 304 may state the length a full answer would have, which the handler may
    // know without producing the body. Without one, HEAD falls back to the size of res.body, while
    // a 304 states no length.
    if (!handlerLength.empty()) {
      out.append("Content-Length: ");
      appendSanitized(out, handlerLength);
      out.append("\r\n");
    } else if (in.headRequest && !noBody) {
      out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
    }
  } else {
    out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
  }
  if (!hasDate) out.append("Date: ").append(httpDate()).append("\r\n");
  // Only departures from the version's default are announced: HTTP/1.1 stays open unless told
  // otherwise, HTTP/1.0 closes unless told otherwise.
  if (closeAfter && !handlerSaysClose && in.http11) out.append("Connection: close\r\n");
  if (!closeAfter && !in.http11) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  // The caller must obey both values, since the head just written already promises them to the
  // client.
  return {closeAfter, !in.headRequest && !noBody};
}

std::string plainRefusal(int code) {
  // For 400 the body is "400 Bad Request", so Content-Length is 15. It is built first because its
  // size goes into the head.
  std::string body = std::to_string(code) + " " + std::string(reasonPhrase(code));
  std::string out;
  appendStatusLine(out, true, code);
  out.append("Content-Type: text/plain; charset=utf-8\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\nDate: ")
      .append(httpDate())
      .append("\r\nConnection: close\r\n\r\n")
      .append(body);
  return out;
}

}  // namespace mirvak
