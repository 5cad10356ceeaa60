#pragma once
// Exact, segment-by-segment route matching with path parameters, guards per
// route, middleware around every request, and the two catch-alls.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/lane.h"
#include "http/request.h"

namespace mirvak {

class Router {
 public:
  // Middleware wrapped around every request, outermost first.
  void use(Middleware m);
  // A route: method, pattern such as "/api/incidents/{id}", handler, the
  // guards that run before it (outermost first), and the lane it runs on.
  void handle(std::string method, std::string pattern, Handler h, std::vector<Middleware> guards = {},
              Lane lane = Lane::database);
  // Paths under /api/ that match nothing (or not with this method).
  void apiNotFound(Handler h, Lane lane = Lane::database);
  // Every other path.
  void fallback(Handler h, Lane lane = Lane::database);

  // Builds the complete handler; the router must outlive it.
  Handler build();
  // The lane of a request, as routing will decide it (after build()).
  Lane laneOf(const Request& r) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;  // guards already applied
    Lane lane;
  };
  struct Node;  // the route index, built by build()
  // The route of method and path, with its parameter values when given.
  const Route* find(std::string_view method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* params) const;
  void dispatch(Request& r, Response& w) const;
  std::shared_ptr<Node> root_;
  size_t maxDepth_ = 0;
  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
  Handler apiNotFound_;
  Handler fallback_;
  Lane apiNotFoundLane_ = Lane::database;
  Lane fallbackLane_ = Lane::database;
};

bool isKnownMethod(std::string_view method);
// Splits "/a/b/c" into {"a","b","c"}; "/" gives {""}.
std::vector<std::string_view> splitPath(std::string_view path);

}  // namespace mirvak
