#pragma once
// Exact, segment-by-segment route matching with path parameters, guards per
// route, middleware around every request, and the two catch-alls.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace mirvak {

class Router {
 public:
  // Middleware wrapped around every request, outermost first.
  void use(Middleware m);
  // A route: method, pattern such as "/api/incidents/{id}", handler, and
  // the guards that run before it (outermost first).
  void handle(std::string method, std::string pattern, Handler h,
              std::vector<Middleware> guards = {});
  // Paths under /api/ that match nothing (or not with this method).
  void apiNotFound(Handler h);
  // Every other path.
  void fallback(Handler h);

  // Builds the complete handler; the router must outlive it.
  Handler build();

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;  // guards already applied
  };
  struct Node;  // the route index, built by build()
  void dispatch(Request& r, Response& w) const;
  std::shared_ptr<Node> root_;
  size_t maxDepth_ = 0;
  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
  Handler apiNotFound_;
  Handler fallback_;
};

bool isKnownMethod(std::string_view method);
// Splits "/a/b/c" into {"a","b","c"}; "/" gives {""}.
std::vector<std::string_view> splitPath(std::string_view path);

}  // namespace mirvak
