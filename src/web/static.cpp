#include "web/static.h"

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/embed.h"
#include "core/token.h"
#include "http/encoding.h"

namespace mirvak::web {

namespace {

constexpr std::string_view kRoot = "static/";
// The build's compressed copies of the text files (cmake/console.cmake),
// preferred in this order.
constexpr std::pair<std::string_view, std::string_view> kCodings[] = {{"static.br/", "br"}, {"static.gz/", "gzip"}};

constexpr std::string_view kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; manifest-src 'self'; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";

// One form of a file: its bytes (embedded, alive for the whole process), the
// Content-Encoding it is sent with ("" for the file as it is) and its tag.
struct Coding {
  std::string_view body;
  std::string_view name;
  std::string etag;
};

struct Asset {
  Coding plain;
  std::vector<Coding> compressed;  // in order of preference, each smaller than plain
  std::string ctype;
  std::string cache;
};

struct Assets {
  std::unordered_map<std::string, Asset> byPath;  // "/index.html", "/js/app.js"
  const Asset* index = nullptr;
};

// The text from the last "." of the last path element ("" when none).
std::string_view extension(std::string_view path) {
  for (size_t i = path.size(); i-- > 0 && path[i] != '/';)
    if (path[i] == '.') return path.substr(i);
  return {};
}

std::string contentType(std::string_view path) {
  auto ext = extension(path);
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".webmanifest") return "application/manifest+json";
  return "application/octet-stream";
}

// Lexical cleaning of a rooted path: repeated slashes collapse, "." and ".."
// elements resolve (never above the root), a trailing slash goes.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

// One entity tag at the start of s ("W/" prefix allowed); returns the tag
// and moves s past it, or returns "" when s does not start with one.
std::string_view scanETag(std::string_view& s) {
  size_t start = 0;
  if (s.substr(0, 2) == "W/") start = 2;
  if (s.size() <= start || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      std::string_view tag = s.substr(0, i + 1);
      s.remove_prefix(i + 1);
      return tag;
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// If-None-Match uses the weak comparison: "W/" prefixes are ignored.
bool noneMatchHits(std::string_view header, std::string_view etag) {
  auto strip = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
  for (;;) {
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    if (header.empty()) return false;
    if (header.front() == ',') {
      header.remove_prefix(1);
      continue;
    }
    if (header.front() == '*') return true;
    std::string_view tag = scanETag(header);
    if (tag.empty()) return false;
    if (strip(tag) == strip(etag)) return true;
  }
}

void plainText(Response& w, int status, std::string body) {
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.write(status, std::move(body));
}

std::shared_ptr<const Assets> prepare() {
  auto assets = std::make_shared<Assets>();
  auto tag = [](std::string_view data, std::string_view suffix) {
    return "\"" + base64url(sha256(data).substr(0, 16)) + std::string(suffix) + "\"";
  };
  for (const auto& f : embeddedFiles()) {
    if (f.path.substr(0, kRoot.size()) != kRoot) continue;
    std::string key = "/" + std::string(f.path.substr(kRoot.size()));
    Asset a;
    a.plain = {f.data, "", tag(f.data, "")};
    a.ctype = contentType(key);
    // The page and the service worker are asked for again at every load, so
    // that a new version is seen at once.
    a.cache = extension(key) == ".html" || key == "/sw.js" ? "no-cache" : "public, max-age=300";
    assets->byPath.emplace(std::move(key), std::move(a));
  }
  for (const auto& [root, name] : kCodings) {
    for (const auto& f : embeddedFiles()) {
      if (f.path.substr(0, root.size()) != root) continue;
      auto it = assets->byPath.find("/" + std::string(f.path.substr(root.size())));
      if (it == assets->byPath.end() || f.data.size() >= it->second.plain.body.size()) continue;
      // The tag names the coding too: each form is a representation of its own.
      it->second.compressed.push_back({f.data, name, tag(it->second.plain.body, name == "br" ? ".br" : ".gz")});
    }
  }
  auto it = assets->byPath.find("/index.html");
  if (it == assets->byPath.end()) throw std::runtime_error("web: static/index.html is missing");
  assets->index = &it->second;
  return assets;
}

}  // namespace

::mirvak::Handler Handler() {
  std::shared_ptr<const Assets> assets = prepare();
  return [assets](Request& r, Response& w) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.headers.set("Allow", "GET, HEAD");
      plainText(w, 405, "method not allowed\n");
      return;
    }
    std::string path = cleanPath(r.path);
    const Asset* a = nullptr;
    if (auto it = assets->byPath.find(path); it != assets->byPath.end()) {
      a = &it->second;
    } else if (!extension(path).empty()) {
      // A file name that is not there; only extension-less paths are the
      // console's own routes.
      plainText(w, 404, "404 page not found\n");
      return;
    } else {
      a = assets->index;
    }

    const Coding* c = &a->plain;
    if (auto accept = r.headers.find("Accept-Encoding")) {
      for (const auto& alt : a->compressed)
        if (acceptance(*accept, alt.name) > 0) {
          c = &alt;
          break;
        }
    }

    w.headers.set("Content-Type", a->ctype);
    w.headers.set("Cache-Control", a->cache);
    w.headers.set("ETag", c->etag);
    if (!a->compressed.empty()) w.headers.set("Vary", "Accept-Encoding");
    w.headers.set("Content-Security-Policy", std::string(kCSP));
    w.headers.set("X-Content-Type-Options", "nosniff");
    w.headers.set("Referrer-Policy", "same-origin");

    if (auto inm = r.headers.find("If-None-Match"); inm && noneMatchHits(*inm, c->etag)) {
      w.headers.remove("Content-Type");
      w.write(304, "");
      return;
    }
    if (!c->name.empty()) w.headers.set("Content-Encoding", std::string(c->name));
    if (r.method == "HEAD") {
      // The length of what GET would send, without the bytes.
      w.headers.set("Content-Length", std::to_string(c->body.size()));
      w.write(200, "");
      return;
    }
    w.write(200, std::string(c->body));
  };
}

}  // namespace mirvak::web
