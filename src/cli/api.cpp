/*
 * Carries the command line's requests to the server and turns the answers into JSON values or
 * CliErrors. An address goes through normalizeServerURL first, because request paths are appended
 * to it as plain text; useCredentials then sets the headers that later requests copy. send returns
 * an answer of whatever status, read judges it, and call joins the two. A caller that needs a
 * response header, such as a cookie, can use send and pass the same response to setCookieValue and
 * read.
 */
#include "cli/api.h"

#include <cctype>

#include "cli/error.h"
#include "core/strings.h"

namespace mirvak::cli {

namespace {

constexpr std::string_view kSessionCookie = "mirvak_session";

bool isScheme(std::string_view s, std::string_view scheme) {
  return s.size() > scheme.size() && toLower(s.substr(0, scheme.size())) == scheme;
}

}  // namespace

std::string normalizeServerURL(std::string_view typed) {
  std::string url(trimSpace(typed));
  if (url.empty()) usage("the server URL is empty");
  if (!isScheme(url, "http://") && !isScheme(url, "https://")) {
    if (url.find("://") != std::string::npos) usage("the server URL must begin with http:// or https://");
    url = "https://" + url;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  const size_t hostStart = url.find("://") + 3;
  const std::string_view rest = std::string_view(url).substr(hostStart);
  if (rest.empty()) usage("the server URL names no host");
  for (char c : rest) {
    // A '?' or '#' would turn the appended request path into a query or fragment. A path prefix is
    // allowed. The cast matters because isspace is undefined for negative char values.
    if (c == '?' || c == '#' || c == '@' || std::isspace(static_cast<unsigned char>(c)) ||
        static_cast<unsigned char>(c) < 0x20)
      usage("the server URL must be a plain address such as https://pager.example.com");
  }
  return url;
}

Api::Api(std::string server, std::chrono::milliseconds timeout)
    : server_(std::move(server)), timeout_(timeout), http_(std::make_unique<HttpClient>()) {}

void Api::useCredentials(const Credentials& c) {
  // Cleared first, so new credentials replace the old instead of adding a second header. When both
  // are set, the session wins over the API key.
  auth_.clear();
  if (!c.session.empty()) {
    auth_.emplace_back("Cookie", std::string(kSessionCookie) + "=" + c.session);
  } else {
    auth_.emplace_back("Authorization", "Bearer " + c.apiKey);
  }
}

HttpResponse Api::send(std::string_view method, const std::string& path, const std::optional<json::value>& body) {
  HttpHeaderList headers = auth_;
  headers.emplace_back("Accept", "application/json");
  // Declared outside the if because the request gets only a view of it. A body holding JSON null
  // is still sent, as the text "null"; an absent body sends neither text nor Content-Type.
  std::optional<std::string> text;
  if (body) {
    headers.emplace_back("Content-Type", "application/json");
    text = json::serialize(*body);
  }
  try {
    return http_->request(method, server_ + path, headers, text ? std::optional<std::string_view>(*text) : std::nullopt,
                          timeout_);
  } catch (const HttpFailure& e) {
    const char* why = e.kind == HttpFailure::Kind::timeout    ? "no answer in time"
                      : e.kind == HttpFailure::Kind::tooLarge ? "the answer is too large"
                                                              : "connection failed";
    throw CliError(kUnreachable, "cannot reach " + server_ + ": " + why);
  }
}

json::value Api::call(std::string_view method, const std::string& path, const std::optional<json::value>& body) {
  return read(send(method, path, body));
}

json::value Api::read(const HttpResponse& res) const {
  if (res.status >= 200 && res.status < 300) {
    // Success may come without a body, as with a 204; parsing the empty text would report it as a
    // wrong server.
    if (trimSpace(res.body).empty()) return nullptr;
    try {
      return json::parse(res.body);
    } catch (const std::exception&) {
      throw CliError(kRefused, server_ + " did not answer like a mirvak server (no JSON)");
    }
  }
  // Tested before the error text is read, so an expired sign-in has its own code and advice
  // whatever the body says.
  if (res.status == 401)
    throw CliError(kSignedOut, "not signed in, or the sign-in has expired: run mirvak login again");
  // Redirects land here too. A 409 with {"error":"taken"} reports "taken"; a 502 with an HTML page
  // reports "the server answered 502".
  std::string message = errorText(res);
  if (message.empty()) message = "the server answered " + std::to_string(res.status);
  throw CliError(kRefused, message);
}

std::string errorText(const HttpResponse& res) {
  try {
    json::value v = json::parse(res.body);
    if (v.is_object()) {
      if (auto* e = v.as_object().if_contains("error"); e && e->is_string()) return std::string(e->as_string());
    }
  } catch (const std::exception&) {
  }
  // Text that is not JSON, a value that is no object, and an "error" that is missing or not a
  // string all end here, leaving the wording to the caller.
  return "";
}

std::optional<std::string> setCookieValue(const HttpResponse& res, std::string_view name) {
  for (const auto& [k, v] : res.headers) {
    if (toLower(k) != "set-cookie") continue;
    std::string_view line = v;
    const std::string prefix = std::string(name) + "=";
    // Header names match in any case, cookie names exactly. The '=' in the prefix keeps "sid" from
    // matching "sid2=x".
    if (!hasPrefix(line, prefix)) continue;
    line.remove_prefix(prefix.size());
    // "sid=abc; Path=/" gives "abc"; without a ';' the whole rest is taken. An empty value returns
    // an empty string, not nullopt.
    return std::string(line.substr(0, line.find(';')));
  }
  return std::nullopt;
}

}  // namespace mirvak::cli
