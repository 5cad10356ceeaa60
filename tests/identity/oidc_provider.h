#pragma once
// The sign-on tests' identity provider (tests/oidc/provider.mjs on node) as a
// child process on a loopback port, and a small browser that walks the
// sign-in: it follows redirects, keeps cookies per origin and posts the
// provider's login form with the subject and claims the test chooses.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../e2e/child_process.h"
#include "core/http_client.h"
#include "core/json.h"
#include "identity/oidc.h"

namespace mirvak::test::oidc {

inline std::string nodeBinary() { return programOnPath("node"); }

class ProviderProcess {
 public:
  ProviderProcess(uint16_t port, std::string clientID, std::string secret, std::string redirectURI,
                  std::string alg = "RS256")
      : port_(port),
        clientID_(std::move(clientID)),
        secret_(std::move(secret)),
        redirectURI_(std::move(redirectURI)),
        alg_(std::move(alg)) {}

  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

  // Starts the provider (again, after stop(): with new keys) and waits until
  // it serves its discovery document.
  void start() {
    const std::string node = nodeBinary();
    ASSERT_FALSE(node.empty()) << "node is needed for the provider tests (scripts/deps.sh installs it)";
    const std::string script = std::string(MIRVAK_SOURCE_DIR) + "/tests/oidc/provider.mjs";
    ASSERT_TRUE(std::filesystem::exists(std::string(MIRVAK_SOURCE_DIR) + "/tests/node_modules/oidc-provider"))
        << "tests/node_modules lacks oidc-provider: run scripts/deps.sh";
    proc_ = std::make_unique<ChildProcess>("mirvak-idp-");
    proc_->start({"/usr/bin/env", "OIDC_PORT=" + std::to_string(port_), "OIDC_CLIENT_ID=" + clientID_,
                  "OIDC_CLIENT_SECRET=" + secret_, "OIDC_REDIRECT_URI=" + redirectURI_, "OIDC_ALG=" + alg_, node,
                  script});
    ASSERT_TRUE(ChildProcess::waitReady(port_, "/.well-known/openid-configuration")) << proc_->output();
  }
  void stop() {
    if (!proc_) return;
    previous_ += proc_->output();
    proc_.reset();
  }
  // Everything the provider printed in this run (one "METHOD /path" line per request).
  std::string output() const { return proc_ ? proc_->output() : ""; }
  // Requests for path across every run so far.
  int requests(const std::string& line) const {
    const std::string all = previous_ + output();
    int n = 0;
    for (size_t at = all.find(line + "\n"); at != std::string::npos; at = all.find(line + "\n", at + 1)) ++n;
    return n;
  }

 private:
  uint16_t port_;
  std::string clientID_, secret_, redirectURI_, alg_;
  std::unique_ptr<ChildProcess> proc_;
  std::string previous_;
};

// What a walk through the browser ended on.
struct Landing {
  int status = 0;
  std::string location;  // the last redirect's target ("" when the walk ended on a page)
  std::string body;
};

class Browser {
 public:
  // A request to an absolute URL with this browser's cookies; no redirects.
  HttpResponse send(const std::string& method, const std::string& url, std::string_view body = {},
                    const std::string& contentType = "") {
    HttpHeaderList headers;
    const std::string origin = originOf(url);
    std::string cookieHeader;
    for (const auto& [name, value] : jar_[origin]) {
      if (!cookieHeader.empty()) cookieHeader += "; ";
      cookieHeader += name + "=" + value;
    }
    if (!cookieHeader.empty()) headers.emplace_back("Cookie", cookieHeader);
    if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
    HttpResponse res = method == "GET" ? client_.get(url, headers, std::chrono::seconds(20))
                                       : client_.post(url, headers, body, std::chrono::seconds(20));
    for (const auto& [name, value] : res.headers)
      if (strcasecmp(name.c_str(), "Set-Cookie") == 0) keep(origin, value);
    visited_.push_back(url);
    return res;
  }

  // Follows redirects from url until a page, or until a redirect that
  // leaves both the server's sign-on paths and the provider (the console).
  Landing follow(std::string url, const std::string& serverOrigin, int hops = 20) {
    HttpResponse res = send("GET", url);
    return walk(std::move(url), std::move(res), serverOrigin, hops);
  }

