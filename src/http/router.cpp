#include "http/router.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "http/error.h"

namespace mirvak {

// One node per path segment position. A request walks the tree segment by
// segment, preferring a literal segment over a parameter, and backs up when a
// branch has no route for the method, so the cost depends on the depth of
// the path, not on the number of routes.
struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> param;
  std::vector<std::pair<std::string, const Route*>> methods;  // routes ending here
};

namespace {

bool isParamSegment(std::string_view s) { return s.size() >= 3 && s.front() == '{' && s.back() == '}'; }

// Routes are at most a few segments deep; a longer path matches none.
constexpr size_t kMaxSegments = 32;
using Segments = std::array<std::string_view, kMaxSegments>;

// Splits into segs; returns the count, or kMaxSegments + 1 when there are more.
size_t splitInto(std::string_view path, Segments& segs) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t n = 0;
  for (;;) {
    size_t slash = path.find('/');
    if (n == kMaxSegments) return kMaxSegments + 1;
    segs[n++] = path.substr(0, slash);
    if (slash == std::string_view::npos) return n;
    path.remove_prefix(slash + 1);
  }
}

bool isAPIPath(std::string_view path) { return path.rfind("/api/", 0) == 0; }

}  // namespace

bool isKnownMethod(std::string_view m) {
  static constexpr std::string_view known[] = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                               "DELETE", "OPTIONS", "CONNECT", "TRACE"};
  for (auto k : known)
    if (k == m) return true;
  return false;
}

std::vector<std::string_view> splitPath(std::string_view path) {
  Segments segs;
  size_t n = splitInto(path, segs);
  if (n <= kMaxSegments) return {segs.begin(), segs.begin() + static_cast<std::ptrdiff_t>(n)};
  // Rare: split the long way.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

void Router::use(Middleware m) { middleware_.push_back(std::move(m)); }

void Router::handle(std::string method, std::string pattern, Handler h, std::vector<Middleware> guards, Lane lane) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must begin with \"/\": " + pattern);
  for (auto it = guards.rbegin(); it != guards.rend(); ++it) h = (*it)(std::move(h));
  // Guards and handler refuse by throwing; one boundary answers for both.
  h = withErrorBoundary(std::move(h));
  Route route{std::move(method), std::move(pattern), {}, std::move(h), lane};
  for (auto seg : splitPath(route.pattern)) route.segments.emplace_back(seg);
  for (const auto& other : routes_)
    if (other.method == route.method && other.segments == route.segments)
      throw std::invalid_argument("route registered twice: " + route.method + " " + route.pattern);
  routes_.push_back(std::move(route));
}

void Router::apiNotFound(Handler h, Lane lane) {
  apiNotFound_ = std::move(h);
  apiNotFoundLane_ = lane;
}
void Router::fallback(Handler h, Lane lane) {
  fallback_ = std::move(h);
  fallbackLane_ = lane;
}

Handler Router::build() {
  root_ = std::make_shared<Node>();
  maxDepth_ = 0;
  for (const auto& route : routes_) {
    Node* n = root_.get();
    for (const auto& seg : route.segments) {
      if (isParamSegment(seg)) {
        if (!n->param) n->param = std::make_unique<Node>();
        n = n->param.get();
        continue;
      }
      Node* next = nullptr;
      for (auto& [lit, child] : n->literals)
        if (lit == seg) next = child.get();
      if (!next) {
        n->literals.emplace_back(seg, std::make_unique<Node>());
        next = n->literals.back().second.get();
      }
      n = next;
    }
    // Patterns differing only in parameter names share a node.
    for (const auto& [m, other] : n->methods)
      if (m == route.method)
        throw std::invalid_argument("route " + route.method + " " + route.pattern + " conflicts with " +
                                    other->pattern);
    n->methods.emplace_back(route.method, &route);
    maxDepth_ = std::max(maxDepth_, route.segments.size());
  }

  Handler h = [this](Request& r, Response& w) { dispatch(r, w); };
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

const Router::Route* Router::find(std::string_view method, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>* params) const {
  Segments segs;
  size_t n = splitInto(path, segs);
  if (n > maxDepth_ || !root_) return nullptr;
  std::array<std::string_view, kMaxSegments> values;  // parameter segments, in order
  auto match = [&](auto& self, const Node* node, size_t i, size_t nvalues) -> const Route* {
    if (i == n) {
      for (const auto& [m, route] : node->methods)
        if (m == method) return route;
      return nullptr;
    }
    for (const auto& [lit, child] : node->literals)
      if (lit == segs[i]) {
        if (auto found = self(self, child.get(), i + 1, nvalues)) return found;
        break;
      }
    if (node->param && !segs[i].empty()) {
      values[nvalues] = segs[i];
      if (auto found = self(self, node->param.get(), i + 1, nvalues + 1)) return found;
    }
    return nullptr;
  };
  const Route* route = match(match, root_.get(), 0, 0);
  if (route && params) {
    params->clear();
    size_t k = 0;
    for (const auto& seg : route->segments)
      if (isParamSegment(seg)) params->emplace_back(seg.substr(1, seg.size() - 2), std::string(values[k++]));
  }
  return route;
}

Lane Router::laneOf(const Request& r) const {
  // A method refused before routing touches nothing.
  if (!isKnownMethod(r.method)) return Lane::quick;
  if (const Route* route = find(r.method, r.path, nullptr)) return route->lane;
  return isAPIPath(r.path) ? apiNotFoundLane_ : fallbackLane_;
}

void Router::dispatch(Request& r, Response& w) const {
  if (!isKnownMethod(r.method)) {
    w.write(405, "");
    return;
  }
  if (const Route* route = find(r.method, r.path, &r.params)) {
    r.pattern = route->pattern;
    route->handler(r, w);
    return;
  }

  // Unknown API paths (and known ones with the wrong method) get a JSON 404,
  // never the console's index page.
  if (isAPIPath(r.path)) {
    r.pattern = "/api/*";
    if (apiNotFound_) apiNotFound_(r, w);
    else w.write(404, "");
    return;
  }
  r.pattern = "/*";
  if (fallback_) fallback_(r, w);
  else w.write(404, "");
}

}  // namespace mirvak