  Landing walk(std::string url, HttpResponse res, const std::string& serverOrigin, int hops = 20) {
    while (hops-- > 0 && res.status >= 300 && res.status < 400) {
      std::string loc = res.header("Location").value_or("");
      if (loc.empty()) break;
      const std::string next = resolve(url, loc);
      if ((hasPrefixOf(next, serverOrigin) && !hasPrefixOf(next, serverOrigin + "/api/oidc/")) ||
          (!holdAt.empty() && hasPrefixOf(next, holdAt)))
        return {static_cast<int>(res.status), loc, res.body};
      url = next;
      res = send("GET", url);
    }
    return {static_cast<int>(res.status), "", res.body};
  }

  // Fills the provider's login form (on the page at pageURL) and submits it.
  HttpResponse submitLogin(const std::string& pageURL, const std::string& page, const std::string& sub,
                           const json::object& claims) {
    return submit(pageURL, page, "/login", "sub=" + escape(sub) + "&claims=" + escape(json::serialize(claims)));
  }
  HttpResponse cancelLogin(const std::string& pageURL, const std::string& page) {
    return submit(pageURL, page, "/abort", "");
  }

  // A redirect to a URL with this prefix ends the walk unfollowed.
  std::string holdAt;

  std::optional<std::string> cookie(const std::string& origin, const std::string& name) const {
    auto o = jar_.find(origin);
    if (o == jar_.end()) return std::nullopt;
    auto c = o->second.find(name);
    if (c == o->second.end()) return std::nullopt;
    return c->second;
  }
  void setCookie(const std::string& origin, const std::string& name, const std::string& value) {
    jar_[origin][name] = value;
  }
  void dropCookie(const std::string& origin, const std::string& name) { jar_[origin].erase(name); }
  const std::vector<std::string>& visited() const { return visited_; }
  const std::string& lastURL() const { return visited_.back(); }

  static std::string originOf(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t end = url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
    return url.substr(0, end);
  }
  static std::string escape(std::string_view s) { return identity::formEscape(s); }
  // The value of a query parameter of an absolute or relative URL ("" when absent).
  static std::string queryParam(const std::string& url, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(url, m, std::regex("[?&]" + name + "=([^&#]*)"))) return "";
    std::string v = m[1], out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '%' && i + 2 < v.size()) {
        out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(v[i] == '+' ? ' ' : v[i]);
      }
    }
    return out;
  }

 private:
  static bool hasPrefixOf(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

  static std::string resolve(const std::string& base, const std::string& loc) {
    if (loc.find("://") != std::string::npos) return loc;
    return originOf(base) + loc;
  }

  void keep(const std::string& origin, const std::string& setCookie) {
    const size_t eq = setCookie.find('=');
    const size_t semi = setCookie.find(';');
    if (eq == std::string::npos || eq > semi) return;
    const std::string name = setCookie.substr(0, eq);
    const std::string value = setCookie.substr(eq + 1, semi == std::string::npos ? semi : semi - eq - 1);
    const bool expired = setCookie.find("Max-Age=0") != std::string::npos ||
                         setCookie.find("max-age=0") != std::string::npos ||
                         setCookie.find("expires=Thu, 01 Jan 1970") != std::string::npos;
    if (expired) jar_[origin].erase(name);
    else jar_[origin][name] = value;
  }

  HttpResponse submit(const std::string& pageURL, const std::string& page, const std::string& suffix,
                      const std::string& body) {
    std::smatch m;
    const std::regex action("action=\"([^\"]*" + suffix + ")\"");
    if (!std::regex_search(page, m, action)) throw std::runtime_error("no form ending in " + suffix + " on the page");
    const std::string url = resolve(pageURL, m[1]);
    return send("POST", url, body, "application/x-www-form-urlencoded");
  }

  HttpClient client_;
  std::map<std::string, std::map<std::string, std::string>> jar_;
  std::vector<std::string> visited_;
};

}  // namespace mirvak::test::oidc
